// The desktop's accessibility interface as text insertion needs it: the
// focused element, its owning process and window title, replacing its
// selected text, and whether the process may use the interface at all.
//
// Threads: main thread only. No call may hold the caller for more than a
// fraction of a second, whatever the other applications do.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrin::platform {

// One reference to an accessibility element of some application. The
// backend's object is released when the handle is destroyed, exactly once.
class AxElement {
 public:
  virtual ~AxElement() = default;
};

using AxElementPtr = std::unique_ptr<AxElement>;

// Result code of a call that changes an element: 0 is success, anything else
// is a refusal (negative).
using AxCode = int32_t;

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // The element that has the keyboard focus in the active application, or
  // null when nothing has the focus or it cannot be read.
  virtual AxElementPtr focused_element() = 0;
  // Process id of the application owning `element`; none when unreadable.
  virtual std::optional<int32_t> process_id(const AxElement& element) = 0;
  // Title of the window that contains `element`; none when there is no such
  // window or its title cannot be read.
  virtual std::optional<std::string> window_title(const AxElement& element) = 0;
  // Replaces the element's selected text with `utf8`, or inserts it at the
  // caret when nothing is selected.
  virtual AxCode set_selected_text(AxElement& element, std::string_view utf8) = 0;
  // Whether this process can use the interface. With `prompt` the desktop is
  // asked to switch it on first; the answer is the state at that moment.
  virtual bool trusted(bool prompt) = 0;
};

}  // namespace tavrin::platform
