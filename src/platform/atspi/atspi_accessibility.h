// The accessibility interface through AT-SPI. The focused element is the one
// the accessibility bus's focus events named last (focus_tracker.h, followed
// on a thread of its own), once capture has checked that it is still there,
// not this process's, and focused inside its application's active window, or
// inside a window that only a keyboard grab has deactivated (the keyboard
// focus is still with its application). Where the events name none, or the
// element named no longer holds, capture walks to the active window of each
// application and searches it for the focused descendant (AT-SPI has no
// desktop-wide focus query). This process's own tree is never asked, since
// it could only answer after the command holding the main loop has returned;
// a focused element whose application does not answer is not captured.
//
// Trust: the accessibility bus answers and the desktop's accessibility
// switch (org.a11y.Status.IsEnabled) is on; the prompting form switches it
// on first.
//
// Every bus call has a short time-out and the focus search a time budget, so
// no call holds the main loop for long.
//
// Threads: main thread only (the focus tracker's thread is its own).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/accessibility.h"

namespace tavrin::platform::atspi {

// Code of every refusal of a selected-text change: AT-SPI answers no code.
inline constexpr AxCode kRefused = -1;

class FocusFeed;

// Where capture finds the focused element: the tracked focus, and the search
// where that fails; tests see the tracked focus alone.
enum class FocusSource { kTrackedThenSearch, kTrackedOnly };

struct AtspiOptions {
  FocusSource source = FocusSource::kTrackedThenSearch;
  // Names the focused element: a FocusTracker of its own when none is given.
  std::shared_ptr<FocusFeed> feed;
  // The process that has the keyboard focus as the display server tells it
  // (a keyboard grab leaves it there). Without it, an element whose window
  // a grab has deactivated is searched for like one that lost the focus.
  std::function<std::optional<int32_t>()> keyboard_focus_pid;
};

// Main thread.
std::shared_ptr<Accessibility> make_atspi_accessibility(AtspiOptions options = {});

}  // namespace tavrin::platform::atspi
