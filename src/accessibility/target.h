// A text field captured before a dictation, to insert the text into later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::accessibility {

struct CapturedTarget {
  std::optional<int32_t> pid;
  std::string window_title;
};

}  // namespace tavrin::accessibility
