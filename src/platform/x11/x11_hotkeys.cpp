/*
 * Grabs key combinations on the X root window and tells one handler when they go down and up.
 * Registering opens the display if needed, turns the key name into a keysym and then a key code,
 * and grabs it. The GLib main loop calls dispatch() when the connection has data, or from an idle
 * call after a registration, and dispatch() matches the key events against grabs_. The down flag
 * of each grab pairs presses with releases.
 */
#include "platform/x11/x11_hotkeys.h"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib-unix.h>
#include <glib.h>
// Xlib names a macro after our result type.
#undef Status

#include <string>
#include <vector>

#include "platform/x11/error_trap.h"

namespace tavrin::platform::x11 {
namespace {

struct KeysymName {
  std::string_view code;
  KeySym keysym;
};

constexpr KeysymName kKeysyms[] = {
    {"Backquote", XK_grave},
    {"Backslash", XK_backslash},
    {"BracketLeft", XK_bracketleft},
    {"BracketRight", XK_bracketright},
    {"Comma", XK_comma},
    {"Minus", XK_minus},
    {"Period", XK_period},
    {"Slash", XK_slash},
    {"Quote", XK_apostrophe},
    {"Semicolon", XK_semicolon},
    {"Equal", XK_equal},
    {"ArrowUp", XK_Up},
    {"ArrowDown", XK_Down},
    {"ArrowLeft", XK_Left},
    {"ArrowRight", XK_Right},
    {"Tab", XK_Tab},
    {"End", XK_End},
    {"Home", XK_Home},
    {"Escape", XK_Escape},
    {"Pause", XK_Pause},
    {"Enter", XK_Return},
    {"Space", XK_space},
    {"Delete", XK_Delete},
    {"Insert", XK_Insert},
    {"PageUp", XK_Prior},
    {"PageDown", XK_Next},
    {"Backspace", XK_BackSpace},
    {"CapsLock", XK_Caps_Lock},
    {"NumLock", XK_Num_Lock},
    {"ScrollLock", XK_Scroll_Lock},
    {"PrintScreen", XK_Print},
    {"NumpadAdd", XK_KP_Add},
    {"NumpadEnter", XK_KP_Enter},
    {"NumpadEqual", XK_KP_Equal},
    {"NumpadDivide", XK_KP_Divide},
    {"NumpadDecimal", XK_KP_Decimal},
    {"NumpadMultiply", XK_KP_Multiply},
    {"NumpadSubtract", XK_KP_Subtract},
    {"AudioVolumeUp", XF86XK_AudioRaiseVolume},
    {"AudioVolumeDown", XF86XK_AudioLowerVolume},
    {"AudioVolumeMute", XF86XK_AudioMute},
    {"MediaPlay", XF86XK_AudioPlay},
    {"MediaPause", XF86XK_AudioPause},
    {"MediaPlayPause", XF86XK_AudioPlay},
    {"MediaStop", XF86XK_AudioStop},
    {"MediaTrackNext", XF86XK_AudioNext},
    {"MediaTrackPrevious", XF86XK_AudioPrev},
};

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

class X11Hotkeys final : public GlobalHotkeys {
 public:
  ~X11Hotkeys() override {
    // Both sources hold a bare pointer to this object, so they go first.
    if (watch_ != 0) g_source_remove(watch_);
    if (idle_ != 0) g_source_remove(idle_);
    if (!display_) return;
    // Released before the connection closes, so that a grab made right
    // after cannot race the server's cleanup of this client.
    for (const auto& g : grabs_)
      for (unsigned extra : lock_variants())
        XUngrabKey(display_.get(), g.keycode, g.mods | extra, root_);
    XSync(display_.get(), False);
  }

  void set_handler(HotkeyHandler handler) override { handler_ = std::move(handler); }

