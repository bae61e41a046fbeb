/*
 * Speaks to the desktop portal over the session bus. A portal request has two answers: the method
 * reply, which names a request object, and a later Response signal from that object. A shared
 * record ties both to a timer and to the caller's handler, and whichever outcome comes first ends
 * the request. The blocking variant runs the same path on a main context of its own. The bus
 * object also follows the portal's current owner, so that a restarted portal gets the
 * application's registration again and interested code is told.
 */
#include "platform/portal/portal_bus.h"

#include <optional>
#include <string_view>
#include <vector>

namespace tavrin::platform::portal {
namespace {

constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

int ms(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

// Frees the error, so it must not be used afterwards; null is accepted.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// One request in flight: its subscription, its timer and its handler, on
// the main context that was the thread's default when it was made. Each
// callback holds a reference; the first outcome ends the request.
struct Pending {
  GDBusConnection* connection = nullptr;  // a reference of its own
  // Compared with the sender of every Response, so a signal from another bus client does not end
  // the request.
  std::string owner;
  std::string method;
  std::string path;
  std::chrono::milliseconds timeout{};
  GMainContext* context = nullptr;  // a reference of its own
  // Zero means not subscribed. It changes when the portal names another request path.
  guint subscription = 0;
  // Stays null until the method reply has arrived. The reference held here is separate from the
  // one the context takes.
  GSource* timer = nullptr;
  ResponseHandler done;
  bool finished = false;

  // Runs when the last callback has let go of its reference, which can be some time after the
  // handler ran.
  ~Pending() {
    g_object_unref(connection);
    g_main_context_unref(context);
  }

  // The flag is set before anything else, so a second outcome, or one caused by the handler
  // itself, does nothing. The subscription and the timer go before the handler is called, and each
  // releases its own reference to this record in turn.
  void finish(Result<Response> outcome) {
    if (finished) return;
    finished = true;
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(connection, subscription);
    subscription = 0;
    if (timer != nullptr) {
      g_source_destroy(timer);
      g_source_unref(timer);
      timer = nullptr;
    }
    // Moved into a local, so that what the handler captured is freed on return and not only with
    // the last reference to the record.
    auto handler = std::move(done);
    if (outcome) {
      handler(std::move(outcome));
    } else {
      // Errors gain the method name here, so callers of finish pass the bare cause.
      handler(Err(method + ": " + outcome.error()));
    }
  }
};
using PendingRef = std::shared_ptr<Pending>;  // one per callback, freed with it

void on_response(GDBusConnection*, const char* sender, const char*, const char*, const char*,
                 GVariant* params, gpointer data) {
  // A copy, not a reference: finish unsubscribes, which gives up the reference behind data.
  PendingRef p = *static_cast<PendingRef*>(data);
  if (p->finished || sender == nullptr || p->owner != sender) return;
  // A signal of another shape is ignored and the request goes on waiting; g_variant_get below
  // relies on this type.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  uint32_t code = 2;
  GVariant* results = nullptr;
  // The "@" format hands out a new reference to the dictionary, which response.results then takes
  // over.
  g_variant_get(params, "(u@a{sv})", &code, &results);
  Response response;
  response.code = code;
  response.results.reset(results);
  p->finish(std::move(response));
}

void release_pending(gpointer data) { delete static_cast<PendingRef*>(data); }

// Signals arrive on the thread's default main context at the time of this call. The new reference
// belongs to the subscription and is freed through release_pending.
void subscribe_response(const PendingRef& p) {
  p->subscription = g_dbus_connection_signal_subscribe(
      p->connection, p->owner.c_str(), kRequestInterface, "Response", p->path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_response, new PendingRef(p), release_pending);
}

// Given up on: the portal ends the request and whatever it shows for it
// (a dialog left open would answer into a later moment); no reply is asked for.
void close_request(const Pending& p) {
  // Without auto-start, a portal that has already quit is not launched merely to close a request.
  g_dbus_connection_call(p.connection, p.owner.c_str(), p.path.c_str(), kRequestInterface, "Close",
                         nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr,
                         nullptr);
}

void on_request_reply(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes over the reference made for this call, so each return path below frees it.
  std::unique_ptr<PendingRef> ref(static_cast<PendingRef*>(data));
  const PendingRef& p = *ref;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // Covers a refused call as well as one that got no reply in time; no request object is known
  // then, so there is nothing to close.
  if (reply == nullptr) {
    p->finish(Err(take_error(error)));
    return;
  }
  const char* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  // The handle points into reply, so it is copied before reply is released.
  const std::string at = handle;
  g_variant_unref(reply);
  // The Response may be handled before this reply; starting a timer then would serve a request
  // that is already over.
  if (p->finished) return;
  // Older portals choose the path themselves.
  if (p->path != at) {
    g_dbus_connection_signal_unsubscribe(p->connection, p->subscription);
    p->path = at;
    subscribe_response(p);
  }
  // The limit for the Response starts only now, after the call had its own. With a timeout of 1000
  // ms and a reply after 900 ms, the request gives up at about 1900 ms.
  p->timer = g_timeout_source_new(static_cast<guint>(p->timeout.count()));
  g_source_set_callback(
      p->timer,
      [](gpointer data) -> gboolean {
        const PendingRef& p = *static_cast<PendingRef*>(data);
        // Close goes out before finish, while the request still counts as open.
        if (!p->finished) close_request(*p);
        p->finish(Err(kNoAnswer));
        return G_SOURCE_REMOVE;
      },
      new PendingRef(p), release_pending);
  // The timer must sit on the context the request was made on: the blocking request iterates no
  // other, so elsewhere the timer would not end its wait.
  g_source_attach(p->timer, p->context);
}

// Carries the handler of one plain method call to its reply; on_call_reply frees it.
struct CallDone {
  std::string method;
  CallHandler done;
};

void on_call_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CallDone> call(static_cast<CallDone*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  Status status;
  // Only success or failure is passed on; the content of the reply is dropped.
  if (reply == nullptr)
    status = Err(call->method + ": " + take_error(error));
  else
    g_variant_unref(reply);
  if (call->done) call->done(std::move(status));
}

}  // namespace

// Takes over the caller's reference to the connection without adding one; the destructor releases
// it.
PortalBus::PortalBus(GDBusConnection* connection, std::string owner, std::string app_id)
    : connection_(connection), app_id_(std::move(app_id)), owner_(std::move(owner)) {
  // ":1.42" -> "1_42", as the portal names its request objects.
  const char* unique = g_dbus_connection_get_unique_name(connection_);
  for (const char* c = unique != nullptr ? unique : ""; *c != '\0'; ++c) {
    if (*c == ':') continue;
    sender_path_ += *c == '.' ? '_' : *c;
  }
}

PortalBus::~PortalBus() {
  // The watch goes before the reference to the connection it was set up on.
  if (name_watch_ != 0) g_bus_unwatch_name(name_watch_);
  g_object_unref(connection_);
}

// Blocks the calling thread. The three portal-related calls each have the full timeout, so 2000 ms
// can add up to about 6000 ms.
Result<std::shared_ptr<PortalBus>> PortalBus::connect(std::chrono::milliseconds timeout,
                                                      const std::string& app_id) {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr) return Err("no session bus: " + take_error(error));
  // Starts the portal when it is activatable and not running yet.
  GVariant* started = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "StartServiceByName", g_variant_new("(su)", kPortalName, 0u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, ms(timeout), nullptr, nullptr);
  // A failed start is not an error yet: the owner lookup that follows decides whether a portal is
  // there.
  if (started != nullptr) g_variant_unref(started);
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, ms(timeout), nullptr, &error);
  if (reply == nullptr) {
    // No PortalBus owns the connection yet, so this path must release it by hand.
    g_object_unref(connection);
    return Err("no desktop portal on the session bus: " + take_error(error));
  }
  const char* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  // Copied while reply is still alive, as owner points into it.
  std::string name = owner;
  g_variant_unref(reply);
  // Before any other call to the portal, as the registry requires; a portal
  // without one finds the application by itself.
  GVariant* registered = g_dbus_connection_call_sync(
      connection, name.c_str(), kPortalPath, "org.freedesktop.host.portal.Registry", "Register",
      g_variant_new("(s@a{sv})", app_id.c_str(),
                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, ms(timeout), nullptr, nullptr);
  if (registered != nullptr) g_variant_unref(registered);
  std::shared_ptr<PortalBus> bus(new PortalBus(connection, std::move(name), app_id));
  // Needs weak_from_this, which works only once a shared_ptr holds the object, so it cannot move
  // into the constructor.
  bus->follow_owner();
  return bus;
}

// The callbacks hold a weak pointer, so the watch does not keep the bus alive, and a notice that
// arrives after its end is ignored.
void PortalBus::follow_owner() {
  using Weak = std::weak_ptr<PortalBus>;
  auto seen = [](GDBusConnection*, const char*, const char* owner, gpointer data) {
    if (auto self = static_cast<Weak*>(data)->lock()) self->owner_seen(owner);
  };
  auto gone = [](GDBusConnection*, const char*, gpointer data) {
    if (auto self = static_cast<Weak*>(data)->lock()) self->owner_seen("");
  };
  // GIO also reports the state it finds at the start. That is normally the owner connect already
  // stored, and owner_seen drops it as no change.
  name_watch_ = g_bus_watch_name_on_connection(
      connection_, kPortalName, G_BUS_NAME_WATCHER_FLAGS_NONE, seen, gone,
      new Weak(weak_from_this()), [](gpointer data) { delete static_cast<Weak*>(data); });
}

// A restart comes through as two changes, for example ":1.42" to empty and then to ":1.57": the
// watches run both times, the registration is sent once.
void PortalBus::owner_seen(const char* owner) {
  const std::string now = owner != nullptr ? owner : "";
  std::vector<std::function<void()>> watches;
  {
    std::lock_guard lock(owner_mu_);
    if (owner_ == now) return;
    owner_ = now;
    // The functions are copied under the lock and called after it is released, because owner() and
    // cancel_owner_watch take the same lock. A watch cancelled in between can therefore still run
    // once.
    for (const auto& [id, changed] : owner_watches_) watches.push_back(changed);
  }
  // Queued before any call the watches make, so it reaches the new owner first.
  if (!now.empty()) register_app(now);
  for (const auto& changed : watches) changed();
}

// Sent to the unique name just seen, so it reaches that very process. No reply is requested, and a
// portal without the registry changes nothing here.
void PortalBus::register_app(const std::string& owner) const {
  g_dbus_connection_call(connection_, owner.c_str(), kPortalPath,
                         "org.freedesktop.host.portal.Registry", "Register",
                         g_variant_new("(s@a{sv})", app_id_.c_str(),
                                       g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr, nullptr);
}

// Returns a copy made under the lock; it is empty while no portal is running.
std::string PortalBus::owner() const {
  std::lock_guard lock(owner_mu_);
  return owner_;
}

// The well-known name stands in while there is no owner, so a call still has a valid destination
// and its failure comes back as an ordinary bus error.
std::string PortalBus::destination() const {
  std::string to = owner();
  return to.empty() ? std::string(kPortalName) : to;
}

// The function runs on later changes, not for the owner already in place. Keep the returned id for
// cancel_owner_watch.
uint64_t PortalBus::watch_owner(std::function<void()> changed) {
  std::lock_guard lock(owner_mu_);
  owner_watches_.emplace(++next_watch_, std::move(changed));
  return next_watch_;
}

void PortalBus::cancel_owner_watch(uint64_t id) {
  std::lock_guard lock(owner_mu_);
  owner_watches_.erase(id);
}

// Blocks for up to five seconds. Version 0 counts as no version, so a successful result is at
// least 1.
Result<uint32_t> PortalBus::version(const char* interface) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, destination().c_str(), kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  if (reply == nullptr) return Err(std::string(interface) + ": " + take_error(error));
  GVariant* value = nullptr;
  // Unpacks the variant into a new reference, which is why reply can go before value is examined.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  uint32_t version = 0;
  const bool ok = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32);
  if (ok) version = g_variant_get_uint32(value);
  g_variant_unref(value);
  if (!ok || version == 0) return Err(std::string(interface) + ": no version");
  return version;
}

