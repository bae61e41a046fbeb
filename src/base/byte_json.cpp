#include "base/byte_json.h"

#include <array>
#include <bit>
#include <cstring>

#include "base/char_masks.h"
#include "base/huge_pages.h"

namespace tavrin::byte_json {

namespace {

// "0," to "255,": the decimal digits of each byte value followed by a comma,
// padded to four characters so that every element is one 4-byte copy.
struct DigitTable {
  std::array<std::array<char, 4>, 256> text{};
  std::array<uint8_t, 256> length{};
};

constexpr DigitTable make_digit_table() {
  DigitTable t;
  for (int v = 0; v < 256; ++v) {
    int n = 0;
    if (v >= 100) t.text[v][n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) t.text[v][n++] = static_cast<char>('0' + v / 10 % 10);
    t.text[v][n++] = static_cast<char>('0' + v % 10);
    t.text[v][n++] = ',';
    t.length[v] = static_cast<uint8_t>(n);
  }
  return t;
}

constexpr DigitTable kDigits = make_digit_table();

// Place values of the first three characters of a number n digits long.
constexpr unsigned kScale[4][3] = {{0, 0, 0}, {1, 0, 0}, {10, 1, 0}, {100, 10, 1}};

unsigned value_of(char c) { return static_cast<unsigned char>(c - '0'); }

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }
bool is_number_char(char c) {
  return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

const char* skip_ws(const char* p, const char* end) {
  while (p != end && is_ws(*p)) ++p;
  return p;
}

size_t count_commas(const char* p, const char* end) {
  size_t n = 0;
  for (; end - p >= 64; p += 64)
    n += static_cast<size_t>(std::popcount(char_masks::classify_64(p).comma));
  for (; p != end; ++p) n += *p == ',';
  return n;
}

// A short description of the token at `p` for error texts.
std::string describe(const char* p, const char* end) {
  if (p == end) return "the end of the text";
  const char c = *p;
  if (is_number_char(c)) {
    const char* q = p;
    while (q != end && is_number_char(*q) && q - p < 24) ++q;
    std::string token(p, q);
    if (q != end && is_number_char(*q)) token += "...";
    return token;
  }
  if (c == '"') return "a string";
  if (c == '[') return "an array";
  if (c == '{') return "an object";
  if (c >= 'a' && c <= 'z') {
    const char* q = p;
    while (q != end && *q >= 'a' && *q <= 'z' && q - p < 8) ++q;
    return std::string(p, q);
  }
  if (c > 0x20 && c < 0x7F) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  const auto u = static_cast<unsigned char>(c);
  return std::string("byte 0x") + kHex[u >> 4] + kHex[u & 15];
}

std::unexpected<std::string> element_error(size_t index, const char* p, const char* end) {
  return Err("byte " + std::to_string(index) + " is " + describe(p, end) +
             ", expected an integer from 0 to 255");
}

}  // namespace

void append(std::string& out, std::span<const uint8_t> bytes) {
  const size_t old = out.size();
  if (bytes.empty()) {
    out += "[]";
    return;
  }
  // Four characters per element at most ("255,"), plus the brackets; the
  // last comma becomes the closing bracket.
  out.resize_and_overwrite(old + 1 + 4 * bytes.size(), [&](char* buf, size_t size) {
    advise_huge_pages(buf + old, size - old);
    char* o = buf + old;
    *o++ = '[';
    for (const uint8_t b : bytes) {
      std::memcpy(o, kDigits.text[b].data(), 4);
      o += kDigits.length[b];
    }
    o[-1] = ']';
    return static_cast<size_t>(o - buf);
  });
}

std::string encode(std::span<const uint8_t> bytes) {
  std::string out;
  append(out, bytes);
  return out;
}

Result<std::vector<uint8_t>> decode(std::string_view json) {
  const char* p = json.data();
  const char* const end = p + json.size();
  p = skip_ws(p, end);
  if (p == end || *p != '[') {
    return Err("expected an array of integers from 0 to 255, found " + describe(p, end));
  }
  ++p;
  // There are at most one more elements than commas. Sizing the output by
  // them touches no more memory than the bytes need: on a fresh allocation
  // the page faults cost more than this count.
  std::vector<uint8_t> out;
  out.reserve(count_commas(p, end) + 1);
  advise_huge_pages(out.data(), out.capacity());
  out.resize(out.capacity());
  uint8_t* o = out.data();
  p = skip_ws(p, end);
  const char* fast_from = p;
  if (p != end && *p == ']') {
    ++p;
  } else {
    for (size_t index = 0;; ++index) {
      // Fast path: blocks of 64 characters that hold only digits and commas
      // are read with no data-dependent branch per element. A block holding
      // anything else, or an element in error, is left to the careful path,
      // which then reads element by element for the next 64 characters.
      while (p >= fast_from && end - p >= 68) {
        const auto m = char_masks::classify_64(p);
        if ((m.comma | m.digit) != ~uint64_t{0} || m.comma == 0) {
          fast_from = p + 64;
          break;
        }
        // Element starts: the block's first character and each one after a
        // comma. An empty element, a leading zero or a run of four digits
        // is an error; so is a value above 255, checked per element.
        const uint64_t starts = (m.comma << 1) | 1;
        if (((starts & m.comma) | (starts & m.zero & (m.digit >> 1)) |
             (m.digit & (m.digit >> 1) & (m.digit >> 2) & (m.digit >> 3))) != 0) {
          fast_from = p + 64;
          break;
        }
        uint8_t* const block_out = o;
        uint64_t commas = m.comma;
        unsigned start = 0;
        unsigned bad = 0;
        while (commas != 0) {
          const auto end_of_element = static_cast<unsigned>(std::countr_zero(commas));
          commas &= commas - 1;
          const char* e = p + start;
          const unsigned* scale = kScale[(end_of_element - start) & 3];
          const unsigned v =
              value_of(e[0]) * scale[0] + value_of(e[1]) * scale[1] + value_of(e[2]) * scale[2];
          bad |= v > 255;
          *o++ = static_cast<uint8_t>(v);
          start = end_of_element + 1;
        }
        if (bad != 0) {
          o = block_out;
          fast_from = p + 64;
          break;
        }
        index += static_cast<size_t>(o - block_out);
        p += start;
      }
      p = skip_ws(p, end);
      if (p == end || !is_digit(*p)) {
        if (p == end) return Err("the array ends early at byte " + std::to_string(index));
        if (*p == ']' && index > 0) {
          return Err("byte " + std::to_string(index) + " is missing after ','");
        }
        return element_error(index, p, end);
      }
      const char* const start = p;
      unsigned value = static_cast<unsigned>(*p++ - '0');
      if (value != 0) {
        while (p != end && is_digit(*p) && value <= 255) value = value * 10 + (*p++ - '0');
      }
      if (value > 255 || (p != end && is_number_char(*p))) return element_error(index, start, end);
      *o++ = static_cast<uint8_t>(value);

      if (p != end && *p == ',') {
        ++p;
        if (p != end && is_ws(*p)) p = skip_ws(p, end);
        continue;
      }
      p = skip_ws(p, end);
      if (p == end) return Err("the array ends early after byte " + std::to_string(index));
      if (*p == ']') {
        ++p;
        break;
      }
      if (*p == ',') {
        p = skip_ws(p + 1, end);
        continue;
      }
      return Err("expected ',' or ']' after byte " + std::to_string(index) + ", found " +
                 describe(p, end));
    }
  }
  p = skip_ws(p, end);
  if (p != end) return Err("text after the array: " + describe(p, end));
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

}  // namespace tavrin::byte_json
