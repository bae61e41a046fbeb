// A StatusNotifierWatcher and host for the tests, on the session bus.
//
// Owns org.kde.StatusNotifierWatcher and writes one JSON line to standard
// output per event: {"event":"ready"} once the name is owned,
// {"event":"registered","service":...,"sender":...} per item registered.
// It takes hosts' registrations too and lists them in
// RegisteredStatusNotifierHosts.
// With --host NAME it is instead a host beside that watcher: it owns NAME and
// registers it with the watcher; with --peer it is only a peer on the bus,
// with no name of its own. Either is ready once it is so, and acts on the
// last item the watcher lists.
// Reads one command per line on standard input and answers each with one
// line {"reply":COMMAND,"ok":...} or {"reply":COMMAND,"error":TEXT}, acting
// on the last item registered:
//   props      the item's properties (byte arrays in hexadecimal)
//   activate   Activate(0, 0)
//   secondary  SecondaryActivate(0, 0)
//   context X Y  ContextMenu(X, Y)
//   menu       the menu's top-level entries from GetLayout: [{id, props}]
//   click ID   the menu's Event(ID, "clicked")
//   burst N [scroll]  N calls of Activate(0, 0), or of Scroll(1, "vertical"),
//              at once: {"calls":N,"errors":E}
// Ends when standard input closes.
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// GDBus refuses calls and property reads that this description does not declare, so the handlers
// below need no branch for unknown names. The properties are read-only, which is why the vtable in
// main has no setter.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="RegisteredStatusNotifierHosts" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)xml";

// Calls go to `bus_name` and `path`; `service` is kept apart because the watcher's property must
// list the very string that was registered.
struct Item {
  std::string bus_name;
  std::string path;
  std::string service;  // as registered
};

struct Host {
  GDBusConnection* bus = nullptr;
  bool watcher = true;  // else a host or peer beside the watcher
  // As the watcher, this grows by one with each registration; beside a watcher, find_item replaces
  // it before each command. Commands act on the last element.
  std::vector<Item> items;
  std::vector<std::string> hosts;  // registered, as registered
  // Bytes read from standard input that do not yet end in a newline.
  std::string input;
};

void emit(const json& line) {
  // dump() without an indent escapes newlines inside strings, so each event stays on one line.
  std::printf("%s\n", line.dump().c_str());
  // Standard output to a pipe is buffered in full, so without the flush a waiting reader would not
  // get the line.
  std::fflush(stdout);
}

// Turns a reply into JSON by recursion: variants are unwrapped, string-keyed dictionaries become
// objects, and other containers, tuples among them, become arrays. A reply is itself a tuple, so
// its first value is found at [0] and an empty reply is []. The more exact types must be tested
// before the container branch, as variants and byte arrays are containers too.
json to_json(GVariant* v) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    json j = to_json(inner);
    g_variant_unref(inner);
    return j;
  }
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    return g_variant_get_string(v, nullptr);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return g_variant_get_boolean(v) != FALSE;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
  // Bytes 0 and 255 give "00ff". An empty array gives an empty string, since `n` is then 0.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BYTESTRING)) {  // as hexadecimal
    gsize n = 0;
    const auto* bytes = static_cast<const guint8*>(g_variant_get_fixed_array(v, &n, 1));
    std::string hex;
    for (gsize i = 0; i < n; ++i) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
      hex += pair;
    }
    return hex;
  }
  if (g_variant_is_container(v)) {
    // "a{s*}" matches string keys with values of any type. A dictionary with other keys falls to
    // the array form, with each entry as a [key, value] pair.
    const bool dict = g_variant_type_is_subtype_of(g_variant_get_type(v), G_VARIANT_TYPE("a{s*}"));
    json out = dict ? json::object() : json::array();
    for (gsize i = 0; i < g_variant_n_children(v); ++i) {
      GVariant* child = g_variant_get_child_value(v, i);
      if (dict) {
        // Each child of a dictionary is an entry whose child 0 is the key and child 1 the value;
        // both come as new references and must be released.
        GVariant* key = g_variant_get_child_value(child, 0);
        GVariant* value = g_variant_get_child_value(child, 1);
        out[g_variant_get_string(key, nullptr)] = to_json(value);
        g_variant_unref(key);
        g_variant_unref(value);
      } else {
        out.push_back(to_json(child));
      }
      g_variant_unref(child);
    }
    return out;
  }
  // Types without a branch above, such as doubles and 64-bit integers, come out as GVariant text
  // with type annotations.
  return g_variant_print(v, TRUE);
}

