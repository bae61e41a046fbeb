// The embedded asset store: an AssetSource over a generated asset table.
//
// Lookups are by exact key only ("/index.html"); anything else, a bare "/"
// or a key without its leading slash included, yields nothing. Each answer
// is decompressed on demand and must come out at exactly the size the table
// records, or nothing is served.
//
// Threads: any thread; the object is immutable after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "config/asset_table.h"
#include "platform/app.h"

namespace tavrin::config {

class EmbeddedAssets final : public platform::AssetSource {
 public:
  // `table` must outlive the object (generated tables are static).
  explicit EmbeddedAssets(const assets::Table& table) : table_(table) {}

  std::optional<std::vector<uint8_t>> get(std::string_view key) const override;

  // The table entry of an exact key, or null.
  const assets::Entry* find(std::string_view key) const;

 private:
  const assets::Table& table_;
};

// The store of the web front end (the generated table `web_assets`).
std::shared_ptr<const EmbeddedAssets> web_assets_source();

}  // namespace tavrin::config
