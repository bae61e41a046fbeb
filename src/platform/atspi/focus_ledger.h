// What the accessibility bus's focus events have told so far: the element
// that took the keyboard focus last, until it loses it, a window of its
// application is deactivated, or a window of another application becomes
// active (that application announces its own element). An element that lost
// the focus within its own application stays known as the last one lost
// until another element takes the focus or another application's window
// becomes active, and the ledger says whether it went with its window's
// deactivation while it still had the focus: a keyboard grab (the global
// hotkey's, while its key is down) deactivates the focused window that way,
// and gives the focus back when the key is released.
//
// Nothing here calls the bus, and nothing here says an element may be used:
// capture checks the candidate. Not thread-safe: its owner serialises the
// calls.
#pragma once

#include <optional>
#include <utility>

#include "platform/atspi/object_ref.h"

namespace tavrin::platform::atspi {

// The element capture checks, and how the events left it.
struct FocusCandidate {
  enum class Kind {
    kFocused,         // it has the focus
    kLostWithWindow,  // its window was deactivated while it had the focus
    kLost,            // it lost the focus otherwise
  };
  ObjectRef element;
  Kind kind;
  bool operator==(const FocusCandidate&) const = default;
};

class FocusLedger {
 public:
  // "object:state-changed:focused" with detail 1, or "focus:".
  void focused(ObjectRef element) {
    element_ = std::move(element);
    lost_.reset();
  }
  // "object:state-changed:focused" with detail 0.
  void unfocused(const ObjectRef& element) {
    if (element_ == element) lose(FocusCandidate::Kind::kLost);
  }
  // "window:activate".
  void window_activated(const ObjectRef& window) {
    if (element_ && element_->bus_name != window.bus_name) element_.reset();
    if (lost_ && lost_->element.bus_name != window.bus_name) lost_.reset();
  }
  // "window:deactivate".
  void window_deactivated(const ObjectRef& window) {
    if (element_ && element_->bus_name == window.bus_name)
      lose(FocusCandidate::Kind::kLostWithWindow);
  }
  // The events stopped (the connection is gone).
  void forget() {
    element_.reset();
    lost_.reset();
  }

  // The focused element, else the one lost last; none when the events name
  // neither.
  std::optional<FocusCandidate> candidate() const {
    if (element_) return FocusCandidate{*element_, FocusCandidate::Kind::kFocused};
    return lost_;
  }

 private:
  void lose(FocusCandidate::Kind kind) {
    lost_ = FocusCandidate{std::move(*element_), kind};
    element_.reset();
  }

  std::optional<ObjectRef> element_;
  std::optional<FocusCandidate> lost_;
};

}  // namespace tavrin::platform::atspi
