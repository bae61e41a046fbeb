// The floating-panel layer on GTK/X11: keep-above, sticky, no focus on map
// or click, skipped by task bars and pagers, a utility type hint, a clear
// background and no shadow. The values applied are kept on the window and
// read back from the window's own state where GTK has it.
// Main thread.
#pragma once

#include <memory>

#include "platform/panels.h"

namespace tavrin::platform::gtk {

std::shared_ptr<PanelLayer> make_gtk_panels();

}  // namespace tavrin::platform::gtk
