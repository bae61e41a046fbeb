#include "platform/portal/portal_keys.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/safe_file.h"

namespace tavrin::platform::portal {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kKeyboardDevice = 1;
constexpr uint32_t kPersistUntilRevoked = 2;
constexpr uint32_t kPressed = 1;
constexpr uint32_t kReleased = 0;
// evdev key codes.
constexpr int32_t kLeftCtrl = 29;
constexpr int32_t kLeftShift = 42;
constexpr int32_t kKeyV = 47;

constexpr auto kStepTimeout = 10s;
// A restore token is a short text; a bigger file in its place is none.
constexpr size_t kMaxTokenBytes = 64 * 1024;
// Starting may wait on the user's answer in a dialog of the desktop's.
constexpr auto kStartTimeout = 60s;

GVariant* options_with(const std::string& token) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  return g_variant_builder_end(&b);
}

// A started session: where the events go. Closed by the desktop (the user
// revoked it), it is broken, and the next source starts another.
struct Session {
  std::shared_ptr<PortalBus> bus;
  std::string handle;
  bool broken = false;
  guint closed = 0;

  ~Session() { bus->unsubscribe(closed); }

  void watch() {
    closed = bus->subscribe(
        "org.freedesktop.portal.Session", "Closed",
        [](GDBusConnection*, const char* sender, const char*, const char*, const char*, GVariant*,
           gpointer data) {
          auto* self = static_cast<Session*>(data);
          if (sender != nullptr && self->bus->owner() == sender) self->broken = true;
        },
        this, handle.c_str());
  }

  Status key(int32_t code, uint32_t state) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    auto sent = bus->call({}, kRemoteDesktopInterface, "NotifyKeyboardKeycode",
                          g_variant_new("(oa{sv}iu)", handle.c_str(), &options, code, state));
    if (!sent) broken = true;
    return sent;
  }
};

class PortalSource final : public KeySource {
 public:
  explicit PortalSource(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  ~PortalSource() override {
    // Whatever failed in between, nothing this source pressed stays down.
    for (auto it = pressed_.rbegin(); it != pressed_.rend(); ++it)
      (void)session_->key(*it, kReleased);
  }

  Status post(Key key, bool down, Modifiers flags) override {
    const int32_t code = key == Key::kV ? kKeyV : 0;
    if (code == 0) return Err("no key code");
    const bool shortcut = (flags & kShortcutModifier) != 0;
    const bool shift = (flags & kShiftModifier) != 0;
    if (down) {
      if (shortcut)
        if (auto ok = press(kLeftCtrl); !ok) return ok;
      if (shift)
        if (auto ok = press(kLeftShift); !ok) return ok;
      return press(code);
    }
    if (auto ok = release(code); !ok) return ok;
    if (shift)
      if (auto ok = release(kLeftShift); !ok) return ok;
    if (shortcut)
      if (auto ok = release(kLeftCtrl); !ok) return ok;
    return {};
  }

 private:
  Status press(int32_t code) {
    if (std::find(pressed_.begin(), pressed_.end(), code) != pressed_.end()) return {};
    // Tracked before it is sent: a press that may have arrived is released too.
    pressed_.push_back(code);
    return session_->key(code, kPressed);
  }

  Status release(int32_t code) {
    auto it = std::find(pressed_.begin(), pressed_.end(), code);
    if (it == pressed_.end()) return {};
    pressed_.erase(it);
    return session_->key(code, kReleased);
  }

  std::shared_ptr<Session> session_;
  std::vector<int32_t> pressed_;  // in press order
};

class PortalKeys final : public SyntheticKeys {
 public:
  explicit PortalKeys(PortalKeysOptions options) : options_(std::move(options)) {}

  ~PortalKeys() override {
    if (session_ && !session_->broken)
      (void)options_.bus->call(session_->handle, "org.freedesktop.portal.Session", "Close",
                               nullptr);
  }

  Result<std::unique_ptr<KeySource>> create_source() override {
    if (session_ && session_->broken) session_.reset();
    if (!session_) {
      auto started = start();
      if (!started) return Err(started.error());
      session_ = std::move(*started);
    }
    return std::unique_ptr<KeySource>(std::make_unique<PortalSource>(session_));
  }

 private:
  Result<std::shared_ptr<Session>> start() {
    auto& bus = *options_.bus;
    const std::string session_token = bus.next_token();
    auto created = bus.request(
        kRemoteDesktopInterface, "CreateSession",
        [&](const std::string& token) {
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
          g_variant_builder_add(&b, "{sv}", "session_handle_token",
                                g_variant_new_string(session_token.c_str()));
          return g_variant_new("(@a{sv})", g_variant_builder_end(&b));
        },
        kStepTimeout);
    if (!created) return Err(created.error());
    auto session = std::make_shared<Session>();
    session->bus = options_.bus;
    session->handle = vardict_object_path(created->results.get(), "session_handle");
    if (created->code != 0 || session->handle.empty())
      return Err("the desktop portal gave no remote desktop session");
    session->watch();
    auto fail = [&](std::string why) -> Result<std::shared_ptr<Session>> {
      (void)bus.call(session->handle, "org.freedesktop.portal.Session", "Close", nullptr);
      return Err(std::move(why));
    };

    const auto token_file = options_.token_file ? options_.token_file() : std::nullopt;
    std::string restore_token;
    if (token_file)
      if (auto stored = files::read_all(*token_file, kMaxTokenBytes))
        // A token the portal gave is text; a file that holds anything else is not one.
        if (g_utf8_validate(stored->data(), static_cast<gssize>(stored->size()), nullptr))
          restore_token = std::move(*stored);
    auto selected = bus.request(
        kRemoteDesktopInterface, "SelectDevices",
        [&](const std::string& token) {
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
          g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
          g_variant_builder_add(&b, "{sv}", "persist_mode",
                                g_variant_new_uint32(kPersistUntilRevoked));
          if (!restore_token.empty())
            g_variant_builder_add(&b, "{sv}", "restore_token",
                                  g_variant_new_string(restore_token.c_str()));
          return g_variant_new("(o@a{sv})", session->handle.c_str(), g_variant_builder_end(&b));
        },
        kStepTimeout);
    if (!selected) return fail(selected.error());
    if (selected->code != 0) return fail("the desktop portal refused the keyboard");

    auto started = bus.request(
        kRemoteDesktopInterface, "Start",
        [&](const std::string& token) {
          return g_variant_new("(os@a{sv})", session->handle.c_str(), "", options_with(token));
        },
        kStartTimeout);
    if (!started) return fail(started.error());
    uint32_t devices = 0;
    if (started->results) g_variant_lookup(started->results.get(), "devices", "u", &devices);
    if (started->code != 0 || (devices & kKeyboardDevice) == 0)
      return fail("the desktop portal refused the keyboard");

    const std::string next = vardict_string(started->results.get(), "restore_token");
    if (token_file && !next.empty() && next != restore_token) {
      // Not kept: the user is asked again at the next start; keys work now.
      if (files::make_dirs(token_file->parent_path()))
        (void)files::replace(*token_file, next, files::Durability::kSync);
    }
    return session;
  }

  PortalKeysOptions options_;
  std::shared_ptr<Session> session_;
};

}  // namespace

Result<std::shared_ptr<SyntheticKeys>> make_portal_keys(PortalKeysOptions options) {
  if (auto version = options.bus->version(kRemoteDesktopInterface); !version)
    return Err(version.error());
  return std::shared_ptr<SyntheticKeys>(std::make_shared<PortalKeys>(std::move(options)));
}

}  // namespace tavrin::platform::portal
