#include "platform/portal/portal_bus.h"

#include <string_view>

namespace tavrin::platform::portal {
namespace {

constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

int ms(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// The wait of one request: filled by the Response callback, on the
// request's own main context.
struct Waiter {
  std::string owner;
  bool answered = false;
  bool timed_out = false;
  Response response;
};
using WaiterRef = std::shared_ptr<Waiter>;  // one per subscription, freed by GDBus

void on_response(GDBusConnection*, const char* sender, const char*, const char*, const char*,
                 GVariant* params, gpointer data) {
  auto& w = *static_cast<WaiterRef*>(data);
  if (w->answered || sender == nullptr || w->owner != sender) return;
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  uint32_t code = 2;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &code, &results);
  w->response.code = code;
  w->response.results.reset(results);
  w->answered = true;
}

void on_released(gpointer data) { delete static_cast<WaiterRef*>(data); }

}  // namespace

PortalBus::PortalBus(GDBusConnection* connection, std::string owner)
    : connection_(connection), owner_(std::move(owner)) {
  // ":1.42" -> "1_42", as the portal names its request objects.
  const char* unique = g_dbus_connection_get_unique_name(connection_);
  for (const char* c = unique != nullptr ? unique : ""; *c != '\0'; ++c) {
    if (*c == ':') continue;
    sender_path_ += *c == '.' ? '_' : *c;
  }
}

PortalBus::~PortalBus() { g_object_unref(connection_); }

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
  if (started != nullptr) g_variant_unref(started);
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, ms(timeout), nullptr, &error);
  if (reply == nullptr) {
    g_object_unref(connection);
    return Err("no desktop portal on the session bus: " + take_error(error));
  }
  const char* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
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
  return std::shared_ptr<PortalBus>(new PortalBus(connection, std::move(name)));
}

Result<uint32_t> PortalBus::version(const char* interface) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, owner_.c_str(), kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  if (reply == nullptr) return Err(std::string(interface) + ": " + take_error(error));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  uint32_t version = 0;
  const bool ok = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32);
  if (ok) version = g_variant_get_uint32(value);
  g_variant_unref(value);
  if (!ok || version == 0) return Err(std::string(interface) + ": no version");
  return version;
}

std::string PortalBus::next_token() { return "tavrin_" + std::to_string(++tokens_); }

Result<Response> PortalBus::request(
    const char* interface, const char* method,
    const std::function<GVariant*(const std::string& token)>& make_params,
    std::chrono::milliseconds timeout) {
  const std::string token = next_token();
  std::string path = std::string(kPortalPath) + "/request/" + sender_path_ + "/" + token;

  auto shared = std::make_shared<Waiter>();
  Waiter& waiter = *shared;
  waiter.owner = owner_;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  auto subscribe_at = [&](const std::string& at) {
    return g_dbus_connection_signal_subscribe(
        connection_, owner_.c_str(), kRequestInterface, "Response", at.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, new WaiterRef(shared), on_released);
  };
  // Subscribed before the call, so an answer that comes at once is not missed.
  guint subscription = subscribe_at(path);

  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, owner_.c_str(), kPortalPath, interface, method, make_params(token),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, ms(timeout), nullptr, &error);
  std::string failure;
  if (reply == nullptr) {
    failure = take_error(error);
  } else {
    const char* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    // Older portals choose the path themselves.
    if (path != handle) {
      g_dbus_connection_signal_unsubscribe(connection_, subscription);
      path = handle;
      subscription = subscribe_at(path);
    }
    g_variant_unref(reply);
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          static_cast<Waiter*>(data)->timed_out = true;
          return G_SOURCE_REMOVE;
        },
        shared.get(), nullptr);
    g_source_attach(timer, context);
    while (!waiter.answered && !waiter.timed_out) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    if (!waiter.answered) failure = "the desktop portal did not answer";
  }
  g_dbus_connection_signal_unsubscribe(connection_, subscription);
  // Callbacks already queued here run (and are ignored) before the context goes.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (!failure.empty()) return Err(std::string(method) + ": " + failure);
  return std::move(waiter.response);
}

Status PortalBus::call(const std::string& path, const char* interface, const char* method,
                       GVariant* params) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, owner_.c_str(), path.empty() ? kPortalPath : path.c_str(), interface, method,
      params, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  if (reply == nullptr) return Err(std::string(method) + ": " + take_error(error));
  g_variant_unref(reply);
  return {};
}

guint PortalBus::subscribe(const char* interface, const char* member, GDBusSignalCallback callback,
                           gpointer user_data, const char* path) {
  return g_dbus_connection_signal_subscribe(connection_, owner_.c_str(), interface, member, path,
                                            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, callback, user_data,
                                            nullptr);
}

void PortalBus::unsubscribe(guint id) {
  if (id != 0) g_dbus_connection_signal_unsubscribe(connection_, id);
}

std::string vardict_string(GVariant* dict, const char* key) {
  if (dict == nullptr) return {};
  GVariant* value = g_variant_lookup_value(dict, key, nullptr);
  if (value == nullptr) return {};
  std::string out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return out;
}

std::string vardict_object_path(GVariant* dict, const char* key) {
  std::string path = vardict_string(dict, key);
  if (!g_variant_is_object_path(path.c_str())) return {};
  return path;
}

}  // namespace tavrin::platform::portal
