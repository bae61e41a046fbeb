// Framework service "opener": hands URLs and files to the desktop.
//   open_url {url}: only mailto:, tel:, http: and https: URLs, with the
//     desktop's default handler; others are refused with
//     "opener: refusing to open <scheme> URL". An http(s) URL that no
//     program handles fails with "opener: no web browser is set up".
//   reveal_item_in_dir {path}: an existing absolute path, shown in the file
//     manager (org.freedesktop.FileManager1), else its folder is opened.
//   open_accessibility_settings: starts the desktop's accessibility settings
//     (the first installed of GNOME's, KDE's, Xfce's or MATE's), else fails
//     with "opener: no accessibility settings found".
// Main thread (as every Service::handle).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/app.h"

namespace tavrin::platform::gtk {

// How the service reaches the desktop; tests replace it.
struct DesktopLauncher {
  // Opens a URI with its default handler.
  std::function<Status(const std::string& uri)> open_uri;
  // Shows one file (as a file:// URI) selected in the file manager.
  std::function<Status(const std::string& file_uri)> show_item;
  // Starts the application of an installed desktop entry ("x.desktop").
  std::function<Status(const std::string& desktop_id)> launch_app;
};

// The real desktop: GIO's default handlers and the session bus.
DesktopLauncher desktop_launcher();

std::unique_ptr<Service> make_opener_service();
std::unique_ptr<Service> make_opener_service_with(DesktopLauncher launcher);

}  // namespace tavrin::platform::gtk
