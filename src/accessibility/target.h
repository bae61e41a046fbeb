// A text field captured before a dictation, to insert the text into later.
#pragma once

#include <cstdint>
#include <string>

#include "platform/accessibility.h"

namespace tavrin::accessibility {

// Move-only: the target owns one reference to its element, released when the
// target is destroyed (it leaves the captured-targets map).
struct CapturedTarget {
  std::string window_title;        // "" when it cannot be read
  platform::AxElementPtr element;  // never null in a stored target
  int32_t pid = 0;                 // 0 when it cannot be read
};

}  // namespace tavrin::accessibility
