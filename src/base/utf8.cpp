/*
 * Checks UTF-8 a sequence at a time: the lead byte sets the length, and limits on the second byte
 * shut out overlong forms, surrogates and values above U+10FFFF. is_valid walks a text by these
 * lengths.
 */
#include "base/utf8.h"

#include <cstdint>

namespace tavrin::utf8 {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

size_t sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;  // continuation byte or overlong two-byte lead
  if (c < 0xE0) return n >= 2 && continuation(s[1]) ? 2 : 0;
  if (c < 0xF0) {
    // The size test comes first, so no byte past the end of the view is read.
    if (n < 3 || !continuation(s[1]) || !continuation(s[2])) return 0;
    if (c == 0xE0 && s[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && s[1] >= 0xA0) return 0;  // U+D800..U+DFFF
    return 3;
  }
  if (c < 0xF5) {
    if (n < 4 || !continuation(s[1]) || !continuation(s[2]) || !continuation(s[3])) return 0;
    if (c == 0xF0 && s[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && s[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool is_valid(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t len = sequence_length(text.substr(i));
    // Zero has to end the walk: added to i, it would repeat the same position forever.
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace tavrin::utf8
