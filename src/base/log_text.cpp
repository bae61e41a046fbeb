/*
 * Prepares outside text for messages: one function rewrites the bytes that could break a line, the
 * other shortens long input. They work independently, so an excerpt is not escaped.
 */
#include "base/log_text.h"

#include "base/utf8.h"

namespace tavrin::log_text {

std::string escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as below 0x20 where char is
    // signed.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string excerpt(std::string_view text) {
  if (text.size() <= kExcerptBytes) return std::string(text);
  size_t cut = 0;
  while (cut < kExcerptBytes) {
    const size_t n = utf8::sequence_length(text.substr(cut));
    const size_t step = n == 0 ? 1 : n;  // an invalid byte stands alone
    // After 63 ASCII bytes a three-byte sequence would end at 66, so the cut stays at 63.
    if (cut + step > kExcerptBytes) break;
    cut += step;
  }
  return std::string(text.substr(0, cut)) + "\u2026 (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace tavrin::log_text
