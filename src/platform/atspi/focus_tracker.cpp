/*
 * Runs a GLib main loop on a private context and turns the bus's focus signals into ledger
 * entries. connect() finds the address and opens a connection asynchronously, on_connected() wraps
 * it in a Listener, and on_event() then feeds the ledger, which candidate() reads under the mutex
 * from other threads. Those threads reach the loop only through post(). When the connection closes
 * or the tracker ends, disconnect() clears everything, and after a closed connection reconnect()
 * can start the cycle again.
 */
#include "platform/atspi/focus_tracker.h"

#include <atspi/atspi-constants.h>

#include <cstring>
#include <vector>

namespace tavrin::platform::atspi {
namespace {

// The events applications are asked to send, in the registry's spelling.
constexpr const char* kEvents[] = {"object:state-changed:focused", "focus:", "window:activate",
                                   "window:deactivate"};

// One D-Bus signal to match. These names differ from the registry's spelling above:
// "object:state-changed:focused" arrives as the signal StateChanged whose first argument is
// "focused". Matching arg0 keeps other state changes from reaching on_event().
struct Subscription {
  const char* interface;
  const char* member;
  const char* arg0;  // null: any
};
constexpr Subscription kSubscriptions[] = {
    {ATSPI_DBUS_INTERFACE_EVENT_OBJECT, "StateChanged", "focused"},
    {"org.a11y.atspi.Event.Focus", "Focus", nullptr},
    {"org.a11y.atspi.Event.Window", "Activate", nullptr},
    {"org.a11y.atspi.Event.Window", "Deactivate", nullptr},
};

// detail1 of an event's arguments (s, i detail1, i detail2, v, a{sv}); none
// when they are not of that form.
std::optional<int32_t> detail1(GVariant* parameters) {
  // Signals carry no promised type, unlike the replies in bus.cpp, so the shape is checked before
  // child 1 is read.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE_TUPLE) ||
      g_variant_n_children(parameters) < 2)
    return std::nullopt;
  VariantPtr value(g_variant_get_child_value(parameters, 1));
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
  return g_variant_get_int32(value.get());
}

}  // namespace

FocusTracker::FocusTracker()
    : context_(g_main_context_new()),
      loop_(g_main_loop_new(context_.get(), FALSE)),
      environment_address_(environment_bus_address()) {
  CallError error;
  // A shared singleton: a reference of our own, kept.
  session_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  // No lock is needed while the thread does not exist yet. Already set, it also keeps an early
  // reconnect() from posting a second connect().
  pending_ = true;  // run() connects first
  thread_ = std::thread([this] { run(); });
}

FocusTracker::~FocusTracker() {
  // Posted, not called directly: a quit that came before g_main_loop_run() would be lost and
  // join() would wait forever. As a source in the context, it runs only once the loop does.
  post([](FocusTracker& self) { g_main_loop_quit(self.loop_.get()); });
  thread_.join();
}

std::optional<FocusCandidate> FocusTracker::candidate() const {
  std::lock_guard lock(mutex_);
  if (!listening_) return std::nullopt;
  return ledger_.candidate();
}

void FocusTracker::reconnect() {
  {
    std::lock_guard lock(mutex_);
    // Test and set share one lock, so of two threads calling at once the first posts connect() and
    // the second returns. Each outcome of the attempt clears pending_ again.
    if (listening_ || pending_) return;
    pending_ = true;
  }
  post([](FocusTracker& self) { self.connect(); });
}

void FocusTracker::post(void (*step)(FocusTracker&)) {
  struct Posted {
    FocusTracker* self;
    void (*step)(FocusTracker&);
  };
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* posted = static_cast<Posted*>(data);
        posted->step(*posted->self);
        return G_SOURCE_REMOVE;
      },
      new Posted{this, step}, [](gpointer data) { delete static_cast<Posted*>(data); });
  // The context takes its own reference and is woken if it sleeps; ours can then be dropped.
  g_source_attach(source, context_.get());
  g_source_unref(source);
}

void FocusTracker::run() {
  // Signals and asynchronous answers of the connection made here are
  // dispatched in this context.
  g_main_context_push_thread_default(context_.get());
  connect();
  g_main_loop_run(loop_.get());
  // The loop has ended here, so disconnect() iterates the context itself if a connection is still
  // being made.
  disconnect();
  g_main_context_pop_thread_default(context_.get());
}

