/*
 * Cuts text into lines and finds blank ones by decoding UTF-8 to code points. The lines handed out
 * are views into the caller's text, so its buffer must outlive them. The blank test combines a
 * sequence's bytes only after utf8::sequence_length has accepted them.
 */
#include "base/text_lines.h"

#include <cstdint>

#include "base/utf8.h"

namespace tavrin::text_lines {
namespace {

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back(text);
      break;
    }
    auto line = text.substr(0, nl);
    // One "\r" goes at most: "a\r\r\n" yields "a\r". A last line without "\n" never gets here and
    // keeps its "\r".
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool is_blank(std::string_view line) {
  while (!line.empty()) {
    const size_t n = utf8::sequence_length(line);
    // Malformed UTF-8 counts as content, so such a line is not blank.
    if (n == 0) return false;
    const auto b = [&](size_t i) { return static_cast<uint8_t>(line[i]); };
    uint32_t c = 0;
    switch (n) {
      case 1:
        c = b(0);
        break;
      case 2:
        c = (b(0) & 0x1Fu) << 6 | (b(1) & 0x3Fu);
        break;
      case 3:
        // E3 80 80 gives 0x3000, which is white space.
        c = (b(0) & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
        break;
      default:
        c = (b(0) & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
    }
    if (!is_white_space(c)) return false;
    line.remove_prefix(n);
  }
  return true;
}

}  // namespace tavrin::text_lines
