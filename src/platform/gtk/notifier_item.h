// A StatusNotifierItem: the tray icon as the session bus's panels show it.
// The item is exported at /StatusNotifierItem under a well-known name of its
// own (org.kde.StatusNotifierItem-PID-N) and registered with the
// org.kde.StatusNotifierWatcher once the name is owned; its menu is exported
// at /MenuBar over com.canonical.dbusmenu (dbus_menu.h). It is not a
// menu-only item: the host's primary click is Activate, and the menu opens
// on a secondary click. The item registers again each time the watcher
// announces a host, for a host that came after it. The item's methods and
// the menu's events are taken from any peer on the bus, as hosts call from
// connections of their own; clicks (Activate, SecondaryActivate and Ayatana's
// XAyatanaSecondaryActivate, ContextMenu, a menu item's "clicked") only at a
// person's pace: 5 at once, then 5 a second; those beyond are answered without
// effect. Plasma's ProvideXdgActivationToken is answered and ignored: the
// windows are X11 ones. Destroying the item takes it off the bus.
//
// Main thread: every call and every handler.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/app.h"
#include "platform/tray.h"

namespace tavrin::platform::gtk {

struct NotifierItemOptions {
  std::string id;         // the item's Id
  Image icon;             // IconPixmap
  std::string icon_name;  // IconName, a PNG file in icon_dir
  std::string icon_dir;   // IconThemePath
  std::vector<TrayMenuItem> items;
  std::function<void()> on_activate;                  // Activate (the primary click)
  std::function<void()> on_secondary;                 // SecondaryActivate (the middle click)
  std::function<void(int x, int y)> on_context_menu;  // ContextMenu
  std::function<void(std::string_view item_id)> on_menu;
  // The item could not take its name or the watcher refused its first
  // registration.
  std::function<void(const std::string& why)> on_failed;
};

class NotifierItem {
 public:
  // Exports the item and its menu on `bus` and asks for the name; the
  // registration follows. Error: the object could not be exported.
  static Result<std::unique_ptr<NotifierItem>> create(GDBusConnection* bus,
                                                      NotifierItemOptions options);
  ~NotifierItem();
  // Relabels the exported menu's items of the same ids; the host reads
  // the change from the menu's property signal.
  void set_labels(const std::vector<TrayMenuItem>& items);
  NotifierItem(const NotifierItem&) = delete;
  NotifierItem& operator=(const NotifierItem&) = delete;

  struct State;

 private:
  explicit NotifierItem(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavrin::platform::gtk