// Called when a watched host's name loses its owner, and also when the name has no owner as the
// watch starts. It removes every entry equal to the name, so a host that registered twice leaves
// no trace.
void on_host_vanished(GDBusConnection* bus, const char* name, gpointer data) {
  auto* host = static_cast<Host*>(data);
  std::erase(host->hosts, name);
  g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                "org.kde.StatusNotifierWatcher", "StatusNotifierHostUnregistered",
                                nullptr, nullptr);
}

void on_watcher_call(GDBusConnection* bus, const char* sender, const char*, const char*,
                     const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                     gpointer data) {
  auto* host = static_cast<Host*>(data);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // By default the string is taken as a bus name, with the item at the usual path.
    Item item{service, "/StatusNotifierItem", service};
    // An item may register an object path instead; the caller's unique name then says where it
    // lives. From ":1.7", "/a/item" gives the bus name ":1.7" and the path "/a/item", while
    // `service` keeps the string as sent.
    if (service[0] == '/') item = {sender, service, service};
    // A repeated registration is not refused but appended again, and so becomes the last item.
    host->items.push_back(item);
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service), nullptr);
    emit({{"event", "registered"}, {"service", service}, {"sender", sender}});
  } else if (std::string_view(method) == "RegisterStatusNotifierHost") {
    const char* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    host->hosts.push_back(service);
    // The watch is never removed and lasts as long as the process. `host` lives in main, which
    // stays in its loop, so the pointer holds for that long.
    g_bus_watch_name_on_connection(bus, service, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                   on_host_vanished, host, nullptr);
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierHostRegistered",
                                  nullptr, nullptr);
  }
  // Both methods return nothing, so one empty reply serves for either.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Returns a new floating variant, which GDBus takes over.
GVariant* on_watcher_property(GDBusConnection*, const char*, const char*, const char*,
                              const char* property, GError**, gpointer data) {
  auto* host = static_cast<Host*>(data);
  const std::string_view p = property;
  // True even with an empty `hosts`, since this program acts as a host itself.
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  if (p == "RegisteredStatusNotifierHosts") {
    for (const auto& h : host->hosts) g_variant_builder_add(&b, "s", h.c_str());
  } else {
    // The property left over is RegisteredStatusNotifierItems. It lists the items in the order of
    // registration, and find_item relies on that to pick the last.
    for (const auto& i : host->items) g_variant_builder_add(&b, "s", i.service.c_str());
  }
  return g_variant_builder_end(&b);
}

// Beside the watcher: the last item it lists.
bool find_item(Host& host) {
  GVariant* reply = g_dbus_connection_call_sync(
      host.bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  // Without an answer the list from an earlier call stays as it was; it is cleared only once a new
  // one has come.
  if (reply == nullptr) return false;
  GVariant* list = nullptr;
  g_variant_get(reply, "(v)", &list);
  host.items.clear();
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    const char* service = nullptr;
    g_variant_get_child(list, i, "&s", &service);
    // The strings are copied here, as `service` points into `list`, which is released below.
    host.items.push_back({service, "/StatusNotifierItem", service});
  }
  g_variant_unref(list);
  g_variant_unref(reply);
  return true;
}

