// The GTK 3 + WebKitGTK backend of the application framework.
//
// build: initialises GTK, runs each service's on_build in order (a returned
// status ends the start: Built{nullptr, status}), and prepares the one web
// context that every window's web view shares (pages, local storage and
// cookies under <app data dir>/webview). AppRunner::run then creates the
// configured windows, calls AppPlan::setup and runs the GLib main loop until
// App::exit. Main thread only; call it once per process start.
#pragma once

#include "base/result.h"
#include "platform/app.h"

namespace tavrin::platform::gtk {

// Errors: no display can be opened.
Result<Built> build(AppPlan plan);

}  // namespace tavrin::platform::gtk
