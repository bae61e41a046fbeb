#include "platform/atspi/atspi_accessibility.h"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "platform/atspi/bus.h"
#include "platform/atspi/focus_tracker.h"

namespace tavrin::platform::atspi {
namespace {

using Steady = std::chrono::steady_clock;

constexpr int kBusTimeoutMs = 300;  // each query of the session bus
constexpr auto kSearchBudget = std::chrono::milliseconds(600);
constexpr int kMaxNodes = 4000;  // elements looked at in one search
constexpr int kMaxDepth = 64;

// A focused element with what capture read of it.
class BusElement final : public AxElement {
 public:
  BusElement(ObjectRef object, std::optional<int32_t> pid, std::optional<std::string> title)
      : object_(std::move(object)), pid_(pid), title_(std::move(title)) {}
  const ObjectRef& object() const { return object_; }
  const std::optional<int32_t>& pid() const { return pid_; }
  const std::optional<std::string>& title() const { return title_; }

 private:
  ObjectRef object_;
  std::optional<int32_t> pid_;
  std::optional<std::string> title_;
};

const BusElement& bus_element(const AxElement& element) {
  return static_cast<const BusElement&>(element);
}

// The session bus's accessibility service: its status switch.
class BusService {
 public:
  // The session bus, or null when there is none.
  GDBusConnection* session() {
    CallError error;
    // A shared singleton: a reference of our own, kept.
    if (!session_) session_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    return session_.get();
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

  GObjectPtr<GDBusConnection> session_;
};

class AtspiAccessibility final : public Accessibility {
 public:
  explicit AtspiAccessibility(AtspiOptions options)
      : source_(options.source),
        feed_(std::move(options.feed)),
        keyboard_focus_pid_(std::move(options.keyboard_focus_pid)) {}

  AxElementPtr focused_element() override {
    if (!ready()) return nullptr;
    feed_->reconnect();  // nothing when it listens already
    if (auto tracked = feed_->candidate()) {
      auto confirmed = confirm(*tracked);
      if (confirmed.kind == Confirmed::kUsed) return std::move(confirmed.element);
      if (confirmed.kind == Confirmed::kNoAnswer) return nullptr;
    }
    if (source_ == FocusSource::kTrackedOnly) return nullptr;
    return search();
  }

  std::optional<int32_t> process_id(const AxElement& element) override {
    return bus_element(element).pid();
  }

  std::optional<std::string> window_title(const AxElement& element) override {
    return bus_element(element).title();
  }

  AxCode set_selected_text(AxElement& element, std::string_view utf8) override {
    const ObjectRef& object = bus_element(element).object();
    int32_t start = 0;
    int32_t end = 0;
    const auto selections = bus_->selection_count(object);
    if (!selections) return kRefused;
    if (*selections > 0) {
      const auto range = bus_->selection(object, 0);
      if (!range) return kRefused;
      start = std::min(range->first, range->second);
      end = std::max(range->first, range->second);
    } else {
      const auto caret = bus_->caret_offset(object);
      if (!caret || *caret < 0) return kRefused;
      start = end = *caret;
    }
    // Insert behind the selection first, then remove it: a refused insertion
    // leaves the field as it was.
    const auto inserted = bus_->insert_text(object, end, utf8);
    if (!inserted || !*inserted) return kRefused;
    if (start < end) {
      const auto deleted = bus_->delete_text(object, start, end);
      if (!deleted || !*deleted) return kRefused;
    }
    return 0;
  }

  bool trusted(bool prompt) override {
    if (service_.session() == nullptr) return false;
    if (prompt) service_.enable();
    return service_.enabled() && ready();
  }

 private:
  struct Search {
    Steady::time_point deadline;
    int nodes = 0;
    bool in_time() const { return Steady::now() < deadline && nodes < kMaxNodes; }
  };

