// The floating-panel layer on GTK/X11: at the top level an override-redirect
// window (stacked by its own raise above every managed window, full-screen
// ones included, never given the focus) with a notification type hint for
// compositors; below it keep-above; sticky, no focus on map or click,
// skipped by task bars and pagers, a clear background and no shadow. The
// values applied are kept on the window and read back from the window's own
// state where GTK or the X server has it.
// Main thread.
#pragma once

#include <memory>

#include "platform/panels.h"

namespace tavrin::platform::gtk {

std::shared_ptr<PanelLayer> make_gtk_panels();

}  // namespace tavrin::platform::gtk
