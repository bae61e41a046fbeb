// The GTK 3 + WebKitGTK backend of the application framework.
//
// build: makes every file the process creates private (file_mask.h),
// initialises GTK, runs each service's on_build in order (a returned status
// ends the start: Built{nullptr, status}), creates the app data directory
// and makes it and everything in it private to the user (0700/0600), and
// prepares the one web context that every window's web view shares (pages,
// local storage and cookies under <app data dir>/webview). AppRunner::run
// then creates the configured windows, calls AppPlan::setup and runs the
// GLib main loop until App::exit. A restart then execs, in the same process
// and with the user's file mask, the executable's path as it was at
// start-up: an update installed under that name is what starts. Main thread
// only; call it once per process start.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "platform/app.h"

namespace tavrin::platform::gtk {

// Limits GDK to its X11 backend (XWayland in a Wayland session). Call before
// build.
void use_x11_windows();

// $XDG_DATA_HOME/<identifier>, else ~/.local/share/<identifier>; none
// without either. Any thread.
std::optional<std::filesystem::path> app_data_dir_of(std::string_view identifier);

// Errors: no display can be opened.
Result<Built> build(AppPlan plan);

}  // namespace tavrin::platform::gtk