  // What the tracked focus turned out to be at capture.
  struct Confirmed {
    enum Kind {
      kUsed,      // focused, in an active window: `element`
      kStale,     // gone, no longer focused, or not where capture may look: search
      kNoAnswer,  // its application does not answer: nothing is captured
    } kind;
    AxElementPtr element;
  };

  // Connects our bus connection once the accessibility bus is known to
  // answer. Only calls of our own go over it: a client library that keeps a
  // cache of every application would follow their events from then on and
  // ask each of them, this process's pages too, for its whole tree.
  bool ready() {
    if (bus_) return true;
    auto address = environment_bus_address();
    if (!address) address = session_bus_address(service_.session());
    if (!address) return false;  // try again on the next call
    bus_ = Bus::connect(*address);
    return bus_ != nullptr;
  }

  static Confirmed fail(Failure failure) {
    return {failure == Failure::kNoAnswer ? Confirmed::kNoAnswer : Confirmed::kStale, nullptr};
  }

  // Whether `bus_name` belongs to this process: its tree answers only once
  // the command holding the main loop has returned, so it is never asked.
  Reply<bool> ours(const std::string& bus_name) {
    const auto pid = bus_->process_id(bus_name);
    if (!pid) return std::unexpected(pid.error());
    return *pid == static_cast<guint>(getpid());
  }

  // Checks the element the events name: still there, not ours, and focused
  // inside its application's active window (where a search would find it),
  // or inside a window that lost its activation to a keyboard grab while the
  // element had the focus. Reads its pid and window title on the way.
  Confirmed confirm(const FocusCandidate& candidate) {
    const ObjectRef& element = candidate.element;
    const auto pid = bus_->process_id(element.bus_name);
    if (!pid) return fail(pid.error());
    if (*pid == static_cast<guint>(getpid())) return {Confirmed::kStale, nullptr};
    const auto states = bus_->states(element);
    if (!states) return fail(states.error());
    if (has_state(*states, ATSPI_STATE_DEFUNCT)) return {Confirmed::kStale, nullptr};
    // The window: the ancestor whose parent is the application.
    ObjectRef window = element;
    for (int depth = 0;; ++depth) {
      if (depth >= kMaxDepth) return {Confirmed::kStale, nullptr};
      const auto parent = bus_->parent(window);
      if (!parent) return fail(parent.error());
      if (parent->path == ATSPI_DBUS_PATH_NULL) return {Confirmed::kStale, nullptr};
      if (parent->bus_name != element.bus_name) {
        const auto own = ours(parent->bus_name);
        if (!own) return fail(own.error());
        if (*own) return {Confirmed::kStale, nullptr};
      }
      const auto role = bus_->role(*parent);
      if (!role) return fail(role.error());
      if (*role == ATSPI_ROLE_APPLICATION) break;
      window = *parent;
    }
    StateBits window_states = *states;
    if (window != element) {
      const auto read = bus_->states(window);
      if (!read) return fail(read.error());
      window_states = *read;
    }
    const bool active = has_state(window_states, ATSPI_STATE_ACTIVE);
    const bool focused = active && has_state(*states, ATSPI_STATE_FOCUSED);
    // The global hotkey's key grab deactivates the focused window until the
    // key is released; the keyboard focus stays with the window's process.
    const bool grabbed = !focused && !active && candidate.kind != FocusCandidate::Kind::kLost &&
                         keyboard_focus_pid_ && keyboard_focus_pid_() == static_cast<int32_t>(*pid);
    if (!focused && !grabbed) return {Confirmed::kStale, nullptr};
    std::optional<std::string> title;
    if (window != element)
      if (auto name = bus_->name(window)) title = std::move(*name);
    std::optional<int32_t> known_pid;
    if (*pid != 0) known_pid = static_cast<int32_t>(*pid);
    return {Confirmed::kUsed, std::make_unique<BusElement>(element, known_pid, std::move(title))};
  }

