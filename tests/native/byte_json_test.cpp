/*
 * Checks the encoder and decoder that carry byte strings as JSON arrays of decimal numbers.
 * Encoded text is compared literally and then fed back through decode; the decoder is also given
 * hand-written text, valid forms with white space as well as broken ones. decode answers either
 * the bytes or an error text, and the tests pin that text in full, so rewording a message means
 * changing the tables here. Long arrays carry one unusual element at each of many positions, which
 * shows that the position of an element does not change how it is judged.
 */
#include "base/byte_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::byte_json {
namespace {

// A linear congruential generator modulo 2^32 with a fixed start, so each run tests the same
// bytes. The top byte is taken because the low bits repeat quickly: with an odd factor and an odd
// increment the lowest bit merely alternates.
std::vector<uint8_t> pseudo_random_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  uint32_t x = 0x12345678;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

TEST(ByteJson, EncodesCompactDecimalArrays) {
  EXPECT_EQ(encode({}), "[]");
  const std::vector<uint8_t> bytes = {0, 9, 10, 99, 100, 255};
  EXPECT_EQ(encode(bytes), "[0,9,10,99,100,255]");

  // append adds only the array itself to the text already there; the comma before it and the
  // closing bracket are the caller's.
  std::string out = "[\"x\",";
  append(out, bytes);
  out += ']';
  EXPECT_EQ(out, "[\"x\",[0,9,10,99,100,255]]");
}

TEST(ByteJson, RoundTripsEveryValueAndLongInput) {
  std::vector<uint8_t> all(256);
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  // The long input becomes roughly 20 million characters: over evenly spread byte values a number
  // takes about 2.6 digits, plus its comma.
  for (const auto& bytes : {all, std::vector<uint8_t>{}, pseudo_random_bytes(5'760'044)}) {
    const std::string text = encode(bytes);
    auto back = decode(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, bytes);
  }
}

TEST(ByteJson, AcceptsJsonWhiteSpace) {
  // The cases use the four characters that JSON counts as white space (space, tab, line feed,
  // carriage return), before and after numbers, commas and brackets.
  const struct {
    const char* text;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"[]", {}},
      {" [ \n ] ", {}},
      {"[0]", {0}},
      {"[255]", {255}},
      {"[ 1 ,\n2\t,\r3 ]", {1, 2, 3}},
      {"\n[7,\n 8]\n", {7, 8}},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.bytes) << c.text;
  }
}

