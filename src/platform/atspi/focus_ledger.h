// What the accessibility bus's focus events have told so far: the element
// that took the keyboard focus last, until it loses it, a window of its
// application is deactivated, or a window of another application becomes
// active (that application announces its own element). Unknown after any of
// these until the next element takes the focus.
//
// Nothing here calls the bus. Not thread-safe: its owner serialises the calls.
#pragma once

#include <optional>
#include <utility>

#include "platform/atspi/object_ref.h"

namespace tavrin::platform::atspi {

class FocusLedger {
 public:
  // "object:state-changed:focused" with detail 1, or "focus:".
  void focused(ObjectRef element) { element_ = std::move(element); }
  // "object:state-changed:focused" with detail 0.
  void unfocused(const ObjectRef& element) {
    if (element_ == element) element_.reset();
  }
  // "window:activate".
  void window_activated(const ObjectRef& window) {
    if (element_ && element_->bus_name != window.bus_name) element_.reset();
  }
  // "window:deactivate".
  void window_deactivated(const ObjectRef& window) {
    if (element_ && element_->bus_name == window.bus_name) element_.reset();
  }
  // The events stopped (the connection is gone).
  void forget() { element_.reset(); }

  const std::optional<ObjectRef>& element() const { return element_; }

 private:
  std::optional<ObjectRef> element_;
};

}  // namespace tavrin::platform::atspi
