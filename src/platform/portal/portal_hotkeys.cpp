#include "platform/portal/portal_hotkeys.h"

#include <X11/Xlib.h>
#undef Status

#include <chrono>
#include <optional>

#include "platform/x11/x11_hotkeys.h"

namespace tavrin::platform::portal {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
constexpr const char* kShortcutId = "dictation";
constexpr const char* kShortcutDescription = "Start or stop a dictation";
constexpr auto kSessionTimeout = 10s;

bool lists_shortcut(GVariant* results, const char* id) {
  if (results == nullptr) return false;
  GVariant* shortcuts = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  if (shortcuts == nullptr) return false;
  bool found = false;
  GVariantIter iter;
  g_variant_iter_init(&iter, shortcuts);
  const char* name = nullptr;
  GVariant* info = nullptr;
  while (!found && g_variant_iter_next(&iter, "(&s@a{sv})", &name, &info)) {
    found = std::string_view(name) == id;
    g_variant_unref(info);
  }
  g_variant_unref(shortcuts);
  return found;
}

// The error of a bind the desktop did not make, and its kind.
struct Unbound {
  BindRefusal refusal;
  std::string error;
};

Unbound unbound_by(uint32_t code) {
  if (code == 1) return {BindRefusal::kDismissed, "the shortcut dialog was dismissed"};
  return {BindRefusal::kRefused, "the desktop refused the shortcut"};
}

class PortalHotkeys final : public GlobalHotkeys {
 public:
  PortalHotkeys(std::shared_ptr<PortalBus> bus, std::chrono::milliseconds bind_timeout)
      : bus_(std::move(bus)), bind_timeout_(bind_timeout) {
    activated_ =
        bus_->subscribe(kShortcutsInterface, "Activated", &PortalHotkeys::on_activated, this);
  }

  ~PortalHotkeys() override {
    bus_->unsubscribe(activated_);
    close_session();
  }

  void set_handler(HotkeyHandler handler) override { handler_ = std::move(handler); }

  Status register_combination(const Combination& c) override {
    refusal_ = BindRefusal::kNone;
    ignoring_ = false;
    // Bound already: binding again would ask the user again.
    if (bound_ && *bound_ == c && !session_.empty()) return {};
    const std::string trigger = shortcut_trigger(c);
    if (trigger.empty()) return Err("the key " + c.code + " is not supported");
    close_session();
    bound_.reset();
    auto session = create_session();
    if (!session) return Err(session.error());
    const std::string handle = *session;
    auto bound = bus_->request(
        kShortcutsInterface, "BindShortcuts",
        [&](const std::string& token) {
          GVariantBuilder info;
          g_variant_builder_init(&info, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&info, "{sv}", "description",
                                g_variant_new_string(kShortcutDescription));
          g_variant_builder_add(&info, "{sv}", "preferred_trigger",
                                g_variant_new_string(trigger.c_str()));
          GVariantBuilder shortcuts;
          g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
          g_variant_builder_add(&shortcuts, "(sa{sv})", kShortcutId, &info);
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "handle_token",
                                g_variant_new_string(token.c_str()));
          return g_variant_new("(oa(sa{sv})sa{sv})", handle.c_str(), &shortcuts, "", &options);
        },
        bind_timeout_);
    session_ = handle;
    if (!bound) {
      close_session();
      refusal_ = BindRefusal::kUnanswered;
      return Err("the desktop did not answer the shortcut request: " + bound.error());
    }
    // A success that lists no shortcut of ours bound nothing either.
    if (bound->code != 0 || !lists_shortcut(bound->results.get(), kShortcutId)) {
      close_session();
      auto [refusal, error] = unbound_by(bound->code);
      refusal_ = refusal;
      return Err(std::move(error));
    }
    bound_ = c;
    return {};
  }

  BindRefusal last_refusal() const override { return refusal_; }

  bool ignore_presses(bool ignore) override {
    ignoring_ = ignore;
    return true;
  }

  Status unregister_combination(const Combination& c) override {
    if (!bound_ || !(*bound_ == c)) return Err("the combination is not registered");
    bound_.reset();
    close_session();
    return {};
  }

 private:
  Result<std::string> create_session() {
    const std::string session_token = bus_->next_token();
    auto created = bus_->request(
        kShortcutsInterface, "CreateSession",
        [&](const std::string& token) {
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "handle_token",
                                g_variant_new_string(token.c_str()));
          g_variant_builder_add(&options, "{sv}", "session_handle_token",
                                g_variant_new_string(session_token.c_str()));
          return g_variant_new("(a{sv})", &options);
        },
        kSessionTimeout);
    if (!created) return Err("the desktop portal gave no shortcut session: " + created.error());
    std::string handle = vardict_object_path(created->results.get(), "session_handle");
    if (created->code != 0 || handle.empty())
      return Err("the desktop portal gave no shortcut session");
    return handle;
  }

  void close_session() {
    if (session_.empty()) return;
    (void)bus_->call(session_, kSessionInterface, "Close", nullptr);  // gone already is fine
    session_.clear();
  }

  static void on_activated(GDBusConnection*, const char* sender, const char*, const char*,
                           const char*, GVariant* params, gpointer data) {
    auto* self = static_cast<PortalHotkeys*>(data);
    if (sender == nullptr || self->bus_->owner() != sender) return;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
    const char* session = nullptr;
    const char* id = nullptr;
    g_variant_get(params, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    if (!self->bound_ || self->session_ != session || std::string_view(id) != kShortcutId) return;
    if (self->ignoring_) return;
    if (self->handler_) self->handler_(Combination(*self->bound_), HotkeyState::kPressed);
  }

  std::shared_ptr<PortalBus> bus_;
  std::chrono::milliseconds bind_timeout_;
  BindRefusal refusal_ = BindRefusal::kNone;
  bool ignoring_ = false;
  guint activated_ = 0;
  std::string session_;
  std::optional<Combination> bound_;
  HotkeyHandler handler_;
};

}  // namespace

std::string shortcut_trigger(const Combination& c) {
  const unsigned long keysym = x11::keysym_of(c.code);
  const char* name = keysym != 0 ? XKeysymToString(keysym) : nullptr;
  if (name == nullptr) return {};
  std::string out;
  if (c.modifiers & kModControl) out += "CTRL+";
  if (c.modifiers & kModOption) out += "ALT+";
  if (c.modifiers & kModShift) out += "SHIFT+";
  if (c.modifiers & kModCommand) out += "LOGO+";
  return out + name;
}

Result<std::shared_ptr<GlobalHotkeys>> make_portal_hotkeys(std::shared_ptr<PortalBus> bus,
                                                           std::chrono::milliseconds bind_timeout) {
  if (auto version = bus->version(kShortcutsInterface); !version) return Err(version.error());
  return std::shared_ptr<GlobalHotkeys>(
      std::make_shared<PortalHotkeys>(std::move(bus), bind_timeout));
}

}  // namespace tavrin::platform::portal
