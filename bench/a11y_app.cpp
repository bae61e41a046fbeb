// An accessible application for the start benchmark: one window with a grid
// of labelled text entries (no scrolled viewport: every entry stays showing),
// the one focused that a search in child order reaches last. Usage:
//   tavrin_bench_a11y_app TITLE ENTRIES
// Prints "READY {xid} {pid}" once mapped, "ACTIVE" whenever the window has
// become active with its entry focused, "TEXT:{content}" after every change
// of the focused entry. Reads commands from standard input, one a line:
//   PRESS {keysym} [{hold ms}]  presses the key through XTest and prints
//                   "PRESSED {wall clock ms}" (the time the press was sent);
//                   releases it after the hold (default: at once)
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

GtkWidget* g_focused = nullptr;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

double wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Presses the key now and releases it `hold_ms` later.
void press(const std::string& keysym_name, int hold_ms) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const KeySym keysym = XStringToKeysym(keysym_name.c_str());
  const KeyCode code = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
  if (code == 0) return say("PRESS FAILED unknown key " + keysym_name);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XSync(display, False);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%.3f", wall_ms());
  auto release = [](gpointer data) -> gboolean {
    Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XTestFakeKeyEvent(d, static_cast<KeyCode>(GPOINTER_TO_UINT(data)), False, CurrentTime);
    XSync(d, False);
    return G_SOURCE_REMOVE;
  };
  if (hold_ms <= 0)
    release(GUINT_TO_POINTER(code));
  else
    g_timeout_add(static_cast<guint>(hold_ms), release, GUINT_TO_POINTER(code));
  say(std::string("PRESSED ") + stamp);
}

void on_changed(GtkEditable* editable, gpointer) {
  say(std::string("TEXT:") + gtk_entry_get_text(GTK_ENTRY(editable)));
}

void on_active(GObject* window, GParamSpec*, gpointer) {
  if (gtk_window_is_active(GTK_WINDOW(window)) && gtk_widget_has_focus(g_focused)) say("ACTIVE");
}

void on_mapped(GtkWidget* window, GdkEvent*, gpointer) {
  say("READY " + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(window))) + " " +
      std::to_string(getpid()));
}

gboolean on_command(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  std::string command(line, length);
  g_free(line);
  while (!command.empty() && command.back() == '\n') command.pop_back();
  char keysym[64];
  int hold_ms = 0;
  if (std::sscanf(command.c_str(), "PRESS %63s %d", keysym, &hold_ms) >= 1) press(keysym, hold_ms);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_object_set(gtk_settings_get_default(), "gtk-entry-select-on-focus", FALSE, nullptr);
  const int entries = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argc > 1 ? argv[1] : "a11y app");
  GtkWidget* grid = gtk_grid_new();
  constexpr int kColumns = 8;
  for (int i = 0; i < entries; ++i) {
    GtkWidget* label = gtk_label_new(("Field " + std::to_string(i + 1)).c_str());
    gtk_grid_attach(GTK_GRID(grid), label, 2 * (i % kColumns), i / kColumns, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), gtk_entry_new(), 2 * (i % kColumns) + 1, i / kColumns, 1, 1);
  }
  // The entry a search in child order reaches last.
  GList* children = gtk_container_get_children(GTK_CONTAINER(grid));
  for (GList* c = children; c != nullptr; c = c->next)
    if (GTK_IS_ENTRY(c->data)) g_focused = GTK_WIDGET(c->data);
  g_list_free(children);
  gtk_container_add(GTK_CONTAINER(window), grid);
  g_signal_connect(g_focused, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_command, nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(g_focused);
  gtk_main();
  g_io_channel_unref(input);
  return 0;
}