TEST(ByteJson, RejectsWithTheElementAndReason) {
  // Elements count from 0 and a bad number is quoted as written, so 01 and 1.0 are refused for
  // their form although their values would fit. Other kinds of value are named, not quoted. For
  // text that stops short, "at byte 1" means that element 1 was due but had not begun ("[1,"),
  // "after byte 1" that it was read and a comma or bracket was due ("[1,2").
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"[256]", "byte 0 is 256, expected an integer from 0 to 255"},
      {"[1,2,3,256]", "byte 3 is 256, expected an integer from 0 to 255"},
      {"[2555]", "byte 0 is 2555, expected an integer from 0 to 255"},
      {"[99999999999999999999]",
       "byte 0 is 99999999999999999999, expected an integer from 0 to 255"},
      {"[01]", "byte 0 is 01, expected an integer from 0 to 255"},
      {"[-0]", "byte 0 is -0, expected an integer from 0 to 255"},
      {"[-1]", "byte 0 is -1, expected an integer from 0 to 255"},
      {"[1.0]", "byte 0 is 1.0, expected an integer from 0 to 255"},
      {"[1e2]", "byte 0 is 1e2, expected an integer from 0 to 255"},
      {"[7,\"8\"]", "byte 1 is a string, expected an integer from 0 to 255"},
      {"[null]", "byte 0 is null, expected an integer from 0 to 255"},
      {"[[1]]", "byte 0 is an array, expected an integer from 0 to 255"},
      {"[,1]", "byte 0 is ',', expected an integer from 0 to 255"},
      {"[1,]", "byte 1 is missing after ','"},
      {"[1 2]", "expected ',' or ']' after byte 0, found 2"},
      {"[1;2]", "expected ',' or ']' after byte 0, found ';'"},
      {"[", "the array ends early at byte 0"},
      {"[1,", "the array ends early at byte 1"},
      {"[1,2", "the array ends early after byte 1"},
      {"[1]}", "text after the array: '}'"},
      {"[1][2]", "text after the array: an array"},
      {"", "expected an array of integers from 0 to 255, found the end of the text"},
      {"{}", "expected an array of integers from 0 to 255, found an object"},
      {"\"AAEC\"", "expected an array of integers from 0 to 255, found a string"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// A long array whose element `at` is `token`; the others cycle through
// values of one, two and three digits.
std::string long_array(size_t at, const std::string& token,
                       std::vector<uint8_t>* others = nullptr) {
  // The cycle follows the position, not the number of values written, so the token takes the place
  // of one value without shifting the rest: at = 2 gives 7,42,token,0,100 and so on. The others
  // then hold 159 values with no gap where the token stands.
  static const char* const kCycle[] = {"7", "42", "255", "0", "100"};
  std::string text = "[";
  for (size_t i = 0; i < 160; ++i) {
    if (i > 0) text += ',';
    if (i == at) {
      text += token;
    } else {
      text += kCycle[i % 5];
      if (others != nullptr) others->push_back(static_cast<uint8_t>(std::stoi(kCycle[i % 5])));
    }
  }
  return text + "]";
}

TEST(ByteJson, ErrorsInsideLongArraysNameTheElement) {
  // An empty token leaves two commas in a row, or one right after the bracket, so the decoder
  // reports the comma it found in place of a number.
  const struct {
    std::string token;
    std::string shown;
  } bad[] = {
      {"256", "256"}, {"999", "999"},   {"2555", "2555"},      {"01", "01"},
      {"00", "00"},   {"0000", "0000"}, {"-1", "-1"},          {"1.0", "1.0"},
      {"1e2", "1e2"}, {"", "','"},      {"\"7\"", "a string"},
  };
  // Stopping at 150 of 160 elements keeps a comma after the token. At the last position an empty
  // token would leave ",]", which has a different message.
  for (size_t at = 0; at < 150; ++at) {
    for (const auto& b : bad) {
      auto r = decode(long_array(at, b.token));
      ASSERT_FALSE(r.has_value()) << at << " " << b.token;
      EXPECT_EQ(r.error(), "byte " + std::to_string(at) + " is " + b.shown +
                               ", expected an integer from 0 to 255")
          << at << " " << b.token;
    }
  }
}

TEST(ByteJson, WhiteSpaceInsideLongArraysIsAccepted) {
  for (size_t at = 0; at < 150; ++at) {
    for (const char* token : {" 9", "9 ", "\n9\t", "\r\n 9 \r\n"}) {
      std::vector<uint8_t> others;
      auto r = decode(long_array(at, token, &others));
      ASSERT_TRUE(r.has_value()) << at << ": " << r.error();
      // Each token reads as 9 once its white space is skipped; the helper left that value out, so
      // it is put in at its position before comparing.
      others.insert(others.begin() + static_cast<std::ptrdiff_t>(at), 9);
      EXPECT_EQ(*r, others) << at;
    }
  }
}

TEST(ByteJson, EveryTruncationOfAnArrayFails) {
  const std::string text = encode(std::vector<uint8_t>{0, 12, 255, 7});
  // The text is [0,12,255,7], 12 characters long. n stops at 11, so each prefix lacks at least the
  // closing bracket, and n = 0 passes an empty range.
  for (size_t n = 0; n < text.size(); ++n) {
    // The text is read through an exact-size copy so that a read past the
    // end is caught by the sanitizers.
    const std::vector<char> prefix(text.begin(), text.begin() + n);
    EXPECT_FALSE(decode({prefix.data(), prefix.size()}).has_value()) << text.substr(0, n);
  }
}

}  // namespace
}  // namespace tavrin::byte_json
