#include "platform/x11/xtest_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <glib.h>
// Xlib names its status type with a macro that hides ours.
#undef Status

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/keys/chord.h"
#include "platform/x11/key_lookup.h"

namespace tavrin::platform::x11 {
namespace {

// How long a key mapped for a chord keeps its symbol: the receiving program
// reads the map anew when it handles the mapping's notice, which may come
// after the key events were sent; until then the old map would give nothing.
constexpr guint kRestoreAfterMs = 3000;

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

struct KeyboardFree {
  void operator()(XkbDescPtr k) const {
    if (k != nullptr) XkbFreeKeyboard(k, 0, True);
  }
};

KeySym symbol_of(Key key) { return key == Key::kInsert ? XK_Insert : XK_v; }

// The server's keyboard map, as key_lookup reads it.
std::vector<MappedKey> read_map(Display* display) {
  std::unique_ptr<XkbDescRec, KeyboardFree> xkb(
      XkbGetMap(display, XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd));
  std::vector<MappedKey> keys;
  if (!xkb || xkb->map == nullptr) return keys;
  for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
    MappedKey key;
    key.code = static_cast<uint32_t>(code);
    const int groups = XkbKeyNumGroups(xkb.get(), code);
    for (int g = 0; g < groups; ++g)
      key.level1.push_back(static_cast<uint32_t>(XkbKeySymEntry(xkb.get(), code, 0, g)));
    const unsigned char info = XkbKeyGroupInfo(xkb.get(), code);
    switch (XkbOutOfRangeGroupAction(info)) {
      case XkbClampIntoRange:
        key.out_of_range = OutOfRange::kClamp;
        break;
      case XkbRedirectIntoRange:
        key.out_of_range = OutOfRange::kRedirect;
        key.redirect = static_cast<uint32_t>(XkbOutOfRangeGroupNumber(info));
        break;
      default:
        key.out_of_range = OutOfRange::kWrap;
    }
    bool symbols = false;
    const KeySym* syms = XkbKeySymsPtr(xkb.get(), code);
    for (int i = 0; i < XkbKeyNumSyms(xkb.get(), code); ++i)
      symbols = symbols || syms[i] != NoSymbol;
    key.spare = !symbols && xkb->map->modmap[code] == 0;
    keys.push_back(std::move(key));
  }
  return keys;
}

uint32_t active_group(Display* display) {
  XkbStateRec state{};
  if (XkbGetState(display, XkbUseCoreKbd, &state) != 0) return 0;
  return state.group;
}

// A spare key given a symbol for chords; put back to nothing kRestoreAfterMs
// after its last use, or when the keys go away.
class MappedSpare {
 public:
  ~MappedSpare() {
    if (timer_ != 0) g_source_remove(timer_);
    restore();
  }

  // Gives `code` the symbol (and its capital, as the real key has it).
  void map(Display* display, KeyCode code, KeySym sym) {
    restore();
    KeySym lower = sym, upper = sym;
    XConvertCase(sym, &lower, &upper);
    std::array<KeySym, 2> syms{lower, upper};
    XChangeKeyboardMapping(display, code, static_cast<int>(syms.size()), syms.data(), 1);
    XSync(display, False);
    code_ = code;
    syms_ = syms;
  }

  // After each chord: a key mapped earlier keeps its symbol a while longer.
  void used() {
    if (code_ == 0) return;
    if (timer_ != 0) g_source_remove(timer_);
    timer_ = g_timeout_add(kRestoreAfterMs, on_timer, this);
  }

 private:
  static gboolean on_timer(gpointer self) {
    auto* spare = static_cast<MappedSpare*>(self);
    spare->timer_ = 0;
    spare->restore();
    return G_SOURCE_REMOVE;
  }

  // Gives the key nothing again, unless another program mapped it since.
  void restore() {
    if (code_ == 0) return;
    const KeyCode code = code_;
    code_ = 0;
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) return;
    int per = 0;
    KeySym* now = XGetKeyboardMapping(display.get(), code, 1, &per);
    bool ours = now != nullptr && per >= 2 && now[0] == syms_[0] && now[1] == syms_[1];
    for (int i = 2; ours && i < per; ++i)
      ours = now[i] == NoSymbol || now[i] == syms_[0] || now[i] == syms_[1];
    if (now != nullptr) XFree(now);
    if (!ours) return;
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(display.get(), code, 1, &none, 1);
    XSync(display.get(), False);
  }

