/*
 * Presses and releases Insert or V, with Control and Shift, through a virtual keyboard made on the
 * compositor's seat. make_virtual_keyboard_keys() tries a connection and compiles the keymap once;
 * create_source() then connects afresh, writes the keymap to a sealed file and gives it to a new
 * keyboard before a key can be posted. post() goes through chord_, which calls back into send() to
 * queue the key and the modifier mask, and sync() waits for the compositor and turns a failure
 * into text. modifiers_ holds the last mask sent.
 */
#include "platform/wayland/virtual_keyboard.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/os_error_text.h"
#include "platform/keys/chord.h"
#include "platform/wayland/handles.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace tavrin::platform::wayland {
namespace {

// evdev key codes; the protocol's key codes are evdev's, the keymap's are
// these plus 8.
constexpr uint32_t kEvdevV = 47;
constexpr uint32_t kEvdevInsert = 110;
constexpr uint32_t kEvdevLeftCtrl = 29;
constexpr uint32_t kEvdevLeftShift = 42;
constexpr uint32_t kXkbOffset = 8;

struct ManagerDestroy {
  void operator()(zwp_virtual_keyboard_manager_v1* m) const {
    zwp_virtual_keyboard_manager_v1_destroy(m);
  }
};
struct XkbContextUnref {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct XkbKeymapUnref {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct CharsFree {
  void operator()(char* s) const { std::free(s); }
};

using ManagerPtr = std::unique_ptr<zwp_virtual_keyboard_manager_v1, ManagerDestroy>;

// The keymap's text and the masks of the modifiers this backend presses.
struct Keymap {
  std::string text;  // with its terminating NUL, as the compositor maps it
  uint32_t ctrl_mask = 0;
  uint32_t shift_mask = 0;
};

// True when `code` (evdev) gives `keysym` at the first level of the first
// layout.
bool key_gives(xkb_keymap* keymap, uint32_t code, xkb_keysym_t keysym) {
  const xkb_keysym_t* syms = nullptr;
  // V is evdev 47, so the keymap is asked about key 55. The symbols stay the keymap's own and are
  // not freed here.
  const int n = xkb_keymap_key_get_syms_by_level(keymap, code + kXkbOffset, 0, 0, &syms);
  return n == 1 && syms[0] == keysym;
}

// A US keymap with evdev key codes, compiled here: the environment's XKB_*
// defaults do not change it.
Result<Keymap> compile_keymap() {
  std::unique_ptr<xkb_context, XkbContextUnref> context(
      xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!context) return Err("cannot make a keyboard map context");
  const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
  std::unique_ptr<xkb_keymap, XkbKeymapUnref> keymap(
      xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!keymap) return Err("cannot compile the US keyboard map");
  // The codes sent later are fixed numbers, so the keymap must give them the expected symbols;
  // otherwise a press would mean another key.
  if (!key_gives(keymap.get(), kEvdevV, XKB_KEY_v) ||
      !key_gives(keymap.get(), kEvdevInsert, XKB_KEY_Insert) ||
      !key_gives(keymap.get(), kEvdevLeftCtrl, XKB_KEY_Control_L) ||
      !key_gives(keymap.get(), kEvdevLeftShift, XKB_KEY_Shift_L))
    return Err("the keyboard map has no V, Insert, Control or Shift key");
  const xkb_mod_index_t ctrl = xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_CTRL);
  const xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_SHIFT);
  // The indexes become bits of a 32-bit mask below, and a shift by 32 or more is undefined.
  if (ctrl == XKB_MOD_INVALID || shift == XKB_MOD_INVALID || ctrl >= 32 || shift >= 32)
    return Err("the keyboard map has no Control or Shift modifier");
  std::unique_ptr<char, CharsFree> text(
      xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1));
  if (!text) return Err("cannot write the keyboard map");
  Keymap out;
  // The + 1 copies the NUL too, so text.size() can be announced to the compositor as it stands.
  out.text.assign(text.get(), std::strlen(text.get()) + 1);
  out.ctrl_mask = 1u << ctrl;
  out.shift_mask = 1u << shift;
  return out;
}

