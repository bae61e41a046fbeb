#include "platform/x11/keyboard_focus.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib names a macro after our result type.
#undef Status

#include "platform/x11/error_trap.h"

namespace tavrin::platform::x11 {
namespace {

constexpr int kMaxDepth = 32;  // windows walked up from the focus

// The _NET_WM_PID of `window`; none when it has none.
std::optional<int32_t> pid_of(Display* display, Window window, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int rc = XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type,
                                    &format, &items, &after, &data);
  std::optional<int32_t> pid;
  if (rc == Success && type == XA_CARDINAL && format == 32 && items == 1 && data != nullptr)
    pid = static_cast<int32_t>(*reinterpret_cast<unsigned long*>(data));
  if (data != nullptr) XFree(data);
  return pid;
}

// The WM_CLASS of `window`; none when it has none.
std::optional<WindowClass> class_of(Display* display, Window window) {
  XClassHint hint{nullptr, nullptr};
  if (XGetClassHint(display, window, &hint) == 0) return std::nullopt;
  WindowClass c{hint.res_name != nullptr ? hint.res_name : "",
                hint.res_class != nullptr ? hint.res_class : ""};
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return c;
}

// The first answer of `read` from the focus window up to the root. The
// windows may go while they are read: their errors end the walk.
struct TreePlace {
  Window root = None;
  Window parent = None;
};

// Where `window` stands in the tree; none when it cannot be read (gone).
std::optional<TreePlace> tree_of(Display* display, Window window, ErrorTrap& trap) {
  TreePlace place;
  Window* children = nullptr;
  unsigned int count = 0;
  const bool listed =
      XQueryTree(display, window, &place.root, &place.parent, &children, &count) != 0;
  if (children != nullptr) XFree(children);
  if (!listed || trap.check() != 0) return std::nullopt;
  return place;
}

template <typename Read>
auto from_focus_up(Display* display, Read read) -> decltype(read(display, Window{})) {
  ErrorTrap trap(display);
  Window window = None;
  int revert = 0;
  XGetInputFocus(display, &window, &revert);
  for (int depth = 0; depth < kMaxDepth && window != None && window != PointerRoot; ++depth) {
    if (auto answer = read(display, window); answer && trap.check() == 0) return answer;
    const auto up = tree_of(display, window, trap);
    if (!up || window == up->root) break;
    window = up->parent;
  }
  return std::nullopt;
}

}  // namespace

struct KeyboardFocus::Connection {
  explicit Connection(Display* d) : display(d) {}
  ~Connection() { XCloseDisplay(display); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Display* display;
};

KeyboardFocus::KeyboardFocus() = default;
KeyboardFocus::~KeyboardFocus() = default;

KeyboardFocus::Connection* KeyboardFocus::connection() {
  if (!opened_) {
    opened_ = true;
    if (Display* display = XOpenDisplay(nullptr); display != nullptr)
      connection_ = std::make_unique<Connection>(display);
  }
  return connection_.get();
}

std::optional<int32_t> KeyboardFocus::owner_pid() {
  Connection* c = connection();
  if (c == nullptr) return std::nullopt;
  const Atom pid_atom = XInternAtom(c->display, "_NET_WM_PID", True);
  if (pid_atom == None) return std::nullopt;
  return from_focus_up(c->display,
                       [pid_atom](Display* d, Window w) { return pid_of(d, w, pid_atom); });
}

bool KeyboardFocus::focus_is_x11_window() {
  Connection* c = connection();
  if (c == nullptr) return false;
  Display* display = c->display;
  ErrorTrap trap(display);
  Window window = None;
  int revert = 0;
  XGetInputFocus(display, &window, &revert);
  const Window screen_root = DefaultRootWindow(display);
  if (window == None || window == PointerRoot || window == screen_root) return false;
  // The top-level holding the focus (a focus proxy inside a window counts
  // as that window). A compositor's window manager parks XWayland's focus
  // on a top-level of its own that shows nothing (input-only, 1x1) while a
  // native window has the keyboard: keys sent there reach no one.
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    const auto up = tree_of(display, window, trap);
    if (!up) return false;
    if (up->parent == up->root || up->parent == None) break;
    window = up->parent;
  }
  XWindowAttributes top{};
  if (XGetWindowAttributes(display, window, &top) == 0 || trap.check() != 0) return false;
  return top.c_class == InputOutput && top.map_state == IsViewable && top.width > 1 &&
         top.height > 1;
}

std::optional<WindowClass> KeyboardFocus::focused_window_class() {
  Connection* c = connection();
  if (c == nullptr) return std::nullopt;
  return from_focus_up(c->display, class_of);
}

}  // namespace tavrin::platform::x11