// Calls the last item registered; answers the reply or the error.
json call(Host& host, const char* interface, const char* method, GVariant* params,
          bool on_menu = false) {
  // The watcher may have taken new items since the last command, so the list is fetched anew each
  // time.
  if (!host.watcher) find_item(host);
  if (host.items.empty()) {
    // A call would have consumed the floating `params`. With no call made, it is sunk and released
    // here, or it would leak.
    if (params != nullptr) g_variant_unref(g_variant_ref_sink(params));
    return {{"error", "no item registered"}};
  }
  const Item& item = host.items.back();
  std::string path = item.path;
  // The menu's path is not fixed: the item names it in its Menu property. This calls the function
  // once more with on_menu left false, so the recursion goes one level deep.
  if (on_menu) {
    json props = call(host, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    // The error of the property read becomes the answer to the whole command.
    if (!props.contains("ok")) {
      if (params != nullptr) g_variant_unref(g_variant_ref_sink(params));
      return props;
    }
    // Get replies with a tuple of one variant, which to_json makes an array of one, so a menu at
    // "/MenuBar" arrives as ["/MenuBar"].
    path = props["ok"][0].get<std::string>();
  }
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(host.bus, item.bus_name.c_str(), path.c_str(), interface, method,
                                  params, nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
  if (reply == nullptr) {
    json out = {{"error", error->message}};
    g_error_free(error);
    return out;
  }
  // Success is marked by the key "ok" being there, not by its value, as a method that returns
  // nothing gives an empty array.
  json out = {{"ok", to_json(reply)}};
  g_variant_unref(reply);
  return out;
}

// `n` calls of Activate (or Scroll), all sent before the first reply is read.
json burst(Host& host, int n, bool scroll) {
  if (!host.watcher) find_item(host);
  if (host.items.empty()) return {{"error", "no item registered"}};
  const Item& item = host.items.back();
  // Lives on this function's stack while the callbacks hold its address, so the function must not
  // return before `left` reaches 0. Each call finishes once, with a reply, an error or its
  // timeout, so the count does get there.
  struct Count {
    int left;
    int errors = 0;
  } count{n};
  // The loop only queues the calls; no callback can run until the main context is iterated below.
  // With `n` at 0 nothing is sent and the wait ends at once.
  for (int i = 0; i < n; ++i)
    g_dbus_connection_call(
        host.bus, item.bus_name.c_str(), item.path.c_str(), "org.kde.StatusNotifierItem",
        scroll ? "Scroll" : "Activate",
        scroll ? g_variant_new("(is)", 1, "vertical") : g_variant_new("(ii)", 0, 0), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 120000, nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer data) {
          auto* c = static_cast<Count*>(data);
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
          if (reply != nullptr) g_variant_unref(reply);
          if (error != nullptr) {
            // A failed call counts as an error and still lowers `left`; otherwise the wait would
            // not end.
            ++c->errors;
            g_error_free(error);
          }
          --c->left;
        },
        &count);
  while (count.left > 0) g_main_context_iteration(nullptr, TRUE);
  return {{"ok", {{"calls", n}, {"errors", count.errors}}}};
}

json run(Host& host, const std::string& line) {
  // The first word; without a space find gives npos, and substr then takes the whole line.
  const std::string command = line.substr(0, line.find(' '));
  json out;
  if (command == "props") {
    out = call(host, "org.freedesktop.DBus.Properties", "GetAll",
               g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    // GetAll replies with a tuple holding one dictionary; this drops the tuple, so that "ok" is
    // the object of properties itself.
    if (out.contains("ok")) out["ok"] = out["ok"][0];
  } else if (command == "activate" || command == "secondary" || command == "context") {
    const char* method = command == "activate"    ? "Activate"
                         : command == "secondary" ? "SecondaryActivate"
                                                  : "ContextMenu";
    int x = 0;
    int y = 0;
    // "%*s" skips the command word. "context 700 400" gives x = 700 and y = 400, while "activate"
    // has no numbers and leaves both at 0.
    std::sscanf(line.c_str(), "%*s %d %d", &x, &y);
    out = call(host, "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", x, y));
    // The empty array of a method without a result becomes a plain true.
    if (out.contains("ok")) out["ok"] = true;
  } else if (command == "menu") {
    // An empty list of names asks for all properties. In the call below, 0 is the menu's root and
    // -1 sets no limit to the depth.
    const char* none[] = {nullptr};
    out = call(host, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none),
               true);
    if (out.contains("ok")) {
      // (revision, (id, props, [children as (id, props, [...])]))
      json entries = json::array();
      // "ok" is [revision, root], so [1] is the root and [1][2] its children. Each child was a
      // variant that to_json has unwrapped, so child[0] is the id and child[1] the properties.
      // Deeper levels are left out.
      for (const auto& child : out["ok"][1][2])
        entries.push_back({{"id", child[0]}, {"props", child[1]}});
      out["ok"] = entries;
    }
  } else if (command == "click") {
    const int id = std::stoi(line.substr(line.find(' ') + 1));
    out = call(host, "com.canonical.dbusmenu", "Event",
               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), true);
    if (out.contains("ok")) out["ok"] = true;
  } else if (command == "burst") {
    // In "burst 50 scroll" std::stoi reads 50 and stops at the space, and the ending selects
    // Scroll; "burst 50" calls Activate.
    out = burst(host, std::stoi(line.substr(line.find(' ') + 1)), line.ends_with(" scroll"));
  } else {
    out = {{"error", "unknown command"}};
  }
  // Set after the branches, so that errors and unknown commands name their command too.
  out["reply"] = command;
  return out;
}

