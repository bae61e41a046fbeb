/*
 * Checks how session_type chooses the session kind from two strings that may be null, and the text
 * session_name gives for each kind.
 */
#include <gtest/gtest.h>

#include "platform/desktop_session.h"

namespace tavrin::platform {
namespace {

TEST(SessionType, WaylandDisplayOrTheSessionTypeDecides) {
  struct Case {
    const char* wayland_display;
    const char* xdg_session_type;
    SessionType expected;
  };
  // A named Wayland display wins over the session type, so {"wayland-0", "tty"} gives kWayland.
  // Without one the type must match exactly, and "tty" gives kUnknown.
  const Case cases[] = {
      {"wayland-0", "wayland", SessionType::kWayland},
      {"wayland-0", nullptr, SessionType::kWayland},
      {"wayland-1", "x11",
       SessionType::kWayland},  // a compositor is named: its clients are Wayland
      {"wayland-0", "tty", SessionType::kWayland},
      {nullptr, "wayland", SessionType::kWayland},
      {"", "wayland", SessionType::kWayland},
      {nullptr, "x11", SessionType::kX11},
      {"", "x11", SessionType::kX11},
      {nullptr, "X11", SessionType::kUnknown},  // the values are lower case
      {nullptr, "tty", SessionType::kUnknown},
      {nullptr, "", SessionType::kUnknown},
      {nullptr, nullptr, SessionType::kUnknown},
  };
  // Streaming a null char pointer is undefined, so the failure message prints "(unset)" in its
  // place.
  for (const auto& c : cases)
    EXPECT_EQ(session_type(c.wayland_display, c.xdg_session_type), c.expected)
        << (c.wayland_display ? c.wayland_display : "(unset)") << " / "
        << (c.xdg_session_type ? c.xdg_session_type : "(unset)");
  EXPECT_EQ(session_name(SessionType::kX11), "x11");
  EXPECT_EQ(session_name(SessionType::kWayland), "wayland");
  EXPECT_EQ(session_name(SessionType::kUnknown), "unknown");
}

}  // namespace
}  // namespace tavrin::platform