  KeyCode code_ = 0;
  std::array<KeySym, 2> syms_{};
  guint timer_ = 0;
};

class XTestSource final : public KeySource {
 public:
  XTestSource(DisplayPtr display, KeyCode ctrl, KeyCode shift, std::shared_ptr<MappedSpare> spare)
      : display_(std::move(display)), ctrl_(ctrl), shift_(shift), spare_(std::move(spare)) {}

  ~XTestSource() override {
    // Whatever failed in between, nothing this source pressed stays down.
    chord_.release_all();
    XSync(display_.get(), False);
    spare_->used();
  }

  Status post(Key key, bool down, Modifiers flags) override {
    KeyCode code = 0;
    if (down) {
      auto found = code_for(symbol_of(key));
      if (!found) return Err(found.error());
      code = codes_[key] = *found;
      release_held_modifiers((flags & kShortcutModifier) != 0, (flags & kShiftModifier) != 0);
    } else {
      const auto it = codes_.find(key);
      if (it == codes_.end()) return {};  // never pressed
      code = it->second;
    }
    if (auto ok = chord_.post({code, ctrl_, shift_}, down, flags); !ok) return ok;
    XSync(display_.get(), False);
    return {};
  }

 private:
  // The key that gives `sym` in the group active now: one that gives it in
  // another group has that group latched for its press, and where no key
  // gives it a spare key is mapped to it.
  Result<KeyCode> code_for(KeySym sym) {
    const auto keys = read_map(display_.get());
    const uint32_t active = active_group(display_.get());
    const auto choice = choose_key(keys, static_cast<uint32_t>(sym), active);
    if (!choice) {
      // Nothing serves: the key of the symbol in the core map, which programs
      // that match shortcuts across groups still take.
      const KeyCode code = XKeysymToKeycode(display_.get(), sym);
      if (code == 0) return Err(std::string("the keyboard map has no ") + XKeysymToString(sym));
      return code;
    }
    const auto code = static_cast<KeyCode>(choice->code);
    if (choice->map_first) spare_->map(display_.get(), code, sym);
    if (choice->latch) {
      size_t groups = 0;
      for (const auto& key : keys) groups = std::max(groups, key.level1.size());
      latch_ = Latch{code, latch_for(*choice->latch, active, static_cast<uint32_t>(groups))};
    }
    return code;
  }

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

  // A latched key's press comes with its group latched; its release lets
  // go of the latch, whether or not the press used it up.
  Status send(KeyCode kc, bool down) {
    const bool latched = latch_ && latch_->code == kc;
    if (latched && down) XkbLatchGroup(display_.get(), XkbUseCoreKbd, latch_->group);
    const bool sent = XTestFakeKeyEvent(display_.get(), kc, down ? True : False, CurrentTime) != 0;
    if (latched && !down) {
      XkbLatchGroup(display_.get(), XkbUseCoreKbd, 0);
      latch_.reset();
    }
    if (!sent) return Err(down ? "key press refused" : "key release refused");
    return {};
  }

  struct Latch {
    KeyCode code;
    uint32_t group;  // what XkbLatchGroup is given
  };

  DisplayPtr display_;
  KeyCode ctrl_;
  KeyCode shift_;
  std::shared_ptr<MappedSpare> spare_;
  std::optional<Latch> latch_;
  std::map<Key, KeyCode> codes_;  // the code each key was pressed with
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
    const KeyCode ctrl = XKeysymToKeycode(display.get(), XK_Control_L);
    const KeyCode shift = XKeysymToKeycode(display.get(), XK_Shift_L);
    if (ctrl == 0 || shift == 0) return Err("the keyboard map has no Control or Shift key");
    return std::make_unique<XTestSource>(std::move(display), ctrl, shift, spare_);
  }

 private:
  std::shared_ptr<MappedSpare> spare_ = std::make_shared<MappedSpare>();
};

}  // namespace

std::shared_ptr<SyntheticKeys> make_xtest_keys() { return std::make_shared<XTestKeys>(); }

}  // namespace tavrin::platform::x11
