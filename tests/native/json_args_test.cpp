/*
 * Checks how JsonArgs reads the JSON object that carries a command's arguments. Parsing validates
 * the whole text, nested values included, and either fails with an error that names the command or
 * gives access to the raw text of each top-level value under its decoded key. The typed getters
 * decode a value when asked, so a wrong type shows up at the getter and not while parsing. The
 * table of getter cases turns each outcome into a string, which lets one loop cover all the result
 * types.
 */
#include "base/json_args.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tavrin {
namespace {

// A failed parse is recorded and replaced by the arguments of an empty object, so the test goes on
// and later lookups report missing keys instead of dereferencing an error.
JsonArgs parse_ok(std::string_view text, std::string_view command = "cmd") {
  auto r = JsonArgs::parse(text, command);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r ? *r : *JsonArgs::parse("{}", command);
}

TEST(JsonArgs, RejectsTextThatIsNotOneObject) {
  // The kind found is named when the text is one complete value or blank; the array with trailing
  // text and the unclosed brackets get the short message. Offsets count bytes from 0. In the 01
  // case the 0 at offset 5 already ends the number, so a comma or brace was due at 6. Surrogate
  // errors point just past the last escape read, invalid UTF-8 at the first byte of the bad
  // sequence. The last offset is 5 bytes of prefix plus 100000 brackets; such depth must give an
  // error, not exhaust the stack.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"[]", "expected a JSON object, found an array"},
      {" null\n", "expected a JSON object, found null"},
      {"\"x\"", "expected a JSON object, found a string"},
      {"", "expected a JSON object, found no text"},
      {"  ", "expected a JSON object, found no text"},
      {"[1] x", "expected a JSON object"},
      {"{", "malformed JSON at offset 1: expected a key"},
      {"{\"a\":1,}", "malformed JSON at offset 7: expected a key"},
      {"{'a':1}", "malformed JSON at offset 1: expected a key"},
      {"{\"a\" 1}", "malformed JSON at offset 5: expected ':'"},
      {"{\"a\":}", "malformed JSON at offset 5: unexpected character"},
      {"{\"a\":1} x", "malformed JSON at offset 8: unexpected text after the object"},
      {"{\"a\":1}{}", "malformed JSON at offset 7: unexpected text after the object"},
      {"{\"a\":[1,2}", "malformed JSON at offset 9: expected ',' or ']'"},
      {"{\"a\":{\"b\":1]}", "malformed JSON at offset 11: expected ',' or '}'"},
      {"{\"a\":01}", "malformed JSON at offset 6: expected ',' or '}'"},
      {"{\"a\":1.}", "malformed JSON at offset 7: malformed number"},
      {"{\"a\":-}", "malformed JSON at offset 6: malformed number"},
      {"{\"a\":1e}", "malformed JSON at offset 7: malformed number"},
      {"{\"a\":tru}", "malformed JSON at offset 5: unexpected character"},
      {"{\"a\":\"x}", "malformed JSON at offset 8: unterminated string"},
      {"{\"a\":\"\x01\"}", "malformed JSON at offset 6: control character in a string"},
      {"{\"a\":\"\\x\"}", "malformed JSON at offset 7: unknown escape"},
      {"{\"a\":\"\\u12G4\"}", "malformed JSON at offset 8: malformed \\u escape"},
      {"{\"a\":\"\\ud800\"}", "malformed JSON at offset 12: lone high surrogate"},
      {"{\"a\":\"\\ud800\\u0041\"}", "malformed JSON at offset 18: lone high surrogate"},
      {"{\"a\":\"\\udc00\"}", "malformed JSON at offset 12: lone low surrogate"},
      {"{\"a\":\"\xff\"}", "malformed JSON at offset 6: invalid UTF-8 in a string"},
      {"{\"a\":\"\xc0\xaf\"}", "malformed JSON at offset 6: invalid UTF-8 in a string"},
      {"{\"a\":\"\xed\xa0\x80\"}", "malformed JSON at offset 6: invalid UTF-8 in a string"},
      {"{\"\xe2\x82\":1}", "malformed JSON at offset 2: invalid UTF-8 in a string"},
      {std::string(100'000, '['), "expected a JSON object"},
      {"{\"a\":" + std::string(100'000, '['),
       "malformed JSON at offset 100005: unexpected end of text"},
  };
  for (const auto& c : cases) {
    auto r = JsonArgs::parse(c.text, "paste");
    ASSERT_FALSE(r.has_value()) << c.text.substr(0, 40);
    EXPECT_EQ(r.error(), "invalid arguments for command `paste`: " + c.error)
        << c.text.substr(0, 40);
  }
}

TEST(JsonArgs, KeepsTheExactTextOfEachValue) {
  // These 50000 nested arrays do close, so the parser has to accept them without running out of
  // stack and give back the same text.
  const std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
  const std::string text =
      " {\"a\" : [1, 2] ,\n\"b\":{\"c\":null,\"d\":[{}]},\"e\":\"x\\\"}\",\"f\":-1.5e+3,\"deep\":" +
      deep + "} ";
  const JsonArgs args = parse_ok(text);
  // Space around a value is dropped but space inside it stays. The string under e keeps its quotes
  // and backslash, and the escaped quote and the brace inside it end neither the string nor the
  // object.
  EXPECT_EQ(args.raw("a"), "[1, 2]");
  EXPECT_EQ(args.raw("b"), "{\"c\":null,\"d\":[{}]}");
  EXPECT_EQ(args.raw("e"), "\"x\\\"}\"");
  EXPECT_EQ(args.raw("f"), "-1.5e+3");
  EXPECT_EQ(args.raw("deep"), deep);
  EXPECT_EQ(args.raw("c"), std::nullopt);  // nested keys are not arguments
}

TEST(JsonArgs, ValidatesEveryElementOfLongArrays) {
  // Element `at` of a 160-element array of small integers is `token`.
  const auto array_with = [](size_t at, const std::string& token) {
    std::string text = "[";
    for (size_t i = 0; i < 160; ++i) {
      if (i > 0) text += ',';
      text += i == at ? token : std::to_string(i * 37 % 256);
    }
    return text + "]";
  };
  // The token moves through the first 150 of 160 places, so at least ten ordinary elements follow
  // it, and a check that is skipped at one of these places in a long run would show.
  for (size_t at = 0; at < 150; ++at) {
    // The empty token leaves a comma with no value before it, and the last token adds a comma of
    // its own, so two stand in a row.
    for (const char* token : {"01", "00", "", "1.", "-", "1e", "--1", "0x1", "1,"}) {
      EXPECT_FALSE(JsonArgs::parse("{\"k\":" + array_with(at, token) + "}", "c").has_value())
          << at << " " << token;
    }
    for (const char* token : {"0", "-0", "123456", "1.5", "-1", "1e5", " 3 ", "\"s\"", "[1,0.5]"}) {
      const std::string array = array_with(at, token);
      const std::string text = "{\"k\":" + array + ",\"after\":1}";
      auto args = JsonArgs::parse(text, "c");
      ASSERT_TRUE(args.has_value()) << at << " " << token << ": " << args.error();
      EXPECT_EQ(args->raw("k"), array);
    }
  }
}

TEST(JsonArgs, DecodesKeysAndLaterDuplicatesWin) {
  // The escape in the first key decodes to q, so the key is found as requestId. Names must match
  // exactly: request_id is a separate key, and RequestId is reported as missing.
  const JsonArgs args = parse_ok(
      "{\"re\\u0071uestId\":\"r1\",\"text\":\"first\",\"text\":\"second\","
      "\"\\ud83d\\ude00\":\"emoji\",\"a\\\"b\":\"quote\",\"request_id\":\"snake\"}");
  EXPECT_EQ(args.text("requestId").value(), "r1");
  EXPECT_EQ(args.text("text").value(), "second");
  EXPECT_EQ(args.text("\xf0\x9f\x98\x80").value(), "emoji");
  EXPECT_EQ(args.text("a\"b").value(), "quote");
  EXPECT_EQ(args.text("RequestId").error(),
            "invalid argument `RequestId` for command `cmd`: missing required key");
}

TEST(JsonArgs, DecodesStringEscapes) {
  const JsonArgs args =
      parse_ok(R"({"t":"a\n\t\"\\\/\b\f\r\u00e9\u20ac\ud83d\ude00\u0000z","u":"Привет"})");
  // The length 20 is needed because the text holds a zero byte; without it the expected string
  // would stop after 18 bytes and lose the zero and the z. Those 18 are nine single-byte
  // characters, then 2, 3 and 4 bytes of UTF-8.
  EXPECT_EQ(args.text("t").value(),
            std::string("a\n\t\"\\/\b\f\r\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\0z", 20));
  EXPECT_EQ(args.text("u").value(), "Привет");
}

// One getter's outcome as text: the value, "none", or "!" and the error.
enum class Get {
  kText,
  kTextOrNull,
  kBool,
  kU32,
  kU32OrNull,
  kU64,
  kF64,
  kBytes,
  kObject,
  kU32Or8,
  kBoolOrFalse
};

template <typename T>
std::string show(const Result<T>& r, auto format) {
  if (!r) return "!" + r.error();
  return format(*r);
}

std::string num(double d) {
  std::ostringstream s;
  // 17 significant digits tell any two finite doubles apart, and the default format adds no
  // trailing zeros, so 2.5 stays 2.5 and 1E2 prints as 100.
  s.precision(17);
  s << d;
  return s.str();
}

std::string run(Get get, const JsonArgs& a, std::string_view key) {
  const auto same = [](const auto& v) { return std::string(v); };
  const auto boolean = [](bool v) { return std::string(v ? "true" : "false"); };
  const auto integer = [](auto v) { return std::to_string(v); };
  // Wraps a formatter for getters that may return no value, so an absent or null argument shows as
  // none while an error is still handled by show.
  const auto optional = [](auto inner) {
    return [inner](const auto& v) { return v ? inner(*v) : std::string("none"); };
  };
  switch (get) {
    case Get::kText:
      return show(a.text(key), same);
    case Get::kTextOrNull:
      return show(a.text_or_null(key), optional(same));
    case Get::kBool:
      return show(a.boolean(key), boolean);
    case Get::kU32:
      return show(a.u32(key), integer);
    case Get::kU32OrNull:
      return show(a.u32_or_null(key), optional(integer));
    case Get::kU64:
      return show(a.u64(key), integer);
    case Get::kF64:
      return show(a.f64(key), num);
    case Get::kBytes:
      return show(a.bytes(key), [](const std::vector<uint8_t>& v) {
        // Starts with a word so that an empty array gives a visible result and not an empty
        // string.
        std::string s = "bytes";
        for (auto b : v) s.append(" ").append(std::to_string(b));
        return s;
      });
    case Get::kObject:
      return show(a.object(key), same);
    case Get::kU32Or8:
      return show(a.u32_or(key, 8), integer);
    case Get::kBoolOrFalse:
      return show(a.boolean_or(key, false), boolean);
  }
  // Reached only by a value outside the enum; it matches no expected text in the table.
  return "?";
}

TEST(JsonArgs, TypedGettersFollowTheDecodingRules) {
  // Unsigned getters take plain digits: -0, 1.0 and 1e2 are refused although their values are
  // whole. 4294967295 is the largest 32-bit value, so one more fails. A long number is cut in the
  // message, here from 39 digits to 32 and three dots. For doubles, 1e-400 shrinks to 0 but 1e400
  // is an error. Null counts as absent for the optional and fallback getters, yet a wrong type
  // still fails there. The row with sinceSamples has no k, so it gives the fallback 8.
  const struct {
    Get get;
    const char* args;
    const char* expected;  // the value, "none", or "!" and the reason
  } cases[] = {
      {Get::kU32, R"({"k":0})", "0"},
      {Get::kU32, R"({"k":1000})", "1000"},
      {Get::kU32, R"({"k":4294967295})", "4294967295"},
      {Get::kU32, R"({"k":4294967296})",
       "!expected an unsigned integer no greater than 4294967295, found 4294967296"},
      {Get::kU32, R"({"k":2.5})", "!expected an unsigned integer, found 2.5"},
      {Get::kU32, R"({"k":-1})", "!expected an unsigned integer, found -1"},
      {Get::kU32, R"({"k":-0})", "!expected an unsigned integer, found -0"},
      {Get::kU32, R"({"k":1.0})", "!expected an unsigned integer, found 1.0"},
      {Get::kU32, R"({"k":1e2})", "!expected an unsigned integer, found 1e2"},
      {Get::kU32, R"({"k":"5"})", "!expected an unsigned integer, found a string"},
      {Get::kU32, R"({"k":true})", "!expected an unsigned integer, found true"},
      {Get::kU32, R"({"k":null})", "!expected an unsigned integer, found null"},
      {Get::kU32, R"({})", "!missing required key"},
      {Get::kU32, R"({"K":1})", "!missing required key"},
      {Get::kU32OrNull, R"({})", "none"},
      {Get::kU32OrNull, R"({"k":null})", "none"},
      {Get::kU32OrNull, R"({"k":7})", "7"},
      {Get::kU32OrNull, R"({"k":-7})", "!expected an unsigned integer, found -7"},
      {Get::kU64, R"({"k":18446744073709551615})", "18446744073709551615"},
      {Get::kU64, R"({"k":18446744073709551616})",
       "!expected an unsigned integer no greater than 18446744073709551615, found "
       "18446744073709551616"},
      {Get::kU64, R"({"k":123456789012345678901234567890123456789})",
       "!expected an unsigned integer no greater than 18446744073709551615, found "
       "12345678901234567890123456789012..."},
      {Get::kF64, R"({"k":2.5})", "2.5"},
      {Get::kF64, R"({"k":-3})", "-3"},
      {Get::kF64, R"({"k":1E2})", "100"},
      {Get::kF64, R"({"k":1e-400})", "0"},
      {Get::kF64, R"({"k":1e400})", "!expected a finite number, found 1e400"},
      {Get::kF64, R"({"k":"1"})", "!expected a number, found a string"},
      {Get::kF64, R"({"k":null})", "!expected a number, found null"},
      {Get::kText, R"({"k":""})", ""},
      {Get::kText, R"({"k":12})", "!expected a string, found 12"},
      {Get::kText, R"({"k":["a"]})", "!expected a string, found an array"},
      {Get::kText, R"({"k":null})", "!expected a string, found null"},
      {Get::kTextOrNull, R"({"k":null})", "none"},
      {Get::kTextOrNull, R"({"k":"v"})", "v"},
      {Get::kTextOrNull, R"({"k":false})", "!expected a string, found false"},
      {Get::kBool, R"({"k":true})", "true"},
      {Get::kBool, R"({"k":1})", "!expected true or false, found 1"},
      {Get::kBool, R"({"k":"true"})", "!expected true or false, found a string"},
      {Get::kBytes, R"({"k":[ ]})", "bytes"},
      {Get::kBytes, R"({"k":[0, 255 ,1]})", "bytes 0 255 1"},
      {Get::kBytes, R"({"k":[1,256]})", "!byte 1 is 256, expected an integer from 0 to 255"},
      {Get::kBytes, R"({"k":[1,2.0]})", "!byte 1 is 2.0, expected an integer from 0 to 255"},
      {Get::kBytes, R"({"k":"AQI="})",
       "!expected an array of integers from 0 to 255, found a string"},
      {Get::kBytes, R"({"k":null})", "!expected an array of integers from 0 to 255, found null"},
      {Get::kObject, R"({"k": {"id":"1", "x":[1]} })", R"({"id":"1", "x":[1]})"},
      {Get::kObject, R"({"k":[1]})", "!expected an object, found an array"},
      {Get::kObject, R"({"k":"{}"})", "!expected an object, found a string"},
      {Get::kU32Or8, R"({"sinceSamples":0})", "8"},
      {Get::kU32Or8, R"({"k":null})", "8"},
      {Get::kU32Or8, R"({"k":3})", "3"},
      {Get::kU32Or8, R"({"k":-1})", "!expected an unsigned integer, found -1"},
      {Get::kBoolOrFalse, R"({})", "false"},
      {Get::kBoolOrFalse, R"({"k":null})", "false"},
      {Get::kBoolOrFalse, R"({"k":true})", "true"},
      {Get::kBoolOrFalse, R"({"k":"yes"})", "!expected true or false, found a string"},
  };
  for (const auto& c : cases) {
    const JsonArgs args = parse_ok(c.args, "cmd");
    std::string expected = c.expected;
    if (expected.starts_with('!')) {
      // The table holds just the reason, so the common prefix is added here; substr(1) drops the
      // mark already present, which would otherwise end up in the middle of the text.
      expected = "!invalid argument `k` for command `cmd`: " + expected.substr(1);
    }
    EXPECT_EQ(run(c.get, args, "k"), expected) << c.args;
  }
}

TEST(JsonArgs, ErrorTextNamesKeyCommandAndReason) {
  // Uses a key and a command other than k and cmd, to show that the message takes both names from
  // the calls.
  const JsonArgs args = parse_ok(R"({"firstTickSec":2.5})", "set_preview_ramp");
  EXPECT_EQ(args.u64("firstTickSec").error(),
            "invalid argument `firstTickSec` for command `set_preview_ramp`: expected an "
            "unsigned integer, found 2.5");
}

}  // namespace
}  // namespace tavrin
