// The tray icon (id `main`) and its menu: `tray_show` raises the main
// window, `tray_history` raises it and asks the main page for its history
// panel, `tray_quit` quits. A left click on the icon toggles the main window.
//
// Main thread.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/tray.h"
#include "state/context.h"

namespace tavrin::tray {

// Set-up step 9, with the menu in Russian. Error: the tray backend's. An application without a
// default window icon is a fatal error.
Status create(Context& ctx);

// The menu's three items with their labels in `lang`: "ru" or "en".
std::vector<platform::TrayMenuItem> menu_items(std::string_view lang);

// Relabels the menu in the interface language `lang` ("ru" or "en").
// Error: "invalid language '{lang}'" or the tray backend's.
Status set_language(Context& ctx, std::string_view lang);

void on_menu(Context& ctx, std::string_view item_id);
void on_icon(Context& ctx, const platform::TrayIconEvent& event);

}  // namespace tavrin::tray
