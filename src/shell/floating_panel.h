// Turns a window into a floating panel: non-activating, on every workspace,
// outside the window cycle, above full-screen windows, never hidden with
// its application, clear and without shadow. Logs each stage and the values
// in force afterwards (tag "[overlay]" for every window). Repeating it
// changes nothing further.
//
// Main thread.
#pragma once

#include <string>

#include "platform/panels.h"

namespace tavrin::panels {

// The panel values applied by the conversion.
platform::PanelValues floating_panel_values();

// What the read-back values mean for the window, as the "applied" line says.
std::string describe(const platform::PanelReadback& back);

// `native` may be null (then only "[overlay] no native window" is written).
void make_overlay_floating_over_fullscreen(platform::PanelLayer& layer, void* native);

}  // namespace tavrin::panels
