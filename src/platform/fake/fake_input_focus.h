// Input focus for unit tests: the class of the focused window is set by the
// test; queries are counted.
#pragma once

#include <optional>

#include "platform/input_focus.h"

namespace tavrin::platform::fake {

class FakeInputFocus final : public InputFocus {
 public:
  std::optional<WindowClass> focused_window_class() override {
    ++queries;
    return focused;
  }
  std::optional<WindowClass> focused;
  int queries = 0;
};

}  // namespace tavrin::platform::fake