// A sealed memory file holding `text`, for the compositor to map.
Result<Fd> keymap_file(const std::string& text) {
  Fd file(memfd_create("tavrin-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  const int fd = file.get();
  if (fd < 0) return Err(std::string("cannot make the keyboard map file: ") + os_error_text(errno));
  size_t done = 0;
  // write() may take only part of the text: after 4096 bytes, the next round starts at offset
  // 4096. An interrupted call is repeated.
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return Err(std::string("cannot write the keyboard map file: ") + os_error_text(errno));
    done += static_cast<size_t>(n);
  }
  // Sealing comes after the last write, since F_SEAL_WRITE refuses further ones. The size and
  // contents are then fixed while the compositor has the file mapped, and F_SEAL_SEAL fixes the
  // set of seals itself.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return Err(std::string("cannot seal the keyboard map file: ") + os_error_text(errno));
  return file;
}

// A connection with the globals this backend binds. The registry's
// listener holds its address.
struct Connection {
  // Members are destroyed in reverse order, so the manager, seat and registry go while the display
  // they belong to is still connected. Keep display first.
  DisplayPtr display;
  RegistryPtr registry;
  SeatPtr seat;
  ManagerPtr manager;
};

// Runs inside the roundtrip of connect(), once per global announced. The first seat and the first
// manager are kept and later ones passed over.
void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* c = static_cast<Connection*>(data);
  if (!c->seat && std::strcmp(interface, wl_seat_interface.name) == 0)
    c->seat.reset(static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1)));
  else if (!c->manager &&
           std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
    c->manager.reset(static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1)));
}

// Needed although it does nothing: libwayland aborts on an event whose listener slot is null.
void on_global_remove(void*, wl_registry*, uint32_t) {}

// libwayland keeps the pointer and does not copy the table, so it needs static storage.
constexpr wl_registry_listener kRegistryListener{on_global, on_global_remove};

// The cause of a failed connection: the compositor's protocol error, or the
// system's.
std::string connection_error(wl_display* display) {
  const int code = wl_display_get_error(display);
  if (code == EPROTO) {
    const wl_interface* interface = nullptr;
    uint32_t id = 0;
    const uint32_t error = wl_display_get_protocol_error(display, &interface, &id);
    // Protocol error numbers are counted per interface, so this number means a refusal only
    // together with the manager's interface.
    if (interface == &zwp_virtual_keyboard_manager_v1_interface &&
        error == ZWP_VIRTUAL_KEYBOARD_MANAGER_V1_ERROR_UNAUTHORIZED)
      return "the compositor does not allow a virtual keyboard";
    return std::string("the compositor closed the connection: protocol error ") +
           std::to_string(error) + " on " + (interface != nullptr ? interface->name : "?");
  }
  return std::string("the connection to the compositor failed: ") + os_error_text(code);
}

// Connects and binds the first seat and the virtual-keyboard manager.
Result<std::unique_ptr<Connection>> connect() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (name == nullptr || *name == '\0') return Err("no Wayland display");
  auto c = std::make_unique<Connection>();
  c->display.reset(wl_display_connect(name));
  if (!c->display) return Err(std::string("cannot connect to the Wayland display ") + name);
  c->registry.reset(wl_display_get_registry(c->display.get()));
  if (!c->registry) return Err("cannot list the compositor's globals");
  // The listener goes in before the roundtrip, which dispatches the globals. One roundtrip is
  // enough: the server announces its globals before it answers the sync request behind them.
  wl_registry_add_listener(c->registry.get(), &kRegistryListener, c.get());
  if (wl_display_roundtrip(c->display.get()) < 0) return Err(connection_error(c->display.get()));
  if (!c->manager) return Err("the compositor offers no virtual keyboard");
  if (!c->seat) return Err("the compositor has no seat");
  return c;
}

uint32_t now_ms() {
  const auto t = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
}

class VirtualKeyboardSource final : public KeySource {
 public:
  VirtualKeyboardSource(std::unique_ptr<Connection> connection, zwp_virtual_keyboard_v1* keyboard,
                        const Keymap& keymap)
      : connection_(std::move(connection)),
        keyboard_(keyboard),
        ctrl_mask_(keymap.ctrl_mask),
        shift_mask_(keymap.shift_mask) {}

  ~VirtualKeyboardSource() override {
    // Whatever failed in between, nothing this source pressed stays down.
    chord_.release_all();
    set_modifiers(0);
    // The members are destroyed after this body, so the connection is still open here.
    zwp_virtual_keyboard_v1_destroy(keyboard_);
    // Closing a display does not flush it, so this roundtrip delivers the queued releases and the
    // destroy request first.
    wl_display_roundtrip(connection_->display.get());
  }
  VirtualKeyboardSource(const VirtualKeyboardSource&) = delete;
  VirtualKeyboardSource& operator=(const VirtualKeyboardSource&) = delete;

