// The kind of graphical session the process runs in, from the environment.
//
// Threads: any thread.
#pragma once

#include <string_view>

namespace tavrin::platform {

enum class SessionType { kX11, kWayland, kUnknown };

// WAYLAND_DISPLAY names a compositor, or XDG_SESSION_TYPE says "wayland":
// Wayland. Else XDG_SESSION_TYPE "x11": X11. Anything else is unknown.
// Null and empty values count as unset.
SessionType session_type(const char* wayland_display, const char* xdg_session_type);

// The same, read from this process's environment.
SessionType current_session_type();

// "x11", "wayland" or "unknown".
std::string_view session_name(SessionType type);

}  // namespace tavrin::platform
