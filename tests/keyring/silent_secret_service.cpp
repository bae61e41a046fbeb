// A Secret Service that owns org.freedesktop.secrets on the session bus and
// never answers: every method call sent to it is dropped unread. Prints
// "ready" once it owns the name; runs until SIGTERM or SIGINT.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>

namespace {

GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "silent secret service: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  g_dbus_connection_add_filter(bus, drop_calls, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const guint owner = g_bus_own_name_on_connection(
      bus, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer loop) {
        std::fprintf(stderr, "silent secret service: the name is taken\n");
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
      },
      loop, nullptr);
  g_unix_signal_add(SIGTERM, quit, loop);
  g_unix_signal_add(SIGINT, quit, loop);
  g_main_loop_run(loop);
  g_bus_unown_name(owner);
  g_main_loop_unref(loop);
  g_object_unref(bus);
  return 0;
}
