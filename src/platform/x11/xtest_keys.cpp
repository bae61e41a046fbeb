#include "platform/x11/xtest_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib names its status type with a macro that hides ours.
#undef Status

#include <array>
#include <string>

#include "platform/keys/chord.h"

namespace tavrin::platform::x11 {
namespace {

struct DisplayClose {
  void operator()(Display* d) const {
    if (d != nullptr) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

struct ModifierMapFree {
  void operator()(XModifierKeymap* m) const {
    if (m != nullptr) XFreeModifiermap(m);
  }
};

class XTestSource final : public KeySource {
 public:
  XTestSource(DisplayPtr display, KeyCode v, KeyCode ctrl, KeyCode shift)
      : display_(std::move(display)), v_(v), ctrl_(ctrl), shift_(shift) {}

  ~XTestSource() override {
    // Whatever failed in between, nothing this source pressed stays down.
    chord_.release_all();
    XSync(display_.get(), False);
  }

  Status post(Key key, bool down, Modifiers flags) override {
    const KeyCode code = key == Key::kV ? v_ : 0;
    if (code == 0) return Err("no key code");
    if (down)
      release_held_modifiers((flags & kShortcutModifier) != 0, (flags & kShiftModifier) != 0);
    if (auto ok = chord_.post({code, ctrl_, shift_}, down, flags); !ok) return ok;
    XSync(display_.get(), False);
    return {};
  }

 private:
  // Lets go of the modifier keys held down now (by the user), except the
  // Control and Shift keys when the event asks for them anyway.
  void release_held_modifiers(bool keep_control, bool keep_shift) {
    std::array<char, 32> keys{};
    XQueryKeymap(display_.get(), keys.data());
    std::unique_ptr<XModifierKeymap, ModifierMapFree> map(XGetModifierMapping(display_.get()));
    if (!map) return;
    for (int mod = 0; mod < 8; ++mod) {
      if (keep_control && mod == ControlMapIndex) continue;
      if (keep_shift && mod == ShiftMapIndex) continue;
      for (int i = 0; i < map->max_keypermod; ++i) {
        const KeyCode kc = map->modifiermap[mod * map->max_keypermod + i];
        if (kc == 0) continue;
        if ((keys[kc / 8] & (1 << (kc % 8))) != 0)
          XTestFakeKeyEvent(display_.get(), kc, False, CurrentTime);
      }
    }
  }

  Status send(KeyCode kc, bool down) {
    if (XTestFakeKeyEvent(display_.get(), kc, down ? True : False, CurrentTime) == 0)
      return Err(down ? "key press refused" : "key release refused");
    return {};
  }

  DisplayPtr display_;
  KeyCode v_;
  KeyCode ctrl_;
  KeyCode shift_;
  Chord<KeyCode> chord_{[this](KeyCode kc, bool down) { return send(kc, down); }};
};

class XTestKeys final : public SyntheticKeys {
 public:
  Result<std::unique_ptr<KeySource>> create_source() override {
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) return Err("cannot open the X display");
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor))
      return Err("the X server has no XTEST extension");
    const KeyCode v = XKeysymToKeycode(display.get(), XK_v);
    const KeyCode ctrl = XKeysymToKeycode(display.get(), XK_Control_L);
    const KeyCode shift = XKeysymToKeycode(display.get(), XK_Shift_L);
    if (v == 0 || ctrl == 0 || shift == 0)
      return Err("the keyboard map has no V, Control or Shift key");
    return std::make_unique<XTestSource>(std::move(display), v, ctrl, shift);
  }
};

}  // namespace

std::shared_ptr<SyntheticKeys> make_xtest_keys() { return std::make_shared<XTestKeys>(); }

}  // namespace tavrin::platform::x11
