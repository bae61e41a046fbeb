// The tray on Linux: a StatusNotifierItem (libayatana-appindicator3) where
// a StatusNotifierWatcher runs on the session bus, else a GtkStatusIcon in
// an XEmbed system tray. The status icon tells left from right clicks: the
// left click goes to the icon handler and the right click opens the menu;
// a StatusNotifierItem host shows only the menu.
// Main thread.
#pragma once

#include <memory>

#include "platform/tray.h"

namespace tavrin::platform::gtk {

std::shared_ptr<Tray> make_gtk_tray();

}  // namespace tavrin::platform::gtk
