// Panel layer for unit tests: what was applied to which window, read back
// as stored; the panel class can be made missing.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/panels.h"

namespace tavrin::platform::fake {

class FakePanels final : public PanelLayer {
 public:
  std::optional<uintptr_t> become_panel(void* native) override {
    calls.push_back("become_panel");
    if (!panel_class_exists) return std::nullopt;
    return reinterpret_cast<uintptr_t>(native) + 0x10;
  }
  void apply(void* native, const PanelValues& v) override {
    calls.push_back("apply");
    applied[native] = v;
  }
  PanelReadback read_back(void* native) override {
    calls.push_back("read_back");
    const auto& v = applied[native];
    return {v.level, v.collection_behavior, v.style_mask};
  }
  Status order_front_regardless(void* native) override {
    calls.push_back("order_front");
    fronted.push_back(native);
    return {};
  }

  bool panel_class_exists = true;
  std::vector<std::string> calls;
  std::map<void*, PanelValues> applied;
  std::vector<void*> fronted;
};

}  // namespace tavrin::platform::fake
