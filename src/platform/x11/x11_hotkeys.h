// Global hotkeys on X11: a passive key grab on the root window, for the
// combination and its Caps Lock and Num Lock variants, on a display
// connection of its own watched by the GLib main loop. A grab held by
// another client is a registration error. Key auto-repeat is one press.
// Command is the Super modifier (Mod4), Option is Alt (Mod1).
//
// Threads: main thread only (the thread that runs the default GLib main
// context); the handler runs there.
#pragma once

#include <memory>

#include "platform/global_hotkey.h"

namespace tavrin::platform::x11 {

// The X keysym of a W3C key code, or 0 when this backend has none for it.
unsigned long keysym_of(std::string_view code);

std::shared_ptr<GlobalHotkeys> make_x11_hotkeys();

}  // namespace tavrin::platform::x11