// The connection that listens, with its subscriptions and handler; all of
// it goes with the listener.
class FocusTracker::Listener {
 public:
  // Must run on the tracker's thread: GDBus delivers signals to the context that was the thread's
  // default at subscription. The null sender and path match every application and object.
  Listener(GObjectPtr<GDBusConnection> connection, FocusTracker& tracker)
      : connection_(std::move(connection)) {
    // Subscribed before the events are asked for: none sent is missed.
    for (const auto& s : kSubscriptions)
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          connection_.get(), nullptr, s.interface, s.member, nullptr, s.arg0,
          G_DBUS_SIGNAL_FLAGS_NONE, &FocusTracker::on_event, &tracker, nullptr));
    closed_handler_ = g_signal_connect(connection_.get(), "closed",
                                       G_CALLBACK(&FocusTracker::on_closed), &tracker);
    // With no callback given, the calls go out flagged as expecting no reply, so nothing waits and
    // a failed registration goes unreported.
    for (const char* event : kEvents)
      g_dbus_connection_call(connection_.get(), ATSPI_DBUS_NAME_REGISTRY, ATSPI_DBUS_PATH_REGISTRY,
                             ATSPI_DBUS_INTERFACE_REGISTRY, "RegisterEvent",
                             g_variant_new("(s@ass)", event, g_variant_new_strv(nullptr, 0), ""),
                             nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // The "closed" handler has to go before the connection is closed, or closing would call
  // on_closed() and enter disconnect() while this object is being destroyed.
  ~Listener() {
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_.get(), id);
    g_signal_handler_disconnect(connection_.get(), closed_handler_);
    // The registry forgets our events with the connection.
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }

 private:
  GObjectPtr<GDBusConnection> connection_;
  std::vector<guint> subscriptions_;
  gulong closed_handler_ = 0;
};

void FocusTracker::connect() {
  if (listener_ || connecting_) return;
  // The environment's address wins. Asking the session bus blocks this thread for a moment, so it
  // happens without the mutex, and candidate() is not held up.
  const auto address =
      environment_address_ ? environment_address_ : session_bus_address(session_.get());
  if (!address) {
    std::lock_guard lock(mutex_);
    pending_ = false;  // tried again at the next reconnect()
    return;
  }
  // Serves as both the cancel handle and the mark of an attempt under way; it stays set until
  // on_connected() runs.
  connecting_.reset(g_cancellable_new());
  g_dbus_connection_new_for_address(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, connecting_.get(), &FocusTracker::on_connected, this);
}

void FocusTracker::on_connected(GObject*, GAsyncResult* result, gpointer data) {
  CallError error;
  GObjectPtr<GDBusConnection> connection(
      g_dbus_connection_new_for_address_finish(result, error.out()));
  auto& self = *static_cast<FocusTracker*>(data);
  // Read before the reset below, which drops the cancellable. A connection that was made despite
  // the cancelling is released on return.
  const bool stopping = g_cancellable_is_cancelled(self.connecting_.get());
  self.connecting_.reset();
  if (stopping) return;  // disconnect() waits for this answer
  if (!connection) {
    std::lock_guard lock(self.mutex_);
    self.pending_ = false;
    return;
  }
  self.listener_ = std::make_unique<Listener>(std::move(connection), self);
  // Signals are dispatched on this same thread, so none from the new connection can have reached
  // the ledger before forget() empties it.
  std::lock_guard lock(self.mutex_);
  self.ledger_.forget();
  self.listening_ = true;
  self.pending_ = false;
}

// Only tears down; a new attempt waits for the next reconnect(), which finds both flags cleared.
void FocusTracker::on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  static_cast<FocusTracker*>(data)->disconnect();
}

void FocusTracker::on_event(GDBusConnection*, const gchar* sender, const gchar* path,
                            const gchar* interface, const gchar* member, GVariant* parameters,
                            gpointer data) {
  if (sender == nullptr || path == nullptr) return;
  auto& self = *static_cast<FocusTracker*>(data);
  ObjectRef object{sender, path};
  std::lock_guard lock(self.mutex_);
  // The subscription has already limited StateChanged to "focused", so only detail1 is left to
  // read: nonzero is focus gained, 0 focus lost.
  if (std::strcmp(interface, ATSPI_DBUS_INTERFACE_EVENT_OBJECT) == 0) {
    const auto detail = detail1(parameters);
    if (!detail) return;
    if (*detail != 0)
      self.ledger_.focused(std::move(object));
    else
      self.ledger_.unfocused(object);
  } else if (std::strcmp(member, "Focus") == 0) {
    self.ledger_.focused(std::move(object));
  } else if (std::strcmp(member, "Activate") == 0) {
    self.ledger_.window_activated(object);
  } else if (std::strcmp(member, "Deactivate") == 0) {
    self.ledger_.window_deactivated(object);
  }
}

// Cancelling still leads to on_connected(), which resets connecting_ and so ends the loop below. A
// connect() step dispatched meanwhile returns at once because connecting_ is set.
void FocusTracker::disconnect() {
  if (connecting_) {
    // The answer to come refers to this tracker: wait for it.
    g_cancellable_cancel(connecting_.get());
    while (connecting_) g_main_context_iteration(context_.get(), TRUE);
  }
  // Done before taking the mutex, because closing the connection blocks and candidate() should not
  // wait for it.
  listener_.reset();
  std::lock_guard lock(mutex_);
  ledger_.forget();
  listening_ = false;
  pending_ = false;
}

}  // namespace tavrin::platform::atspi
