/*
 * Decides which D-Bus callers may act by comparing a call's sender with a live set of unique bus
 * names. The watch on the watcher's name starts a round in refresh(): on_hosts reads the host list
 * or falls back to on_names, and on_owner records who owns a name. The replies of a round share a
 * generation number and a count of open lookups; when the count returns to zero, the calls admit()
 * has held are decided. NameOwnerChanged keeps the owners current between rounds, and a host
 * signal starts a new round.
 */
#include "platform/gtk/host_callers.h"

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/glib/owners.h"

namespace tavrin::platform::gtk {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr std::string_view kHostPrefixes[] = {"org.kde.StatusNotifierHost-",
                                              "org.freedesktop.StatusNotifierHost-"};
constexpr size_t kMaxHeld = 16;    // calls waiting for the lookups
constexpr size_t kMaxLogged = 16;  // callers whose refusal is logged

bool host_named(std::string_view name) {
  for (auto prefix : kHostPrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

bool cancelled(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

}  // namespace

struct HostCallers::State {
  struct Held {
    GDBusMethodInvocation* invocation;  // answered once, by act or refuse
    std::function<void()> act;
  };

  GObjectPtr<GDBusConnection> bus;
  GObjectPtr<GCancellable> cancel = adopt(g_cancellable_new());
  guint watch = 0;
  guint owner_changes = 0;
  guint host_changes = 0;
  bool watcher_known = false;
  std::string watcher;  // its unique name; empty: none
  // The watcher's host names; none: it has no such list, and every name
  // of a host's form counts.
  std::optional<std::set<std::string, std::less<>>> listed;
  // Entries survive the start of a new round, so a host already known is served without waiting
  // for it.
  std::map<std::string, std::string, std::less<>> owners;  // host name -> unique name
  // Number of the current round. A reply that carries an older one must not touch `lookups`, which
  // by then counts for the newer round.
  unsigned generation = 0;
  int lookups = 0;
  std::vector<Held> held;
  std::set<std::string, std::less<>> logged;

  ~State() {
    // The callbacks hold a raw pointer to this state, so the pending calls are cancelled and the
    // subscriptions ended before it goes.
    g_cancellable_cancel(cancel.get());
    if (watch != 0) g_bus_unwatch_name(watch);
    if (owner_changes != 0) g_dbus_connection_signal_unsubscribe(bus.get(), owner_changes);
    if (host_changes != 0) g_dbus_connection_signal_unsubscribe(bus.get(), host_changes);
    // Each caller is still waiting for a reply; returning the error also gives up the invocation,
    // and `act` is dropped without running.
    for (auto& h : held)
      g_dbus_method_invocation_return_dbus_error(h.invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "the tray item is gone");
  }

  bool tracked(std::string_view name) const {
    // An empty list is not the same as no list: with an empty set no name is tracked, while
    // without one a name such as org.kde.StatusNotifierHost-123 is.
    return listed ? listed->contains(name) : host_named(name);
  }

  bool allowed(std::string_view sender) const {
    // `watcher` is empty while there is none, so a caller without a bus name would otherwise match
    // it.
    if (sender.empty()) return false;
    if (sender == watcher) return true;
    for (const auto& [name, owner] : owners)
      if (owner == sender) return true;
    return false;
  }

  // Before the watch first reports, `lookups` is 0 as well, so the count alone would pass for a
  // finished round.
  bool settled() const { return watcher_known && lookups == 0; }

  void refuse(GDBusMethodInvocation* invocation) {
    const char* sender = g_dbus_method_invocation_get_sender(invocation);
    const std::string who = sender != nullptr ? sender : "a peer without a bus name";
    // The size is tested first, so the set stops at 16 names; a 17th caller is refused all the
    // same, but not logged.
    if (logged.size() < kMaxLogged && logged.insert(who).second)
      std::fprintf(stderr, "[tray] refused %s from %s: not the desktop's StatusNotifier host\n",
                   g_dbus_method_invocation_get_method_name(invocation), who.c_str());
    g_dbus_method_invocation_return_dbus_error(
        invocation, kAccessDenied, "the tray item takes calls only from the StatusNotifier host");
  }

  // Decides the held calls once the lookups are over.
  void release() {
    if (!settled()) return;
    // Taken out first, so that nothing act() leads to can change the vector being walked.
    auto waiting = std::exchange(held, {});
    for (auto& h : waiting) {
      const char* sender = g_dbus_method_invocation_get_sender(h.invocation);
      if (allowed(sender != nullptr ? sender : ""))
        h.act();
      else
        refuse(h.invocation);
    }
  }

  void done_lookup() {
    if (--lookups == 0) release();
  }

  void refresh();
  void lookup_owner(const std::string& name);
  void keep_only_tracked() {
    std::erase_if(owners, [this](const auto& entry) { return !tracked(entry.first); });
  }
};

namespace {

using State = HostCallers::State;

// User data of one asynchronous call. The callback takes it into a unique_ptr, which frees it on
// the early returns too.
struct Lookup {
  State* state;
  unsigned generation;
  std::string name;
};

// Takes the reply of a lookup (null: an error, in `error`). False when the
// lookup is cancelled (the state is gone) or stale (a newer round runs).
bool finish(GObject* bus, GAsyncResult* result, const Lookup& lookup, GVariant*& reply,
            GErrorPtr& error) {
  GError* raw = nullptr;
  reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw);
  error.reset(raw);
  // Tested before `lookup.state` is read: after a cancelled call that pointer dangles.
  if (reply == nullptr && cancelled(error.get())) return false;
  if (lookup.generation == lookup.state->generation) return true;
  if (reply != nullptr) g_variant_unref(reply);
  return false;
}

void on_owner(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(data));
  GErrorPtr error;
  GVariant* reply = nullptr;
  // Leaves without done_lookup(): for a stale reply, refresh() or on_no_watcher() has already set
  // the count anew.
  if (!finish(bus, result, *lookup, reply, error)) return;
  State* s = lookup->state;
  if (reply != nullptr) {
    const char* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    if (s->tracked(lookup->name)) s->owners[lookup->name] = owner;
    g_variant_unref(reply);
  } else {
    s->owners.erase(lookup->name);  // no owner now
  }
  s->done_lookup();
}

void on_names(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(data));
  GErrorPtr error;
  GVariant* reply = nullptr;
  if (!finish(bus, result, *lookup, reply, error)) return;
  State* s = lookup->state;
  if (reply != nullptr) {
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const char* name = nullptr;
    // `name` points into the reply, so the reply is released after the loop; lookup_owner() makes
    // its own copy.
    while (g_variant_iter_loop(names, "&s", &name))
      if (host_named(name)) s->lookup_owner(name);
    g_variant_iter_free(names);
    g_variant_unref(reply);
  }
  s->done_lookup();
}

void on_hosts(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(data));
  GErrorPtr error;
  GVariant* reply = nullptr;
  if (!finish(bus, result, *lookup, reply, error)) return;
  State* s = lookup->state;
  GVariant* value = nullptr;
  if (reply != nullptr) {
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
  }
  // An error and a value of another type both take the fallback below.
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
    s->listed.emplace();
    GVariantIter names;
    g_variant_iter_init(&names, value);
    const char* name = nullptr;
    while (g_variant_iter_loop(&names, "&s", &name)) s->listed->insert(name);
    // A host that has left the list loses its access here, before the owners of the others are
    // looked up.
    s->keep_only_tracked();
    // The new lookups are counted before this one is given back. With two hosts the count goes
    // from 1 to 3, then to 2 at done_lookup(), and the two owner replies bring it to 0.
    for (const auto& name : *s->listed) s->lookup_owner(name);
    s->done_lookup();
  } else {
    // No list of hosts: the names hosts take by protocol.
    s->listed.reset();
    s->keep_only_tracked();
    // No done_lookup() on this branch: the count of 1 passes on to ListNames, and on_names gives
    // it back.
    g_dbus_connection_call(s->bus.get(), kBusName, kBusPath, kBusName, "ListNames", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, s->cancel.get(),
                           on_names, new Lookup{s, s->generation, {}});
  }
  if (value != nullptr) g_variant_unref(value);
}