  Status register_combination(const Combination& c) override {
    if (auto ok = open(); !ok) return ok;
    auto keycode = keycode_of(c);
    if (!keycode) return Err(keycode.error());
    const unsigned mods = x_modifiers(c.modifiers);
    {
      ErrorTrap trap(display_.get());
      for (unsigned extra : lock_variants())
        XGrabKey(display_.get(), *keycode, mods | extra, root_, False, GrabModeAsync,
                 GrabModeAsync);
      // XGrabKey() reports a refusal as an X error, which check() waits for. One refused variant
      // fails the whole call, so all four are let go again and no partial grab stays.
      if (int code = trap.check(); code != 0) {
        for (unsigned extra : lock_variants())
          XUngrabKey(display_.get(), *keycode, mods | extra, root_);
        (void)trap.check();
        if (code == BadAccess)
          return Err("the combination is already taken by another application");
        return Err("the X server refused the key grab (error " + std::to_string(code) + ")");
      }
    }
    grabs_.push_back({c, *keycode, mods, false});
    // The sync in check() may already have read key events into Xlib's queue, where they no longer
    // make the socket readable; the idle call picks them up.
    schedule_dispatch();
    return {};
  }

  Status unregister_combination(const Combination& c) override {
    for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
      if (!(it->combination == c)) continue;
      ErrorTrap trap(display_.get());
      for (unsigned extra : lock_variants())
        XUngrabKey(display_.get(), it->keycode, it->mods | extra, root_);
      const int code = trap.check();
      grabs_.erase(it);
      if (code != 0) return Err("the X server refused to release the key grab");
      return {};
    }
    return Err("the combination is not registered");
  }

 private:
  struct Grab {
    Combination combination;
    // Kept from registration, so that the ungrab names the same key even if the keyboard map has
    // changed since.
    KeyCode keycode;
    unsigned mods;
    bool down;
  };

  Status open() {
    if (display_) return {};
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return Err("the X display cannot be opened");
    display_.reset(d);
    root_ = DefaultRootWindow(d);
    Bool supported = False;
    XkbSetDetectableAutoRepeat(d, True, &supported);
    // Reads through display_, so it must follow the reset() above.
    numlock_ = numlock_mask();
    watch_ = g_unix_fd_add(ConnectionNumber(d), G_IO_IN, &X11Hotkeys::on_readable, this);
    return {};
  }

  unsigned numlock_mask() {
    unsigned mask = 0;
    const KeyCode numlock = XKeysymToKeycode(display_.get(), XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display_.get());
    if (map == nullptr) return Mod2Mask;
    // The map has eight rows of max_keypermod key codes, one row per modifier. With 4 in a row,
    // Num Lock at index 16 is in row 4, and the mask is 1 << 4 = 16, Mod2Mask.
    for (int m = 0; m < 8; ++m)
      for (int k = 0; k < map->max_keypermod; ++k)
        if (numlock != 0 && map->modifiermap[m * map->max_keypermod + k] == numlock) mask = 1u << m;
    XFreeModifiermap(map);
    return mask != 0 ? mask : Mod2Mask;
  }

  // A grab matches the exact modifier state, so each combination is grabbed with Caps Lock and Num
  // Lock on and off. For Control (4) and a Num Lock mask of 16 that makes 4, 6, 20 and 22. Grabs
  // and ungrabs must use the same list.
  std::vector<unsigned> lock_variants() const {
    return {0, LockMask, numlock_, LockMask | numlock_};
  }

  static unsigned x_modifiers(uint8_t m) {
    unsigned out = 0;
    if (m & kModControl) out |= ControlMask;
    if (m & kModShift) out |= ShiftMask;
    if (m & kModOption) out |= Mod1Mask;
    if (m & kModCommand) out |= Mod4Mask;
    return out;
  }

  Result<KeyCode> keycode_of(const Combination& c) {
    const KeySym sym = keysym_of(c.code);
    if (sym == 0) return Err("the key " + c.code + " is not supported");
    const KeyCode code = XKeysymToKeycode(display_.get(), sym);
    // Passed on to XGrabKey(), a code of 0 would be AnyKey and grab the whole keyboard.
    if (code == 0) return Err("the key " + c.code + " is not on this keyboard");
    return code;
  }

