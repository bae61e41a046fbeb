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
  Status set_labels(const std::vector<TrayMenuItem>& items) override {
    if (!options) return Err("tray: no tray was created");
    for (const auto& it : items)
      for (auto& own : options->items)
        if (own.id == it.id) own.label = it.label;
    return {};
  }
  std::optional<std::string> fail;
  std::optional<TrayOptions> options;
};

}  // namespace tavrin::platform::fake
