// The X input focus: the process that has it (the _NET_WM_PID of the focus
// window or of its nearest ancestor that has one) and that window's class
// (WM_CLASS, found the same way). A keyboard grab (the global hotkey's,
// while its key is down) leaves the input focus where it was, though the
// toolkits treat it as a loss of focus.
//
// Threads: main thread only. Opens its own X connection at the first query.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/input_focus.h"

namespace tavrin::platform::x11 {

class KeyboardFocus final : public InputFocus {
 public:
  KeyboardFocus();
  ~KeyboardFocus() override;
  KeyboardFocus(const KeyboardFocus&) = delete;
  KeyboardFocus& operator=(const KeyboardFocus&) = delete;

  // None when there is no display, nothing has the focus, or no window up
  // from the focus names a process.
  std::optional<int32_t> owner_pid();

  std::optional<WindowClass> focused_window_class() override;

  // True when an X window that can take keys has the input focus: its
  // top-level is viewable, shows something and is more than 1x1. Under a
  // Wayland compositor with XWayland this tells an XWayland target from a
  // native one: while a native Wayland window has the keyboard, the
  // compositor leaves XWayland's input focus at None (sway) or on a 1x1
  // input-only window of its own (KWin). False also when there is no
  // display, or the focus is PointerRoot or the root window.
  bool focus_is_x11_window();

 private:
  struct Connection;
  // The connection, opened at the first call; null when there is no display.
  Connection* connection();
  std::unique_ptr<Connection> connection_;
  bool opened_ = false;
};

}  // namespace tavrin::platform::x11