// A read may end inside a command or bring several, so bytes gather in `input` and only whole
// lines run. After "props\nmen" the command props is run and "men" waits for the rest. GLib does
// not dispatch a source again inside its own callback, so a burst that runs the main context
// cannot start the next command.
gboolean on_input(gint fd, GIOCondition, gpointer data) {
  auto* host = static_cast<Host*>(data);
  char buf[512];
  const ssize_t n = read(fd, buf, sizeof buf);
  // End of input gives 0 and a failed read -1; both end the process here, as nothing quits the
  // main loop.
  if (n <= 0) {
    std::exit(0);
  }
  host->input.append(buf, static_cast<size_t>(n));
  for (size_t nl; (nl = host->input.find('\n')) != std::string::npos;) {
    const std::string line = host->input.substr(0, nl);
    host->input.erase(0, nl + 1);
    if (!line.empty()) emit(run(*host, line));
  }
  // Keeps the source installed; G_SOURCE_REMOVE would make this the last read.
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  Host host;
  std::string host_name;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Needs a value after it: a "--host" at the end of the line falls through to the usage text
    // and status 2.
    if (arg == "--host" && i + 1 < argc) {
      host.watcher = false;
      host_name = argv[++i];
    } else if (arg == "--peer") {
      host.watcher = false;
    } else {
      std::fprintf(stderr, "usage: sni_host [--host NAME | --peer]\n");
      return 2;
    }
  }
  GError* error = nullptr;
  // The shared session connection ends the process by default when the bus closes it, so the
  // program does not outlive the test's bus.
  host.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (host.bus == nullptr) {
    std::fprintf(stderr, "sni_host: no session bus: %s\n", error->message);
    return 1;
  }
  // Input is only dispatched once the main loop runs, so with --host or --peer the "ready" line is
  // always written before a command is answered.
  g_unix_fd_add(0, G_IO_IN, on_input, &host);
  if (!host.watcher) {
    if (!host_name.empty()) {
      GVariant* r = g_dbus_connection_call_sync(
          host.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", host_name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
      // Registration is tried only after the name request was answered. If either call fails, `r`
      // is null and `error` holds that call's message, so one check below serves both.
      if (r != nullptr) {
        g_variant_unref(r);
        r = g_dbus_connection_call_sync(host.bus, "org.kde.StatusNotifierWatcher",
                                        "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                        "RegisterStatusNotifierHost",
                                        g_variant_new("(s)", host_name.c_str()), nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
      }
      if (r == nullptr) {
        std::fprintf(stderr, "sni_host: %s\n", error->message);
        return 1;
      }
      g_variant_unref(r);
    }
    emit({{"event", "ready"}, {"name", g_dbus_connection_get_unique_name(host.bus)}});
  } else {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_watcher_call, on_watcher_property, nullptr, {}};
    // The object is exported before the name is requested, so an item that calls as soon as the
    // name appears finds it there.
    if (g_dbus_connection_register_object(host.bus, "/StatusNotifierWatcher", node->interfaces[0],
                                          &vtable, &host, nullptr, &error) == 0) {
      std::fprintf(stderr, "sni_host: %s\n", error->message);
      return 1;
    }
    // Owning the name is asynchronous: "ready" is written from the first callback, when the bus
    // has granted it, and not when this call returns.
    g_bus_own_name_on_connection(
        host.bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection* bus, const char*, gpointer) {
          emit({{"event", "ready"}, {"name", g_dbus_connection_get_unique_name(bus)}});
        },
        [](GDBusConnection*, const char*, gpointer) {
          // Runs when the name already has an owner, since DO_NOT_QUEUE does not wait for it, and
          // also if the name is lost later.
          std::fprintf(stderr, "sni_host: the watcher's name is taken\n");
          std::exit(1);
        },
        nullptr, nullptr);
  }
  // Nothing quits this loop; the process leaves through std::exit in on_input or in the callback
  // above.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
