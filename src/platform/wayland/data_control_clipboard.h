// The clipboard of a wlroots compositor's seat, set through its data-control
// protocol (zwlr_data_control_manager_v1), beside another clipboard.
//
// A client under XWayland owns the X clipboard; the compositor hands it to
// native Wayland windows only while an X window has the keyboard focus
// (sway does so), so a text set while a native window has the focus never
// reaches it. Each text set here goes onto one selection: `inner` (the X
// clipboard) while `x11_focus` says an X window has the focus, else the
// seat's Wayland selection, served by this process from the GLib main loop
// until another client replaces it; the compositor's bridge carries either
// to the other side. (Both at once feed each other without end through
// wlroots' XWayland bridge: it runs out of file descriptors and XWayland
// dies.) Reads go to the Wayland selection while this process's text is
// still there, else to `inner`: the compositor hands a native window's
// selection to XWayland whatever has the focus.
//
// Threads: main thread only; the connection is watched by the default GLib
// main context.
#pragma once

#include <functional>
#include <memory>

#include "platform/clipboard.h"

namespace tavrin::platform::wayland {

// Null when there is no Wayland display (WAYLAND_DISPLAY unset or empty),
// the connection fails, or the compositor offers no data-control manager or
// no seat.
std::shared_ptr<Clipboard> make_data_control_clipboard(std::shared_ptr<Clipboard> inner,
                                                       std::function<bool()> x11_focus);

}  // namespace tavrin::platform::wayland
