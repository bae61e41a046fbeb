#include "platform/atspi/atspi_accessibility.h"

#include <atspi/atspi.h>
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace tavrin::platform::atspi {
namespace {

using Steady = std::chrono::steady_clock;

constexpr int kCallTimeoutMs = 250;  // each call into another application
constexpr int kBusTimeoutMs = 300;   // each query of the session bus
constexpr auto kSearchBudget = std::chrono::milliseconds(600);
constexpr int kMaxNodes = 4000;  // elements looked at in one search
constexpr int kMaxDepth = 64;

template <typename T>
struct Unref {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref<T>>;

// Collects the GError of one call.
class CallError {
 public:
  GError** out() { return &error_; }
  explicit operator bool() const { return error_ != nullptr; }
  ~CallError() {
    if (error_ != nullptr) g_error_free(error_);
  }

 private:
  GError* error_ = nullptr;
};

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v != nullptr) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

class AtspiElement final : public AxElement {
 public:
  explicit AtspiElement(Ref<AtspiAccessible> object) : object_(std::move(object)) {}
  AtspiAccessible* get() const { return object_.get(); }

 private:
  Ref<AtspiAccessible> object_;  // released exactly once, with the element
};

AtspiAccessible* raw(const AxElement& element) {
  return static_cast<const AtspiElement&>(element).get();
}

bool has_state(AtspiAccessible* object, AtspiStateType state) {
  Ref<AtspiStateSet> set(atspi_accessible_get_state_set(object));
  return set && atspi_state_set_contains(set.get(), state);
}

// The session bus's accessibility service: its bus address and status.
class BusService {
 public:
  // The session bus, or null when there is none.
  GDBusConnection* session() {
    CallError error;
    // A shared singleton: a reference of our own, kept.
    if (!session_) session_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    return session_.get();
  }

  bool address_known() {
    VariantPtr reply(call("org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)")));
    if (!reply) return false;
    const gchar* address = nullptr;
    g_variant_get(reply.get(), "(&s)", &address);
    return address != nullptr && address[0] != '\0';
  }

  bool enabled() {
    VariantPtr reply(call("org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"),
                          G_VARIANT_TYPE("(v)")));
    if (!reply) return false;
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    VariantPtr value(inner);
    return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
           g_variant_get_boolean(value.get());
  }

  void enable() {
    VariantPtr reply(
        call("org.freedesktop.DBus.Properties", "Set",
             g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
             nullptr));
  }

 private:
  GVariant* call(const char* interface, const char* method, GVariant* args,
                 const GVariantType* reply_type) {
    GDBusConnection* bus = session();
    if (bus == nullptr) {
      if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    CallError error;
    return g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", interface, method,
                                       args, reply_type, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs,
                                       nullptr, error.out());
  }

  Ref<GDBusConnection> session_;
};

class AtspiAccessibility final : public Accessibility {
 public:
  AxElementPtr focused_element() override {
    if (!ready()) return nullptr;
    Search search{Steady::now() + kSearchBudget};
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    CallError error;
    const gint apps = atspi_accessible_get_child_count(desktop.get(), error.out());
    if (error) return nullptr;
    const auto self = static_cast<guint>(getpid());
    for (gint i = 0; i < apps && search.in_time(); ++i) {
      CallError app_error;
      Ref<AtspiAccessible> app(
          atspi_accessible_get_child_at_index(desktop.get(), i, app_error.out()));
      if (!app || app_error) continue;
      CallError pid_error;
      if (atspi_accessible_get_process_id(app.get(), pid_error.out()) == self) continue;
      if (auto found = focused_in_active_window(app.get(), search))
        return std::make_unique<AtspiElement>(std::move(found));
    }
    return nullptr;
  }

  std::optional<int32_t> process_id(const AxElement& element) override {
    CallError error;
    const guint pid = atspi_accessible_get_process_id(raw(element), error.out());
    if (error || pid == 0) return std::nullopt;
    return static_cast<int32_t>(pid);
  }

  std::optional<std::string> window_title(const AxElement& element) override {
    // The window is the ancestor whose parent is the application.
    Ref<AtspiAccessible> current(static_cast<AtspiAccessible*>(g_object_ref(raw(element))));
    for (int depth = 0; depth < kMaxDepth; ++depth) {
      CallError error;
      Ref<AtspiAccessible> parent(atspi_accessible_get_parent(current.get(), error.out()));
      if (error || !parent) return std::nullopt;
      CallError role_error;
      if (atspi_accessible_get_role(parent.get(), role_error.out()) == ATSPI_ROLE_APPLICATION) {
        if (current.get() == raw(element)) return std::nullopt;  // the element is no window's
        CallError name_error;
        gchar* name = atspi_accessible_get_name(current.get(), name_error.out());
        if (name_error || name == nullptr) return std::nullopt;
        std::string title(name);
        g_free(name);
        return title;
      }
      if (role_error) return std::nullopt;
      current = std::move(parent);
    }
    return std::nullopt;
  }