// The counter gives each request of this object its own path.
std::string PortalBus::next_token() { return "tavrin_" + std::to_string(++tokens_); }

void PortalBus::request_async(const char* interface, const char* method,
                              const ParamsMaker& make_params, std::chrono::milliseconds timeout,
                              ResponseHandler done) {
  const std::string token = next_token();
  auto p = std::make_shared<Pending>();
  p->connection = G_DBUS_CONNECTION(g_object_ref(connection_));
  p->owner = destination();  // the Response comes from the owner the call went to
  p->method = method;
  // With sender_path_ "1_42" and token "tavrin_7" this is kPortalPath followed by
  // "/request/1_42/tavrin_7". The prediction holds only if make_params passes the token on to the
  // portal.
  p->path = std::string(kPortalPath) + "/request/" + sender_path_ + "/" + token;
  p->timeout = timeout;
  // The handler runs wherever this context is iterated, so the calling thread's default context
  // must keep running.
  p->context = g_main_context_ref_thread_default();
  p->done = std::move(done);
  // Subscribed before the call, so an answer that comes at once is not missed.
  subscribe_response(p);
  // The reply callback gets a reference of its own, independent of the one the subscription holds.
  g_dbus_connection_call(connection_, p->owner.c_str(), kPortalPath, interface, method,
                         make_params(token), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         ms(timeout), nullptr, on_request_reply, new PendingRef(p));
}