  // Gives the keyboard its keymap; `size` counts the terminating NUL.
  Status set_keymap(const Fd& file, uint32_t size) {
    // libwayland duplicates the descriptor when it queues the request, so the caller may close the
    // file once this returns.
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, file.get(), size);
    return sync();
  }

  Status post(Key key, bool down, Modifiers flags) override {
    const uint32_t code = key == Key::kInsert ? kEvdevInsert : kEvdevV;
    const bool shortcut = (flags & kShortcutModifier) != 0;
    const bool shift = (flags & kShiftModifier) != 0;
    if (down) {
      // The modifiers held outside `flags` are let go of first: the
      // compositor hands this keyboard's modifier state to the focus.
      if (!shortcut) (void)chord_.release(kEvdevLeftCtrl);
      if (!shift) (void)chord_.release(kEvdevLeftShift);
      // This can drop bits but not add them: with Control 4 and Shift 1 held (5) and flags asking
      // for Shift alone, 5 & 1 leaves 1. New bits come from send().
      set_modifiers(modifiers_ & ((shortcut ? ctrl_mask_ : 0) | (shift ? shift_mask_ : 0)));
    }
    (void)chord_.post({code, kEvdevLeftCtrl, kEvdevLeftShift}, down, flags);  // queued: no error
    return sync();
  }

 private:
  // Gives 0 for V and Insert, so their events leave the mask unchanged in send().
  uint32_t mask_of(uint32_t code) const {
    if (code == kEvdevLeftCtrl) return ctrl_mask_;
    if (code == kEvdevLeftShift) return shift_mask_;
    return 0;
  }

  void set_modifiers(uint32_t mask) {
    if (mask == modifiers_) return;
    modifiers_ = mask;
    zwp_virtual_keyboard_v1_modifiers(keyboard_, mask, 0, 0, 0);
  }

  // Queues one key event and the depressed modifiers it leaves.
  Status send(uint32_t code, bool down) {
    zwp_virtual_keyboard_v1_key(
        keyboard_, now_ms(), code,
        down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    // With a Control mask of 4, its press turns 0 into 4 and its release 4 into 0; a V in between
    // keeps 4.
    set_modifiers(down ? modifiers_ | mask_of(code) : modifiers_ & ~mask_of(code));
    return {};
  }

  // Sends what is queued and waits until the compositor has handled it.
  Status sync() {
    wl_display* display = connection_->display.get();
    if (wl_display_flush(display) < 0 || wl_display_roundtrip(display) < 0)
      return Err(connection_error(display));
    return {};
  }

  std::unique_ptr<Connection> connection_;
  zwp_virtual_keyboard_v1* keyboard_;
  uint32_t ctrl_mask_;
  uint32_t shift_mask_;
  uint32_t modifiers_ = 0;  // the depressed modifiers last sent
  // The callback holds this, so the object must stay where it is; with its copying deleted it has
  // no move either.
  Chord<uint32_t> chord_{[this](uint32_t code, bool down) { return send(code, down); }};  // evdev
};

class VirtualKeyboardKeys final : public SyntheticKeys {
 public:
  explicit VirtualKeyboardKeys(Keymap keymap) : keymap_(std::move(keymap)) {}

  Result<std::unique_ptr<KeySource>> create_source() override {
    auto connection = connect();
    if (!connection) return std::unexpected(connection.error());
    auto file = keymap_file(keymap_.text);
    if (!file) return std::unexpected(file.error());
    // The request is only queued, so a refusal by the compositor shows up in the sync() of
    // set_keymap(). Connection and file come first, so their failures leave no keyboard to
    // destroy.
    zwp_virtual_keyboard_v1* keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(
        (*connection)->manager.get(), (*connection)->seat.get());
    if (keyboard == nullptr) return Err("cannot make a virtual keyboard");
    auto source =
        std::make_unique<VirtualKeyboardSource>(std::move(*connection), keyboard, keymap_);
    // The keymap must precede the first key, which the protocol refuses without one. On failure
    // the source's destructor destroys the keyboard.
    if (auto ok = source->set_keymap(*file, static_cast<uint32_t>(keymap_.text.size())); !ok)
      return std::unexpected(ok.error());
    return source;
  }

 private:
  Keymap keymap_;
};

}  // namespace

std::shared_ptr<SyntheticKeys> make_virtual_keyboard_keys() {
  // The probe closes its connection at the end of this statement. It makes no keyboard, so a
  // compositor that refuses one is found out later, in create_source().
  if (auto probe = connect(); !probe) return nullptr;
  auto keymap = compile_keymap();
  if (!keymap) return nullptr;
  return std::make_shared<VirtualKeyboardKeys>(std::move(*keymap));
}

}  // namespace tavrin::platform::wayland