void on_owner_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                      GVariant* params, gpointer data) {
  auto* s = static_cast<State*>(data);
  const char* name = nullptr;
  const char* now = nullptr;
  g_variant_get(params, "(&s&s&s)", &name, nullptr, &now);
  if (!s->tracked(name)) return;
  // The bus reports a name that was given up with an empty new owner.
  if (now[0] == '\0')
    s->owners.erase(name);
  else
    s->owners[name] = now;
}

void on_host_change(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                    GVariant*, gpointer data) {
  // The subscription names no signal, so the watcher's other signals arrive here too and are
  // passed over.
  const std::string_view name = signal;
  if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered")
    static_cast<State*>(data)->refresh();
}

void on_watcher(GDBusConnection*, const char*, const char* owner, gpointer data) {
  auto* s = static_cast<State*>(data);
  s->watcher_known = true;
  s->watcher = owner;
  s->refresh();
}

void on_no_watcher(GDBusConnection*, const char*, gpointer data) {
  auto* s = static_cast<State*>(data);
  s->watcher_known = true;
  s->watcher.clear();
  ++s->generation;  // lookups in flight answer for a watcher that is gone
  s->lookups = 0;
  // An empty list rather than none: no name is tracked until a watcher appears, and release()
  // refuses the calls held so far.
  s->listed.emplace();
  s->owners.clear();
  s->release();
}

}  // namespace