Result<Response> PortalBus::request(const char* interface, const char* method,
                                    const ParamsMaker& make_params,
                                    std::chrono::milliseconds timeout) {
  // A private context lets the wait dispatch this request's callbacks alone; sources on the
  // thread's usual context stand still meanwhile. The loop ends because a failed call, a Response
  // or the timer sets outcome.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  std::optional<Result<Response>> outcome;
  request_async(interface, method, make_params, timeout,
                [&outcome](Result<Response> r) { outcome = std::move(r); });
  while (!outcome) g_main_context_iteration(context, TRUE);
  // Callbacks already queued here run (and are ignored) before the context goes.
  while (g_main_context_iteration(context, FALSE)) {
  }
  // Popped on the thread that pushed it, and before the reference goes.
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return std::move(*outcome);
}

void PortalBus::call_async(const std::string& path, const char* interface, const char* method,
                           GVariant* params, CallHandler done) {
  // Without a handler no reply is asked for, so none is left to any context.
  CallDone* call = done ? new CallDone{method, std::move(done)} : nullptr;
  // An empty path addresses the portal's main object; other objects, such as a session, are named
  // by their path.
  g_dbus_connection_call(connection_, destination().c_str(),
                         path.empty() ? kPortalPath : path.c_str(), interface, method, params,
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
                         call != nullptr ? on_call_reply : nullptr, call);
}

