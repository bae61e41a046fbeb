// A StatusNotifierWatcher and host for the tests, on the session bus.
//
// Owns org.kde.StatusNotifierWatcher and writes one JSON line to standard
// output per event: {"event":"ready"} once the name is owned,
// {"event":"registered","service":...,"sender":...} per item registered.
// Reads one command per line on standard input and answers each with one
// line {"reply":COMMAND,"ok":...} or {"reply":COMMAND,"error":TEXT}, acting
// on the last item registered:
//   props      the item's properties (byte arrays in hexadecimal)
//   activate   Activate(0, 0)
//   secondary  SecondaryActivate(0, 0)
//   context X Y  ContextMenu(X, Y)
//   menu       the menu's top-level entries from GetLayout: [{id, props}]
//   click ID   the menu's Event(ID, "clicked")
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

constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

struct Item {
  std::string bus_name;
  std::string path;
  std::string service;  // as registered
};

struct Host {
  GDBusConnection* bus = nullptr;
  std::vector<Item> items;
  std::string input;
};

void emit(const json& line) {
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
}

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
    const bool dict = g_variant_type_is_subtype_of(g_variant_get_type(v), G_VARIANT_TYPE("a{s*}"));
    json out = dict ? json::object() : json::array();
    for (gsize i = 0; i < g_variant_n_children(v); ++i) {
      GVariant* child = g_variant_get_child_value(v, i);
      if (dict) {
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
  return g_variant_print(v, TRUE);
}

void on_watcher_call(GDBusConnection* bus, const char* sender, const char*, const char*,
                     const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                     gpointer data) {
  auto* host = static_cast<Host*>(data);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    Item item{service, "/StatusNotifierItem", service};
    if (service[0] == '/') item = {sender, service, service};
    host->items.push_back(item);
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service), nullptr);
    emit({{"event", "registered"}, {"service", service}, {"sender", sender}});
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_watcher_property(GDBusConnection*, const char*, const char*, const char*,
                              const char* property, GError**, gpointer data) {
  auto* host = static_cast<Host*>(data);
  const std::string_view p = property;
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& i : host->items) g_variant_builder_add(&b, "s", i.service.c_str());
  return g_variant_builder_end(&b);
}

// Calls the last item registered; answers the reply or the error.
json call(Host& host, const char* interface, const char* method, GVariant* params,
          bool on_menu = false) {
  if (host.items.empty()) {
    if (params != nullptr) g_variant_unref(g_variant_ref_sink(params));
    return {{"error", "no item registered"}};
  }
  const Item& item = host.items.back();
  std::string path = item.path;
  if (on_menu) {
    json props = call(host, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (!props.contains("ok")) {
      if (params != nullptr) g_variant_unref(g_variant_ref_sink(params));
      return props;
    }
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
  json out = {{"ok", to_json(reply)}};
  g_variant_unref(reply);
  return out;
}

json run(Host& host, const std::string& line) {
  const std::string command = line.substr(0, line.find(' '));
  json out;
  if (command == "props") {
    out = call(host, "org.freedesktop.DBus.Properties", "GetAll",
               g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    if (out.contains("ok")) out["ok"] = out["ok"][0];
  } else if (command == "activate" || command == "secondary" || command == "context") {
    const char* method = command == "activate"    ? "Activate"
                         : command == "secondary" ? "SecondaryActivate"
                                                  : "ContextMenu";
    int x = 0;
    int y = 0;
    std::sscanf(line.c_str(), "%*s %d %d", &x, &y);
    out = call(host, "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", x, y));
    if (out.contains("ok")) out["ok"] = true;
  } else if (command == "menu") {
    const char* none[] = {nullptr};
    out = call(host, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none),
               true);
    if (out.contains("ok")) {
      // (revision, (id, props, [children as (id, props, [...])]))
      json entries = json::array();
      for (const auto& child : out["ok"][1][2])
        entries.push_back({{"id", child[0]}, {"props", child[1]}});
      out["ok"] = entries;
    }
  } else if (command == "click") {
    const int id = std::stoi(line.substr(line.find(' ') + 1));
    out = call(host, "com.canonical.dbusmenu", "Event",
               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), true);
    if (out.contains("ok")) out["ok"] = true;
  } else {
    out = {{"error", "unknown command"}};
  }
  out["reply"] = command;
  return out;
}

gboolean on_input(gint fd, GIOCondition, gpointer data) {
  auto* host = static_cast<Host*>(data);
  char buf[512];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) {
    std::exit(0);
  }
  host->input.append(buf, static_cast<size_t>(n));
  for (size_t nl; (nl = host->input.find('\n')) != std::string::npos;) {
    const std::string line = host->input.substr(0, nl);
    host->input.erase(0, nl + 1);
    if (!line.empty()) emit(run(*host, line));
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  Host host;
  GError* error = nullptr;
  host.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (host.bus == nullptr) {
    std::fprintf(stderr, "sni_host: no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_watcher_call, on_watcher_property, nullptr, {}};
  if (g_dbus_connection_register_object(host.bus, "/StatusNotifierWatcher", node->interfaces[0],
                                        &vtable, &host, nullptr, &error) == 0) {
    std::fprintf(stderr, "sni_host: %s\n", error->message);
    return 1;
  }
  g_bus_own_name_on_connection(
      host.bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const char*, gpointer) {
        emit({{"event", "ready"}});
      },
      [](GDBusConnection*, const char*, gpointer) {
        std::fprintf(stderr, "sni_host: the watcher's name is taken\n");
        std::exit(1);
      },
      nullptr, nullptr);
  g_unix_fd_add(0, G_IO_IN, on_input, &host);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
