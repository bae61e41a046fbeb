// Tray for unit tests: keeps the TraySpec it was given; creation can fail.
#pragma once

#include <optional>
#include <string>

#include "platform/tray.h"

namespace tavrin::platform::fake {

class FakeTray final : public Tray {
 public:
  Status create(TraySpec s) override {
    if (fail) return Err(*fail);
    spec = std::move(s);
    return {};
  }
  std::optional<std::string> fail;
  std::optional<TraySpec> spec;
};

}  // namespace tavrin::platform::fake