  AxCode set_selected_text(AxElement& element, std::string_view utf8) override {
    AtspiAccessible* object = raw(element);
    Ref<AtspiText> text(atspi_accessible_get_text_iface(object));
    Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(object));
    if (!text || !editable) return kRefused;

    gint start = 0;
    gint end = 0;
    CallError count_error;
    const gint selections = atspi_text_get_n_selections(text.get(), count_error.out());
    if (count_error) return kRefused;
    if (selections > 0) {
      CallError error;
      AtspiRange* range = atspi_text_get_selection(text.get(), 0, error.out());
      if (error || range == nullptr) return kRefused;
      start = std::min(range->start_offset, range->end_offset);
      end = std::max(range->start_offset, range->end_offset);
      g_free(range);
    } else {
      CallError error;
      start = end = atspi_text_get_caret_offset(text.get(), error.out());
      if (error || start < 0) return kRefused;
    }
    // Insert behind the selection first, then remove it: a refused insertion
    // leaves the field as it was.
    const std::string copy(utf8);
    CallError insert_error;
    if (!atspi_editable_text_insert_text(editable.get(), end, copy.c_str(),
                                         static_cast<gint>(copy.size()), insert_error.out()) ||
        insert_error)
      return kRefused;
    if (start < end) {
      CallError delete_error;
      if (!atspi_editable_text_delete_text(editable.get(), start, end, delete_error.out()) ||
          delete_error)
        return kRefused;
    }
    return 0;
  }

  bool trusted(bool prompt) override {
    if (bus_.session() == nullptr) return false;
    if (prompt) bus_.enable();
    return bus_.enabled() && ready();
  }

 private:
  struct Search {
    Steady::time_point deadline;
    int nodes = 0;
    bool in_time() const { return Steady::now() < deadline && nodes < kMaxNodes; }
  };

  // Connects libatspi once the accessibility bus is known to answer: its own
  // look-up waits without limit, and a failed start leaves it unusable.
  bool ready() {
    if (state_ == State::kReady) return true;
    if (state_ == State::kBroken) return false;
    // An address given in the environment is libatspi's first choice.
    if (g_getenv("AT_SPI_BUS_ADDRESS") == nullptr && !bus_.address_known())
      return false;  // try again on the next call
    atspi_set_timeout(kCallTimeoutMs, 0);
    const int rc = atspi_init();
    state_ =
        (rc == 0 || rc == 1) && atspi_get_a11y_bus() != nullptr ? State::kReady : State::kBroken;
    return state_ == State::kReady;
  }

  Ref<AtspiAccessible> focused_in_active_window(AtspiAccessible* app, Search& search) {
    CallError error;
    const gint windows = atspi_accessible_get_child_count(app, error.out());
    if (error) return nullptr;
    for (gint i = 0; i < windows && search.in_time(); ++i) {
      CallError window_error;
      Ref<AtspiAccessible> window(atspi_accessible_get_child_at_index(app, i, window_error.out()));
      if (!window || window_error) continue;
      if (!has_state(window.get(), ATSPI_STATE_ACTIVE)) continue;
      if (auto found = focused_descendant(std::move(window), search, 0)) return found;
    }
    return nullptr;
  }

  Ref<AtspiAccessible> focused_descendant(Ref<AtspiAccessible> node, Search& search, int depth) {
    ++search.nodes;
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(node.get()));
    if (!states || atspi_state_set_contains(states.get(), ATSPI_STATE_DEFUNCT)) return nullptr;
    if (atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED)) return node;
    // Hidden parts and huge managed containers cannot hold the focus worth
    // walking to.
    if (depth > 0 && !atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING)) return nullptr;
    if (atspi_state_set_contains(states.get(), ATSPI_STATE_MANAGES_DESCENDANTS)) return nullptr;
    if (depth >= kMaxDepth) return nullptr;
    CallError error;
    const gint children = atspi_accessible_get_child_count(node.get(), error.out());
    if (error) return nullptr;
    for (gint i = 0; i < children && search.in_time(); ++i) {
      CallError child_error;
      Ref<AtspiAccessible> child(
          atspi_accessible_get_child_at_index(node.get(), i, child_error.out()));
      if (!child || child_error) continue;
      if (auto found = focused_descendant(std::move(child), search, depth + 1)) return found;
    }
    return nullptr;
  }

  enum class State { kUnknown, kReady, kBroken };
  State state_ = State::kUnknown;
  BusService bus_;
};

}  // namespace

std::shared_ptr<Accessibility> make_atspi_accessibility() {
  return std::make_shared<AtspiAccessibility>();
}

}  // namespace tavrin::platform::atspi
