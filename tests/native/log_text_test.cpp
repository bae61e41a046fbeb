#include "base/log_text.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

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

}  // namespace
}  // namespace tavrin
