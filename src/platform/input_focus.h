// Which application's window has the keyboard input focus, by the class the
// window system knows it by (X11's WM_CLASS: instance and class names).
//
// Threads: main thread only.
#pragma once

#include <optional>
#include <string>

namespace tavrin::platform {

struct WindowClass {
  std::string instance;  // such as "gnome-terminal-server"
  std::string name;      // such as "Gnome-terminal"
};

class InputFocus {
 public:
  virtual ~InputFocus() = default;
  // The class of the focus window or of its nearest ancestor that has one;
  // none when there is no display, nothing has the focus or no window up
  // from it has a class.
  virtual std::optional<WindowClass> focused_window_class() = 0;
};

}  // namespace tavrin::platform
