/*
 * Classifies the session from two environment strings; the lookup is kept apart from the decision,
 * so the rules can be run on plain values.
 */
#include "platform/desktop_session.h"

#include <cstdlib>

namespace tavrin::platform {

SessionType session_type(const char* wayland_display, const char* xdg_session_type) {
  // A string_view must not be built from null, which getenv returns for unset variables.
  const std::string_view display = wayland_display != nullptr ? wayland_display : "";
  const std::string_view type = xdg_session_type != nullptr ? xdg_session_type : "";
  // The display outranks the type: "wayland-0" with "x11" gives Wayland.
  if (!display.empty() || type == "wayland") return SessionType::kWayland;
  if (type == "x11") return SessionType::kX11;
  return SessionType::kUnknown;
}

SessionType current_session_type() {
  return session_type(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE"));
}

std::string_view session_name(SessionType type) {
  switch (type) {
    case SessionType::kX11:
      return "x11";
    case SessionType::kWayland:
      return "wayland";
    case SessionType::kUnknown:
      break;
  }
  return "unknown";
}

}  // namespace tavrin::platform