// Subscribes to the well-known name, not the current owner, so the subscription outlasts a portal
// restart. A null path matches every object. Nothing frees user_data, so it must stay valid until
// the subscription has ended.
guint PortalBus::subscribe(const char* interface, const char* member, GDBusSignalCallback callback,
                           gpointer user_data, const char* path) {
  return g_dbus_connection_signal_subscribe(connection_, kPortalName, interface, member, path,
                                            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, callback, user_data,
                                            nullptr);
}

void PortalBus::unsubscribe(guint id) {
  // Zero is accepted, so an id that was never set can be passed.
  if (id != 0) g_dbus_connection_signal_unsubscribe(connection_, id);
}

// A null dictionary, a missing key and a value of another type all give an empty text, so callers
// cannot tell these apart.
std::string vardict_string(GVariant* dict, const char* key) {
  if (dict == nullptr) return {};
  GVariant* value = g_variant_lookup_value(dict, key, nullptr);
  if (value == nullptr) return {};
  std::string out;
  // Both types are read as text, since a path may be sent as either one.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return out;
}

std::string vardict_object_path(GVariant* dict, const char* key) {
  std::string path = vardict_string(dict, key);
  // Rejects text that is not a valid path: "/session/1" passes, "session/1" gives an empty result.
  if (!g_variant_is_object_path(path.c_str())) return {};
  return path;
}

}  // namespace tavrin::platform::portal
