/*
 * Remembers which element had the focus and later puts text into it. Capturing needs only the
 * element: a pid or title that cannot be read falls back to 0 or "". Inserting checks the length
 * before it touches the element.
 */
#include "accessibility/capture.h"

#include <string>

namespace tavrin::accessibility {

// "é" is the bytes C3 A9; A9 matches the continuation pattern 10xxxxxx, so the two bytes count as
// 1.
size_t count_code_points(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;  // every byte but a continuation byte starts one
  return count;
}

std::optional<CapturedTarget> capture_focused(platform::Accessibility& ax) {
  auto element = ax.focused_element();
  if (!element) return std::nullopt;
  CapturedTarget target;
  target.pid = ax.process_id(*element).value_or(0);
  target.window_title = ax.window_title(*element).value_or("");
  target.element = std::move(element);
  return target;
}

Status direct_insert(platform::Accessibility& ax, CapturedTarget& target, std::string_view text) {
  const size_t count = count_code_points(text);
  if (count > kMaxInsertChars)
    return Err("ax_text_too_long: " + std::to_string(count) + " chars > " +
               std::to_string(kMaxInsertChars) + " limit, use clipboard");
  // Dereferenced unchecked: the caller must pass a target whose element is set.
  const platform::AxCode code = ax.set_selected_text(*target.element, text);
  if (code != 0)
    return Err("AXSetAttributeValue(AXSelectedText) returned AXError(" + std::to_string(code) +
               ")");
  return {};
}

}  // namespace tavrin::accessibility
