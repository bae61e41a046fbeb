// Tray for unit tests: keeps the TrayOptions it was given; creation can fail.
#pragma once

#include <optional>
#include <string>

#include "platform/tray.h"

namespace tavrin::platform::fake {

class FakeTray final : public Tray {
 public:
  Status create(TrayOptions s) override {
    if (fail) return Err(*fail);
    options = std::move(s);
    return {};
  }
  std::optional<std::string> fail;
  std::optional<TrayOptions> options;
};

}  // namespace tavrin::platform::fake