  void schedule_dispatch() {
    if (idle_ != 0) return;
    idle_ = g_idle_add(
        [](gpointer self) -> gboolean {
          auto* me = static_cast<X11Hotkeys*>(self);
          // Cleared before dispatch(), as a handler may register a combination and need a new idle
          // call.
          me->idle_ = 0;
          me->dispatch();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  static gboolean on_readable(gint, GIOCondition, gpointer self) {
    static_cast<X11Hotkeys*>(self)->dispatch();
    return G_SOURCE_CONTINUE;
  }

  void dispatch() {
    // The lock bits are left out: Control and Shift with Caps Lock on arrive as 7, and 7 &
    // kRelevant is 5, the mods of the grab.
    constexpr unsigned kRelevant = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;
    Display* d = display_.get();
    // Runs until the queue is empty, because the watch fires for data on the socket and not for
    // events Xlib has already read.
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != KeyPress && e.type != KeyRelease) continue;
      for (auto& g : grabs_) {
        if (e.xkey.keycode != g.keycode) continue;
        // A release ends the press of its key whatever modifiers are still
        // held: the user may let go of them first.
        const bool mods_match = (e.xkey.state & kRelevant) == g.mods;
        // A press must match the modifiers; a release must find its grab down, so of two
        // combinations on one key the pressed one gets it.
        if (e.type == KeyPress ? !mods_match : !g.down) continue;
        if (e.type == KeyPress) {
          if (g.down) break;  // auto-repeat
          // Set before the handler runs, which may erase this grab: g is not touched after
          // report(), and the break below leaves the loop.
          g.down = true;
          report(g.combination, HotkeyState::kPressed);
        } else {
          if (is_repeat(e)) break;
          g.down = false;
          report(g.combination, HotkeyState::kReleased);
        }
        break;
      }
    }
  }

  // Without detectable auto-repeat a repeat is a release followed by a
  // press of the same key at the same time: both are dropped.
  bool is_repeat(const XEvent& release) {
    Display* d = display_.get();
    // XPeekEvent() would block on an empty queue.
    if (XEventsQueued(d, QueuedAfterReading) == 0) return false;
    XEvent next;
    XPeekEvent(d, &next);
    if (next.type != KeyPress || next.xkey.keycode != release.xkey.keycode ||
        next.xkey.time != release.xkey.time)
      return false;
    // Takes the press off the queue as well, so down stays true through the repeat.
    XNextEvent(d, &next);
    return true;
  }

  void report(const Combination& c, HotkeyState s) {
    // Copied because c lies inside grabs_, and a handler that unregisters the combination would
    // erase it during the call.
    if (handler_) handler_(Combination(c), s);
  }

  std::unique_ptr<Display, DisplayCloser> display_;
  ::Window root_ = 0;
  unsigned numlock_ = Mod2Mask;
  guint watch_ = 0;
  guint idle_ = 0;
  std::vector<Grab> grabs_;
  HotkeyHandler handler_;
};

}  // namespace

unsigned long keysym_of(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key")) return XK_a + (code[3] - 'A');
  if (code.size() == 6 && code.starts_with("Digit")) return XK_0 + (code[5] - '0');
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9')
    return XK_KP_0 + (code[6] - '0');
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
    int n = 0;
    // A character that is no digit sets n to 100 and later digits only raise it, so F1x fails the
    // range test, while F12 gives XK_F1 + 11.
    for (char c : code.substr(1)) n = c >= '0' && c <= '9' ? n * 10 + (c - '0') : 100;
    if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
  }
  for (const auto& k : kKeysyms)
    if (k.code == code) return k.keysym;
  return 0;
}

std::shared_ptr<GlobalHotkeys> make_x11_hotkeys() { return std::make_shared<X11Hotkeys>(); }

}  // namespace tavrin::platform::x11