void State::refresh() {
  ++generation;
  // Set, not increased: replies of an earlier round no longer count down.
  lookups = 1;
  // The timeout of -1 is GDBus's default, so a silent watcher ends in an error and the round goes
  // on to the fallback. A reply of another type than "(v)" is an error too.
  g_dbus_connection_call(
      bus.get(), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierHosts"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, cancel.get(), on_hosts, new Lookup{this, generation, {}});
}

void State::lookup_owner(const std::string& name) {
  // Callers must still hold a count of their own here, or an early reply could end the round
  // before its other names are asked for.
  ++lookups;
  g_dbus_connection_call(bus.get(), kBusName, kBusPath, kBusName, "GetNameOwner",
                         g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, cancel.get(), on_owner,
                         new Lookup{this, generation, name});
}

HostCallers::HostCallers(GDBusConnection* bus) : state_(std::make_unique<State>()) {
  State* s = state_.get();
  s->bus = retain(bus);
  // Both subscriptions come before the watch that starts the first round, so a change during the
  // lookups is not missed.
  s->owner_changes = g_dbus_connection_signal_subscribe(bus, kBusName, kBusName, "NameOwnerChanged",
                                                        kBusPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        on_owner_changed, s, nullptr);
  s->host_changes = g_dbus_connection_signal_subscribe(
      bus, kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_host_change, s, nullptr);
  s->watch = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            on_watcher, on_no_watcher, s, nullptr);
}

// Defined here because unique_ptr needs the complete State to delete it.
HostCallers::~HostCallers() = default;

void HostCallers::admit(GDBusMethodInvocation* invocation, std::function<void()> act) {
  State& s = *state_;
  const char* sender = g_dbus_method_invocation_get_sender(invocation);
  // Asked first, so a refresh does not delay a known host. An unknown caller waits only while a
  // round is open and fewer than 16 calls are held; the next one is refused at once.
  if (s.allowed(sender != nullptr ? sender : "")) {
    act();
  } else if (!s.settled() && s.held.size() < kMaxHeld) {
    s.held.push_back({invocation, std::move(act)});
  } else {
    s.refuse(invocation);
  }
}

}  // namespace tavrin::platform::gtk
