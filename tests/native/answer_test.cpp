/*
 * Pins the exact JSON text that the answer helpers build, from single values up to the groups,
 * records and lists put together from them. Whole strings are compared, so spacing, field order
 * and number format are all fixed by these tests.
 */
#include "commands/answer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace tavrin {
namespace {

TEST(Answer, EncodesScalarsAsJson) {
  EXPECT_EQ(answer::null(), "null");
  EXPECT_EQ(answer::boolean(false), "false");
  EXPECT_EQ(answer::text("a\"b\\\n\x01"), R"("a\"b\\\n\u0001")");
  EXPECT_EQ(answer::text("Box\xff"), "\"Box\xef\xbf\xbd\"");  // invalid UTF-8 replaced
  EXPECT_EQ(answer::optional_text(std::nullopt), "null");
  EXPECT_EQ(answer::optional_text("x"), "\"x\"");
  // The largest 64-bit value would lose digits if it passed through a double, which is exact only
  // up to 2^53.
  EXPECT_EQ(answer::integer(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(answer::integer(int64_t{-5}), "-5");
}

TEST(Answer, RealsUseTheShortestTextOfTheirOwnWidth) {
  const struct {
    std::string got;
    const char* expected;
  } cases[] = {
      {answer::real32(0.3f), "0.3"},  // not 0.30000001192092896
      {answer::real32(1.25f), "1.25"},
      {answer::real32(0.0f), "0"},
      {answer::real(0.1), "0.1"},
      {answer::real(-2.5), "-2.5"},
      {answer::real(1e300), "1e+300"},
      {answer::real(std::nan("")), "null"},
      {answer::real32(std::numeric_limits<float>::infinity()), "null"},
  };
  // NaN and infinity are expected as null because JSON has no number for them.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Answer, GroupsRecordsAndLists) {
  const std::vector<uint8_t> wav = {82, 73, 70, 70};
  EXPECT_EQ(
      answer::group({answer::bytes(wav), answer::integer(uint64_t{96000}), answer::real32(0.5f)}),
      "[[82,73,70,70],96000,0.5]");
  EXPECT_EQ(answer::group({}), "[]");
  // Fields keep the order given, and nullptr becomes null while an empty string stays "".
  EXPECT_EQ(answer::record({{"request_id", "r"}, {"pid", nullptr}, {"window_title", ""}}),
            R"({"request_id":"r","pid":null,"window_title":""})");
  const std::vector<int> items = {3, 1};
  EXPECT_EQ(answer::list(items,
                         [](int v) {
                           return answer::record({{"v", v}});
                         }),
            R"([{"v":3},{"v":1}])");
  // With no items the callback's "x" must not appear.
  EXPECT_EQ(answer::list(std::vector<int>{}, [](int) { return std::string("x"); }), "[]");
  // Success carries no value and becomes null; an error passes through unchanged.
  EXPECT_EQ(answer::done({}).value(), "null");
  EXPECT_EQ(answer::done(Err("not recording")).error(), "not recording");
}

}  // namespace
}  // namespace tavrin