  // Walks to the active window of each application and searches it for the
  // focused descendant.
  AxElementPtr search() {
    Search search{Steady::now() + kSearchBudget};
    const auto apps = bus_->children({ATSPI_DBUS_NAME_REGISTRY, ATSPI_DBUS_PATH_ROOT});
    if (!apps) return nullptr;
    const auto self = static_cast<guint>(getpid());
    for (const ObjectRef& app : *apps) {
      if (!search.in_time()) break;
      const auto pid = bus_->process_id(app.bus_name);
      if (!pid || *pid == self) continue;
      if (auto found = focused_in_active_window(app, search))
        return found_element(std::move(*found));
    }
    return nullptr;
  }

  // The element the search found, with its pid and window title.
  AxElementPtr found_element(ObjectRef object) {
    std::optional<int32_t> pid;
    if (const auto read = bus_->process_id(object.bus_name); read && *read != 0)
      pid = static_cast<int32_t>(*read);
    auto title = title_of(object);
    return std::make_unique<BusElement>(std::move(object), pid, std::move(title));
  }

  // Title of the window that contains `element`: the ancestor whose parent
  // is the application. None when there is no such window or its title
  // cannot be read.
  std::optional<std::string> title_of(const ObjectRef& element) {
    ObjectRef current = element;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
      const auto parent = bus_->parent(current);
      if (!parent || parent->path == ATSPI_DBUS_PATH_NULL) return std::nullopt;
      const auto role = bus_->role(*parent);
      if (!role) return std::nullopt;
      if (*role == ATSPI_ROLE_APPLICATION) {
        if (current == element) return std::nullopt;  // the element is no window's
        auto name = bus_->name(current);
        if (!name) return std::nullopt;
        return std::move(*name);
      }
      current = *parent;
    }
    return std::nullopt;
  }

  std::optional<ObjectRef> focused_in_active_window(const ObjectRef& app, Search& search) {
    const auto windows = bus_->children(app);
    if (!windows) return std::nullopt;
    for (const ObjectRef& window : *windows) {
      if (!search.in_time()) break;
      const auto states = bus_->states(window);
      if (!states || !has_state(*states, ATSPI_STATE_ACTIVE)) continue;
      if (auto found = focused_descendant(window, *states, search, 0)) return found;
    }
    return std::nullopt;
  }

  // `node`'s states are read already.
  std::optional<ObjectRef> focused_descendant(const ObjectRef& node, StateBits states,
                                              Search& search, int depth) {
    ++search.nodes;
    if (has_state(states, ATSPI_STATE_DEFUNCT)) return std::nullopt;
    if (has_state(states, ATSPI_STATE_FOCUSED)) return node;
    // Hidden parts and huge managed containers cannot hold the focus worth
    // walking to.
    if (depth > 0 && !has_state(states, ATSPI_STATE_SHOWING)) return std::nullopt;
    if (has_state(states, ATSPI_STATE_MANAGES_DESCENDANTS)) return std::nullopt;
    if (depth >= kMaxDepth) return std::nullopt;
    const auto children = bus_->children(node);
    if (!children) return std::nullopt;
    for (const ObjectRef& child : *children) {
      if (!search.in_time()) break;
      const auto child_states = bus_->states(child);
      if (!child_states) continue;
      if (auto found = focused_descendant(child, *child_states, search, depth + 1)) return found;
    }
    return std::nullopt;
  }

  const FocusSource source_;
  const std::shared_ptr<FocusFeed> feed_;
  const std::function<std::optional<int32_t>()> keyboard_focus_pid_;
  BusService service_;
  std::unique_ptr<Bus> bus_;  // set once ready
};

}  // namespace

std::shared_ptr<Accessibility> make_atspi_accessibility(AtspiOptions options) {
  if (!options.feed) options.feed = std::make_shared<FocusTracker>();
  return std::make_shared<AtspiAccessibility>(std::move(options));
}

}  // namespace tavrin::platform::atspi
