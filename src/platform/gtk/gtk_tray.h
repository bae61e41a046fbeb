// The tray on Linux: a StatusNotifierItem of our own (notifier_item.h) while
// a StatusNotifierWatcher runs on the session bus, else a GtkStatusIcon in an
// XEmbed system tray; the tray follows the watcher as it comes and goes. In
// both forms the left click goes to the icon handler (the item's Activate)
// and the menu opens on a right click.
// Main thread.
#pragma once

#include <memory>

#include "platform/tray.h"

namespace tavrin::platform::gtk {

std::shared_ptr<Tray> make_gtk_tray();

}  // namespace tavrin::platform::gtk
