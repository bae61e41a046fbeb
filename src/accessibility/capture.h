// Capture of the focused text field and insertion into it through the
// accessibility interface.
//
// Threads: main thread only (as the accessibility interface).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "accessibility/target.h"
#include "base/result.h"
#include "platform/accessibility.h"

namespace tavrin::accessibility {

// Longest text inserted directly, in code points.
inline constexpr size_t kMaxInsertChars = 800;

// The focused element with its process id and window title; nothing when no
// element has the focus or it cannot be read.
std::optional<CapturedTarget> capture_focused(platform::Accessibility& ax);

// Sets `text` as the selected text of the target's element. Errors:
// "ax_text_too_long: {count} chars > 800 limit, use clipboard" and
// "AXSetAttributeValue(AXSelectedText) returned AXError({code})". The element
// is not released here.
Status direct_insert(platform::Accessibility& ax, CapturedTarget& target, std::string_view text);

// Unicode scalar values in well-formed UTF-8 `text`.
size_t count_code_points(std::string_view text);

}  // namespace tavrin::accessibility
