/*
 * Checks the two helpers that make outside text fit for a log line: escape keeps it on one line
 * and unambiguous, and excerpt bounds its length.
 */
#include "base/log_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tavrin {
namespace {

// The case with a NUL gives its length, since a view made from the bare literal would end at "x".
TEST(LogText, ControlCharactersAndBackslashesAreEscapedAndTheRestKept) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Ctrl+Shift+K", "Ctrl+Shift+K"},
      {"F5\n[settings] forged", "F5\\n[settings] forged"},
      {"a\r\tb", "a\\r\\tb"},
      {"a\\nb", "a\\\\nb"},  // a literal backslash cannot fake an escape
      {std::string_view("x\0y", 3), "x\\x00y"},
      {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
      {"Выход ё", "Выход ё"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(log_text::escape(in), out) << out;
}

// The cut never splits a character: the first "я" takes bytes 64 and 65, so only the 63 bytes
// before it are kept. The size reported is that of the whole input, here 63 + 4 = 67.
TEST(LogText, AnArgumentIsQuotedWholeUpTo64BytesElseItsFirstBytesAndItsSize) {
  const std::string a64(64, 'a');
  std::string cyrillic;  // 63 bytes of "a", then "я" across the 64th byte
  cyrillic = std::string(63, 'a') + "яя";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"en ", "en "},
      {a64, a64},
      {a64 + "b", a64 + "\u2026 (65 bytes)"},
      {cyrillic, std::string(63, 'a') + "\u2026 (67 bytes)"},
      {std::string(8 << 20, 'x'), std::string(64, 'x') + "\u2026 (8388608 bytes)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(log_text::excerpt(in), out) << in.size();
}

}  // namespace
}  // namespace tavrin
