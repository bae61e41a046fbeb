// What the accessibility bus's focus events have told so far: the element
// that took the keyboard focus last, until it loses it, a window of its
// application is deactivated, or a window of another application becomes
// active (that application announces its own element). An element that lost
// the focus within its own application stays known as the last one lost
// until another element takes the focus or another application's window
// becomes active: a keyboard grab (our own hotkey's) deactivates the focused
// window for as long as the key is down and gives the focus back when it is
// released, and its events may reach us before or after capture looks.
//
// Nothing here calls the bus, and nothing here says an element may be used:
// capture checks the candidate. Not thread-safe: its owner serialises the
// calls.
#pragma once

#include <optional>
#include <utility>

#include "platform/atspi/object_ref.h"

namespace tavrin::platform::atspi {

class FocusLedger {
 public:
  // "object:state-changed:focused" with detail 1, or "focus:".
  void focused(ObjectRef element) {
    element_ = std::move(element);
    lost_.reset();
  }
  // "object:state-changed:focused" with detail 0.
  void unfocused(const ObjectRef& element) {
    if (element_ == element) lose();
  }
  // "window:activate".
  void window_activated(const ObjectRef& window) {
    if (element_ && element_->bus_name != window.bus_name) element_.reset();
    if (lost_ && lost_->bus_name != window.bus_name) lost_.reset();
  }
  // "window:deactivate".
  void window_deactivated(const ObjectRef& window) {
    if (element_ && element_->bus_name == window.bus_name) lose();
  }
  // The events stopped (the connection is gone).
  void forget() {
    element_.reset();
    lost_.reset();
  }

  // The element that has the focus as far as the events tell.
  const std::optional<ObjectRef>& focused() const { return element_; }
  // The element that lost the focus last, while nothing else has taken it.
  const std::optional<ObjectRef>& lost() const { return lost_; }
  // What capture checks: the focused element, else the one lost last.
  const std::optional<ObjectRef>& candidate() const { return element_ ? element_ : lost_; }

 private:
  void lose() {
    lost_ = std::move(element_);
    element_.reset();
  }

  std::optional<ObjectRef> element_;
  std::optional<ObjectRef> lost_;
};

}  // namespace tavrin::platform::atspi
