// The accessibility interface through AT-SPI. The focused element is found
// by walking to the active window of each application and searching it for
// the focused descendant (AT-SPI has no desktop-wide focus query); this
// process's own tree is never asked, since it could only answer after the
// command holding the main loop has returned.
//
// Trust: the accessibility bus answers and the desktop's accessibility
// switch (org.a11y.Status.IsEnabled) is on; the prompting form switches it
// on first.
//
// Every bus call has a short time-out and the focus search a time budget, so
// no call holds the main loop for long.
//
// Threads: main thread only.
#pragma once

#include <memory>

#include "platform/accessibility.h"

namespace tavrin::platform::atspi {

// Code of every refusal of a selected-text change: AT-SPI answers no code.
inline constexpr AxCode kRefused = -1;

std::shared_ptr<Accessibility> make_atspi_accessibility();

}  // namespace tavrin::platform::atspi
