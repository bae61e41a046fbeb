// Kept apart from the parser: only executables that embed a configuration
// link the generated texts this refers to.
#include <cstdint>

#include "config/assets.h"
#include "config/config.h"
#include "config/embedded.h"

namespace tavrin::config {
namespace {

constexpr uint32_t kIconSide = 32;

}  // namespace

Result<AppConfig> build_embedded() {
  auto text = generated::config_text();
  auto config = parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!config) return config;
  auto icon = generated::default_icon_rgba();
  if (icon.size() != kIconSide * kIconSide * 4)
    return Err("configuration: the default window icon is not 32x32 RGBA");
  config->framework.default_window_icon = {kIconSide, kIconSide,
                                           std::vector<uint8_t>(icon.begin(), icon.end())};
  config->framework.assets = web_assets_source();
  return config;
}

}  // namespace tavrin::config
