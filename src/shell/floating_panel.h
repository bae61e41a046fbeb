// Turns a window into a floating panel: non-activating, on every workspace,
// outside the window cycle, above full-screen windows, never hidden with
// its application, clear and without shadow. Logs each stage and the values
// in force afterwards (tag "[overlay]" for every window). Repeating it
// changes nothing further.
//
// Main thread.
#pragma once

#include "platform/panels.h"

namespace tavrin::panels {

// The panel values applied by the conversion.
platform::PanelValues floating_panel_values();

// `native` may be null (then only "[overlay] null ns_window ptr" is written).
void make_overlay_floating_over_fullscreen(platform::PanelLayer& layer, void* native);

}  // namespace tavrin::panels
