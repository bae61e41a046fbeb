// The process that has the X input focus: the _NET_WM_PID of the focus
// window or of its nearest ancestor that has one. A keyboard grab (the
// global hotkey's, while its key is down) leaves the input focus where it
// was, though the toolkits treat it as a loss of focus.
//
// Threads: main thread only. Opens its own X connection at the first query.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace tavrin::platform::x11 {

class KeyboardFocus {
 public:
  KeyboardFocus();
  ~KeyboardFocus();
  KeyboardFocus(const KeyboardFocus&) = delete;
  KeyboardFocus& operator=(const KeyboardFocus&) = delete;

  // None when there is no display, nothing has the focus, or no window up
  // from the focus names a process.
  std::optional<int32_t> owner_pid();

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
  bool opened_ = false;
};

}  // namespace tavrin::platform::x11
