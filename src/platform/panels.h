// Floating panels: the settings that keep a small window above every other
// window, on every workspace, without ever taking the keyboard focus. The
// values are those of a non-activating panel: style mask, collection
// behaviour and window level; the backend applies their toolkit equivalents
// and reads back what is in force.
//
// Threads: main thread only. `native` is Window::native_handle(), never null.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"

namespace tavrin::platform {

inline constexpr uint64_t kStyleNonactivatingPanel = 0x80;
inline constexpr uint64_t kBehaviorCanJoinAllSpaces = 0x1;
inline constexpr uint64_t kBehaviorIgnoresCycle = 0x40;
inline constexpr uint64_t kBehaviorFullScreenAuxiliary = 0x100;
inline constexpr int64_t kScreenSaverLevel = 1000;

struct PanelValues {
  uint64_t style_mask = 0;
  uint64_t collection_behavior = 0;
  int64_t level = 0;
  bool hides_on_deactivate = true;
  bool can_hide = true;
  bool clear_background = false;
  bool opaque = true;
  bool has_shadow = true;
};

struct PanelReadback {
  int64_t level = 0;
  uint64_t collection_behavior = 0;
  uint64_t style_mask = 0;
};

class PanelLayer {
 public:
  virtual ~PanelLayer() = default;
  // Makes the window a panel; the address of its previous class, or none
  // when the panel class does not exist (the window keeps its class).
  virtual std::optional<uintptr_t> become_panel(void* native) = 0;
  virtual void apply(void* native, const PanelValues& values) = 0;
  virtual PanelReadback read_back(void* native) = 0;
  // Puts the window on screen in front of the others without activating it.
  virtual Status order_front_regardless(void* native) = 0;
};

}  // namespace tavrin::platform
