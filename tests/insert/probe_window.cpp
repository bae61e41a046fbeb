// A window with one text entry for the display tests. Usage:
//   tavrin_insert_probe TITLE [--wm-class=INSTANCE,CLASS] [--terminal] [--key-log]
// --wm-class sets the window's WM_CLASS. --terminal makes the entry paste as a
// terminal emulator does: Ctrl+Shift+V pastes the clipboard, Ctrl+V does
// nothing (a terminal hands it to its program as a control character).
// --key-log also prints "DOWN:{modifiers+key}" and "UP:{modifiers+key}" for
// every key pressed and released, modifiers included, with the modifiers
// held before the event (such as "UP:ctrl+Control_L").
// Prints "READY {xid} {pid}" once mapped (xid 0 on a Wayland display), "ACTIVE" whenever the window
// has become active with the entry focused, "INACTIVE" whenever it has stopped being active,
// "KEY:{modifiers+key}" for every key other than a modifier pressed in the window (such as
// "KEY:ctrl+shift+v") and "TEXT:{content}" after every change of the entry. Reads commands from
// standard input, one a line:
//   SET {text}           replace the content
//   SELECT {start} {end} select a range of characters (start = end: caret)
//   DESTROY              destroy the entry, leaving the window without a focus;
//                        prints "DESTROYED"
//   NEW                  a new entry in its place, focused; prints "NEW"
//   PRESS {keysym}       presses and releases the key through XTest, as a
//                        user would (X11 only); prints "PRESSED"
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

GtkWidget* g_window = nullptr;
GtkWidget* g_entry = nullptr;
bool g_terminal = false;
bool g_key_log = false;
bool g_said_active = false;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void on_changed(GtkEditable* editable, gpointer) {
  say(std::string("TEXT:") + gtk_entry_get_text(GTK_ENTRY(editable)));
}

// Says ACTIVE once the window is active with the entry focused; the two
// come in either order (on Wayland the keyboard focus follows activation).
void report_active() {
  if (!g_said_active && gtk_window_is_active(GTK_WINDOW(g_window)) && g_entry != nullptr &&
      gtk_widget_has_focus(g_entry)) {
    g_said_active = true;
    say("ACTIVE");
  }
}

void on_active(GObject* window, GParamSpec*, gpointer) {
  if (!gtk_window_is_active(GTK_WINDOW(window))) {
    g_said_active = false;
    say("INACTIVE");
  } else {
    report_active();
  }
}

gboolean on_entry_focus_in(GtkWidget*, GdkEvent*, gpointer) {
  report_active();
  return FALSE;
}

void on_clipboard_text(GtkClipboard*, const gchar* text, gpointer) {
  if (text == nullptr || g_entry == nullptr) return;
  int at = gtk_editable_get_position(GTK_EDITABLE(g_entry));
  gtk_editable_insert_text(GTK_EDITABLE(g_entry), text, -1, &at);
  gtk_editable_set_position(GTK_EDITABLE(g_entry), at);
}

// The key of `event` with the modifiers held before it, as "ctrl+shift+v".
std::string key_name(const GdkEventKey* event) {
  std::string name;
  if ((event->state & GDK_CONTROL_MASK) != 0) name += "ctrl+";
  if ((event->state & GDK_SHIFT_MASK) != 0) name += "shift+";
  if ((event->state & GDK_MOD1_MASK) != 0) name += "alt+";
  const char* key = gdk_keyval_name(gdk_keyval_to_lower(event->keyval));
  return name + (key != nullptr ? key : "?");
}

gboolean on_key_release(GtkWidget*, GdkEventKey* event, gpointer) {
  if (g_key_log) say("UP:" + key_name(event));
  return FALSE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  const guint key = gdk_keyval_to_lower(event->keyval);
  const bool ctrl = (event->state & GDK_CONTROL_MASK) != 0;
  const bool shift = (event->state & GDK_SHIFT_MASK) != 0;
  if (g_key_log) say("DOWN:" + key_name(event));
  if (!event->is_modifier) say("KEY:" + key_name(event));
  if (!g_terminal || !ctrl || key != GDK_KEY_v) return FALSE;
  if (shift)
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_clipboard_text,
                               nullptr);
  return TRUE;  // a terminal's own paste, or a control character for its program
}

void add_entry() {
  g_entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(g_window), g_entry);
  g_signal_connect(g_entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect_after(g_entry, "focus-in-event", G_CALLBACK(on_entry_focus_in), nullptr);
}

void on_mapped(GtkWidget* window, GdkEvent*, gpointer) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  const unsigned long xid = GDK_IS_X11_WINDOW(gdk_window) ? GDK_WINDOW_XID(gdk_window) : 0;
  say("READY " + std::to_string(xid) + " " + std::to_string(getpid()));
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
  if (command.rfind("SET ", 0) == 0 && g_entry != nullptr) {
    gtk_entry_set_text(GTK_ENTRY(g_entry), command.substr(4).c_str());
  } else if (command.rfind("SELECT ", 0) == 0 && g_entry != nullptr) {
    int start = 0, end = 0;
    if (std::sscanf(command.c_str() + 7, "%d %d", &start, &end) == 2)
      gtk_editable_select_region(GTK_EDITABLE(g_entry), start, end);
    say("SELECTED");
  } else if (command == "DESTROY" && g_entry != nullptr) {
    gtk_widget_destroy(g_entry);
    g_entry = nullptr;
    say("DESTROYED");
  } else if (command.rfind("PRESS ", 0) == 0 && GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    const KeyCode code = XKeysymToKeycode(x, XStringToKeysym(command.substr(6).c_str()));
    if (code != 0) {
      XTestFakeKeyEvent(x, code, True, CurrentTime);
      XTestFakeKeyEvent(x, code, False, CurrentTime);
      XFlush(x);
    }
    say(code != 0 ? "PRESSED" : "NO KEY");
  } else if (command == "NEW" && g_entry == nullptr) {
    add_entry();
    gtk_widget_show(g_entry);
    gtk_widget_grab_focus(g_entry);
    say("NEW");
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string instance, window_class;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--wm-class=", 0) == 0 && arg.find(',') != std::string::npos) {
      instance = arg.substr(11, arg.find(',') - 11);
      window_class = arg.substr(arg.find(',') + 1);
    } else if (arg == "--terminal") {
      g_terminal = true;
    } else if (arg == "--key-log") {
      g_key_log = true;
    }
  }
  // The instance name of WM_CLASS is the program's name.
  if (!instance.empty()) g_set_prgname(instance.c_str());
  gtk_init(&argc, &argv);
  if (!window_class.empty()) gdk_set_program_class(window_class.c_str());
  g_object_set(gtk_settings_get_default(), "gtk-entry-select-on-focus", FALSE, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_window = window;
  gtk_window_set_title(GTK_WINDOW(window), argc > 1 ? argv[1] : "probe");
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "key-release-event", G_CALLBACK(on_key_release), nullptr);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 80);
  add_entry();
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_command, nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(g_entry);
  gtk_main();
  g_io_channel_unref(input);
  return 0;
}
