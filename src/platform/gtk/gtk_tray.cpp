#include "platform/gtk/gtk_tray.h"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <list>
#include <string>

#include "platform/glib/owners.h"
#include "platform/gtk/notifier_item.h"

namespace tavrin::platform::gtk {
namespace {

using Event = TrayIconEvent;

GObjectPtr<GdkPixbuf> pixbuf_of(const Image& icon) {
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  auto pixbuf = adopt(
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
  g_bytes_unref(bytes);
  return pixbuf;
}

struct Item {
  struct Icon* icon;
  std::string id;
  GtkWidget* widget;  // owned by the menu
};

// One tray icon in one of its two forms: the StatusNotifierItem while a
// watcher owns its name on the session bus, else the XEmbed status icon.
struct Icon {
  TrayOptions options;
  GObjectPtr<GtkWidget> menu;
  std::list<Item> items;
  GObjectPtr<GdkPixbuf> pixbuf;
  std::string icon_name;  // the PNG file's name in icon_dir
  std::string icon_dir;
  GObjectPtr<GDBusConnection> bus;  // null: no session bus, XEmbed only
  guint watch = 0;
  guint fallback = 0;  // the idle that drops a failed item
  GObjectPtr<GtkStatusIcon> status;
  std::unique_ptr<NotifierItem> notifier;

  ~Icon() {
    if (watch != 0) g_bus_unwatch_name(watch);
    if (fallback != 0) g_source_remove(fallback);
  }
};

void on_item(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<Item*>(data);
  if (item->icon->options.on_menu) item->icon->options.on_menu(item->id);
}

Event::Button button_of(guint b) {
  return b == 1 ? Event::Button::kLeft : b == 3 ? Event::Button::kRight : Event::Button::kMiddle;
}

gboolean on_press(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
  auto* icon = static_cast<Icon*>(data);
  Event ev;
  ev.kind = e->type == GDK_2BUTTON_PRESS ? Event::Kind::kDoubleClick : Event::Kind::kClick;
  ev.button = button_of(e->button);
  ev.state = Event::ButtonState::kDown;
  if (icon->options.on_icon) icon->options.on_icon(ev);
  return FALSE;
}

gboolean on_release(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
  auto* icon = static_cast<Icon*>(data);
  Event ev{Event::Kind::kClick, button_of(e->button), Event::ButtonState::kUp};
  if (icon->options.on_icon) icon->options.on_icon(ev);
  return FALSE;
}

void on_popup(GtkStatusIcon*, guint, guint, gpointer data) {
  auto* icon = static_cast<Icon*>(data);
  gtk_menu_popup_at_pointer(GTK_MENU(icon->menu.get()), nullptr);
}

void on_activate(GtkStatusIcon*, gpointer data) {
  auto* icon = static_cast<Icon*>(data);
  if (icon->options.menu_on_left_click)
    gtk_menu_popup_at_pointer(GTK_MENU(icon->menu.get()), nullptr);
}

// A status icon that takes its name (the tray window's WM_CLASS, which trays
// sort and find icons by) at construction. GTK shows and docks the tray
// window as the icon is constructed; gtk_status_icon_set_name on a shown icon
// destroys that window and docks a new one while the tray may still be
// embedding the first, and the tray's map of the new window then trips GDK
// ("gdk_window_thaw_toplevel_updates: assertion ... failed"). A construct
// property is set before the window is first shown, so there is one window.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
struct NamedStatusIcon {
  GtkStatusIcon parent;
};
struct NamedStatusIconClass {
  GtkStatusIconClass parent;
};
G_DEFINE_TYPE(NamedStatusIcon, named_status_icon, GTK_TYPE_STATUS_ICON)

enum { kPropName = 1 };

void named_status_icon_set_property(GObject* object, guint id, const GValue* value,
                                    GParamSpec* pspec) {
  if (id != kPropName) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  if (const char* name = g_value_get_string(value))
    gtk_status_icon_set_name(GTK_STATUS_ICON(object), name);
}

void named_status_icon_class_init(NamedStatusIconClass* klass) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = named_status_icon_set_property;
  g_object_class_install_property(
      object_class, kPropName,
      g_param_spec_string("tray-name", nullptr, nullptr, nullptr,
                          static_cast<GParamFlags>(G_PARAM_WRITABLE | G_PARAM_CONSTRUCT_ONLY |
                                                   G_PARAM_STATIC_STRINGS)));
}

void named_status_icon_init(NamedStatusIcon*) {}

GtkStatusIcon* new_status_icon(const std::string& name, GdkPixbuf* pixbuf) {
  return GTK_STATUS_ICON(g_object_new(named_status_icon_get_type(), "tray-name", name.c_str(),
                                      "pixbuf", pixbuf, nullptr));
}
G_GNUC_END_IGNORE_DEPRECATIONS

// The icon as a PNG file for the StatusNotifierItem, in a private directory.
Result<std::string> icon_file(const Icon& icon, const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / "tavrin-tray";
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Err("tray: icon directory");
  const auto file = dir / (name + ".png");
  if (!gdk_pixbuf_save(icon.pixbuf.get(), file.c_str(), "png", nullptr, nullptr))
    return Err("tray: the icon cannot be written");
  return dir.string();
}

Status use_status_icon(Icon& icon) {
  icon.notifier.reset();
  if (icon.status != nullptr) return {};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  icon.status = adopt(new_status_icon("tavrin-" + icon.options.id, icon.pixbuf.get()));
  if (icon.status == nullptr) return Err("tray: the icon cannot be created");
  gtk_status_icon_set_has_tooltip(icon.status.get(), FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect(icon.status.get(), "button-press-event", G_CALLBACK(on_press), &icon);
  g_signal_connect(icon.status.get(), "button-release-event", G_CALLBACK(on_release), &icon);
  g_signal_connect(icon.status.get(), "popup-menu", G_CALLBACK(on_popup), &icon);
  g_signal_connect(icon.status.get(), "activate", G_CALLBACK(on_activate), &icon);
  return {};
}

void report_click(const Icon& icon, Event::Button button) {
  if (!icon.options.on_icon) return;
  icon.options.on_icon({Event::Kind::kClick, button, Event::ButtonState::kDown});
  icon.options.on_icon({Event::Kind::kClick, button, Event::ButtonState::kUp});
}

gboolean drop_failed_item(gpointer data) {
  auto* icon = static_cast<Icon*>(data);
  icon->fallback = 0;
  if (icon->notifier != nullptr) {
    if (auto made = use_status_icon(*icon); !made)
      std::fprintf(stderr, "[tray] %s\n", made.error().c_str());
  }
  return G_SOURCE_REMOVE;
}

// The menu at a screen point, as on a key press: no pointer event to pop up
// from, and no button whose release picks an item.
void popup_at(Icon& icon, int x, int y) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkEvent* trigger = gdk_event_new(GDK_KEY_PRESS);
  trigger->key.window = GDK_WINDOW(g_object_ref(root));
  trigger->key.time = GDK_CURRENT_TIME;
  gdk_event_set_device(
      trigger, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  GdkRectangle at{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(icon.menu.get()), root, &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
}

// A left click is the host's Activate, the middle one SecondaryActivate; the
// host shows the exported menu on a right click (ContextMenu when it does not
// read menus).
Status use_notifier(Icon& icon) {
  if (icon.notifier != nullptr) return {};
  NotifierItemOptions o;
  o.id = "tavrin-" + icon.options.id;
  o.icon = icon.options.icon;
  o.icon_name = icon.icon_name;
  o.icon_dir = icon.icon_dir;
  o.items = icon.options.items;
  o.on_activate = [&icon] { report_click(icon, Event::Button::kLeft); };
  o.on_secondary = [&icon] { report_click(icon, Event::Button::kMiddle); };
  o.on_context_menu = [&icon](int x, int y) { popup_at(icon, x, y); };
  o.on_menu = icon.options.on_menu;
  o.on_failed = [&icon](const std::string& why) {
    std::fprintf(stderr, "[tray] StatusNotifierItem unavailable (%s); using the XEmbed tray\n",
                 why.c_str());
    if (icon.fallback == 0) icon.fallback = g_idle_add(drop_failed_item, &icon);
  };
  auto item = NotifierItem::create(icon.bus.get(), std::move(o));
  if (!item) return Err(item.error());
  icon.status.reset();
  icon.notifier = std::move(*item);
  return {};
}

void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
  auto* icon = static_cast<Icon*>(data);
  if (auto made = use_notifier(*icon); !made)
    std::fprintf(stderr, "[tray] %s\n", made.error().c_str());
}

void on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
  auto* icon = static_cast<Icon*>(data);
  if (auto made = use_status_icon(*icon); !made)
    std::fprintf(stderr, "[tray] %s\n", made.error().c_str());
}

bool watcher_running(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned != FALSE;
}

class GtkTray final : public Tray {
 public:
  Status create(TrayOptions options) override {
    auto icon = std::make_unique<Icon>();
    icon->options = std::move(options);
    icon->menu = retain(gtk_menu_new());
    if (icon->menu == nullptr) return Err("tray: the menu cannot be created");
    for (const auto& it : icon->options.items) {
      GtkWidget* w = gtk_menu_item_new_with_label(it.label.c_str());
      if (w == nullptr) return Err("tray: menu item `" + it.id + "` cannot be created");
      icon->items.push_back({icon.get(), it.id, w});
      g_signal_connect(w, "activate", G_CALLBACK(on_item), &icon->items.back());
      gtk_menu_shell_append(GTK_MENU_SHELL(icon->menu.get()), w);
    }
    gtk_widget_show_all(icon->menu.get());
    icon->pixbuf = pixbuf_of(icon->options.icon);
    if (icon->pixbuf == nullptr) return Err("tray: the icon image is invalid");

    // The form in use now, then a switch each time a watcher comes or goes.
    icon->bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (icon->bus != nullptr) {
      // Hosts that read only icon names find it there; the others take the pixmap.
      const std::string name = "tavrin-tray-" + icon->options.id;
      if (auto dir = icon_file(*icon, name)) {
        icon->icon_name = name;
        icon->icon_dir = *dir;
      }
    }
    if (icon->bus != nullptr && watcher_running(icon->bus.get())) {
      if (auto made = use_notifier(*icon); !made) return made;
    } else if (auto made = use_status_icon(*icon); !made) {
      return made;
    }
    if (icon->bus != nullptr)
      icon->watch = g_bus_watch_name_on_connection(
          icon->bus.get(), "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
          on_watcher_appeared, on_watcher_vanished, icon.get(), nullptr);
    icons_.push_back(std::move(icon));
    return {};
  }

  Status set_labels(const std::vector<TrayMenuItem>& items) override {
    if (icons_.empty()) return Err("tray: no tray was created");
    for (auto& icon : icons_) {
      for (const auto& it : items) {
        for (auto& own : icon->options.items)
          if (own.id == it.id) own.label = it.label;  // for a StatusNotifierItem made later
        for (auto& item : icon->items)
          if (item.id == it.id)
            gtk_menu_item_set_label(GTK_MENU_ITEM(item.widget), it.label.c_str());
      }
      if (icon->notifier != nullptr) icon->notifier->set_labels(items);
    }
    return {};
  }

 private:
  std::vector<std::unique_ptr<Icon>> icons_;
};

}  // namespace

std::shared_ptr<Tray> make_gtk_tray() { return std::make_shared<GtkTray>(); }

}  // namespace tavrin::platform::gtk
