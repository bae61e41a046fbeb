/*
 * Checks the text of a JSON object in one pass, splits it into its top-level members, and decodes
 * a member's value when an accessor asks for it. Parsing keeps each value as a slice of the input,
 * so the caller's text must outlive the slices. The decoders rely on that first pass: they get
 * complete, valid, non-empty values without white space around them. Accessors pair a key with a
 * decoder, and two shared templates do the lookup and add key and command to the error.
 */
#include "base/json_args.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/byte_json.h"
#include "base/char_masks.h"
#include "base/utf8.h"

namespace tavrin {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
// Characters below '0' wrap to large unsigned values, so one comparison covers both ends of the
// range.
bool is_digit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `cp` must be a code point up to 0x10FFFF and no surrogate, which `escape` ensures. Example:
// 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// What a value's JSON text is, for error texts. Strings are never quoted so
// that no secret ends up in a log line.
std::string describe(std::string_view value) {
  // Must come before `front()`, which needs at least one character.
  if (value.empty()) return "nothing";
  switch (value.front()) {
    case '"':
      return "a string";
    case '[':
      return "an array";
    case '{':
      return "an object";
    default:
      break;
  }
  constexpr size_t kMax = 32;
  if (value.size() > kMax) return std::string(value.substr(0, kMax)) + "...";
  return std::string(value);
}

// Validating scanner over JSON text (RFC 8259). Nesting is tracked on an
// explicit stack, so deep input cannot exhaust the call stack.
class Scanner {
 public:
  // Keeps pointers into `text`, which must outlive the scanner and the slices it returns.
  explicit Scanner(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // The whole text as one object: its members in order of appearance.
  Result<std::vector<std::pair<std::string, std::string_view>>> object() {
    // Repeated keys are all kept here; `raw` decides which one counts.
    std::vector<std::pair<std::string, std::string_view>> members;
    skip_ws();
    if (p_ == end_ || *p_ != '{') {
      const char* start = p_;
      // The value is read only to name it in the error. It is named when it is valid and nothing
      // but white space follows; otherwise the general message is used.
      if (p_ != end_ && value()) {
        const std::string_view found(start, p_);
        skip_ws();
        if (p_ == end_) return Err("expected a JSON object, found " + describe(found));
      }
      // No progress and nothing left means the text was empty or blank.
      return Err(p_ == start && p_ == end_ ? "expected a JSON object, found no text"
                                           : "expected a JSON object");
    }
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        skip_ws();
        std::string key;
        // A key is required after each comma, so a trailing one, as in {"a":1,}, fails here.
        if (auto s = member_key(&key); !s) return Err(s.error());
        skip_ws();
        const char* start = p_;
        if (auto s = value(); !s) return Err(s.error());
        // The slice runs from the value's first character to just past its last. The decoders
        // depend on this when they look at `front()` or compare the whole slice.
        members.emplace_back(std::move(key), std::string_view(start, p_));
        skip_ws();
        if (p_ != end_ && *p_ == ',') {
          ++p_;
          continue;
        }
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          break;
        }
        return malformed("expected ',' or '}'");
      }
    }
    skip_ws();
    if (p_ != end_) return malformed("unexpected text after the object");
    return members;
  }

  // One complete value starting at the current position (after white space).
  Status value() {
    std::vector<char> open;  // '[' or '{' of each container entered
    // Each turn reads the start of one value. Entering a non-empty container uses `continue` to
    // reach its first element; a finished value uses `break` to reach the closing loop below. For
    // [1,{"a":2}] the stack goes from '[' to '[{', back to '[' and then to empty.
    for (;;) {
      skip_ws();
      if (p_ == end_) return malformed("unexpected end of text");
      switch (*p_) {
        case '{':
          ++p_;
          skip_ws();
          // An empty container is already a complete value. It is not pushed, since a pushed one
          // must be followed by an element.
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            break;
          }
          open.push_back('{');
          // The key is consumed here, so the next turn starts at the member's value.
          if (auto s = member_key(nullptr); !s) return s;
          continue;
        case '[':
          ++p_;
          skip_ws();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            break;
          }
          open.push_back('[');
          continue;
        case '"':
          if (auto s = string(nullptr); !s) return s;
          break;
        case 't':
          if (auto s = literal("true"); !s) return s;
          break;
        case 'f':
          if (auto s = literal("false"); !s) return s;
          break;
        case 'n':
          if (auto s = literal("null"); !s) return s;
          break;
        default:
          if (*p_ != '-' && !is_digit(*p_)) return malformed("unexpected character");
          if (auto s = number(); !s) return s;
          // Long runs of numbers (byte arrays) stay in this tight loop.
          // Long runs of integers (byte arrays) are checked 64 characters at
          // a time while a block holds only digits and commas: every element
          // must be non-empty without a leading zero. Anything else goes back
          // to the general path, unconsumed.
          if (!open.empty() && open.back() == '[') {
            // Needs 65 readable characters: the comma at `p_` and the 64 classified after it.
            while (end_ - p_ >= 65 && p_[0] == ',') {
              const auto m = char_masks::classify_64(p_ + 1);
              if ((m.comma | m.digit) != ~uint64_t{0} || m.comma == 0) break;
              // Bit 0 is set because the comma at `p_` precedes the block; the other bits mark the
              // character after each comma. In a block starting "10,07," the starts are bits 0, 3
              // and 6, and bit 3 is a zero with a digit behind it, so the block is left to the
              // general path. Only syntax counts here: 300 passes, and `byte_json::decode` refuses
              // it later.
              const uint64_t starts = (m.comma << 1) | 1;
              if (((starts & m.comma) | (starts & m.zero & (m.digit >> 1))) != 0) break;
              // Stopping on a comma keeps the loop's condition true for the next block, and an
              // element cut off by the block's end is read again in full. With the last comma at
              // bit 61, `p_` moves by 62.
              p_ += 1 + (63 - std::countl_zero(m.comma));  // to the block's last comma
            }
          }
          break;
      }
      // A value is complete: close containers or go on to the next element.
      for (;;) {
        // Returns before skipping white space, so `p_` stands right after the value and the
        // caller's slice ends there.
        if (open.empty()) return {};
        skip_ws();
        if (p_ == end_) return malformed("unexpected end of text");
        const char close = open.back() == '{' ? '}' : ']';
        if (*p_ == close) {
          ++p_;
          open.pop_back();
          // The closed container is itself a finished value of its parent, so the parent is
          // checked next.
          continue;
        }
        if (*p_ != ',')
          return malformed(open.back() == '{' ? "expected ',' or '}'" : "expected ',' or ']'");
        ++p_;
        // In an object a key must follow the comma. In an array the outer loop asks for a value,
        // so [1,] fails there at the ']'.
        if (open.back() == '{') {
          skip_ws();
          if (auto s = member_key(nullptr); !s) return s;
        }
        break;
      }
    }
  }

  // A string at the current position; its decoded text goes to `out`.
  Status string(std::string* out) {
    // A null `out` checks the string without storing it, as for keys of nested objects.
    if (p_ == end_ || *p_ != '"') return malformed("expected a string");
    ++p_;
    for (;;) {
      const char* run = p_;
      // Takes a run of plain ASCII in one append. The run ends at a quote, a backslash, a control
      // character or a byte from 0x80 up, each handled below.
      while (p_ != end_ && static_cast<unsigned char>(*p_) >= 0x20 && *p_ != '"' && *p_ != '\\' &&
             static_cast<unsigned char>(*p_) < 0x80) {
        ++p_;
      }
      if (out != nullptr) out->append(run, p_);
      if (p_ == end_) return malformed("unterminated string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return {};
      }
      if (c == '\\') {
        if (auto s = escape(out); !s) return s;
      } else if (c < 0x20) {
        return malformed("control character in a string");
      } else {
        const size_t len = utf8::sequence_length({p_, end_});
        if (len == 0) return malformed("invalid UTF-8 in a string");
        if (out != nullptr) out->append(p_, len);
        p_ += len;
      }
    }
  }

 private:
  void skip_ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }

  std::unexpected<std::string> malformed(std::string_view what) const {
    return Err("malformed JSON at offset " + std::to_string(p_ - begin_) + ": " +
               std::string(what));
  }

  // A member's key and the ':' after it.
  Status member_key(std::string* key) {
    if (p_ == end_ || *p_ != '"') return malformed("expected a key");
    if (auto s = string(key); !s) return s;
    skip_ws();
    if (p_ == end_ || *p_ != ':') return malformed("expected ':'");
    ++p_;
    return {};
  }

  Status literal(std::string_view word) {
    // The length is tested first so that the view stays inside the text. A word with extra
    // letters, such as truex, passes here and fails at the caller's check for what follows a
    // value.
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return malformed("unexpected character");
    }
    p_ += word.size();
    return {};
  }

  // Called with `p_` on '-' or a digit, so the first read needs no end check.
  Status number() {
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) return malformed("malformed number");
    // A leading zero ends the integer part. For 012 the scan stops after the 0, and the caller
    // then rejects the 1 where a separator is due.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return malformed("malformed number");
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return malformed("malformed number");
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    return {};
  }

  Result<uint32_t> hex4() {
    if (end_ - p_ < 4) return malformed("malformed \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      // `p_` moves only after all four digits are good, so an error gives the offset of the first
      // of them.
      const int h = hex_value(p_[i]);
      if (h < 0) return malformed("malformed \\u escape");
      v = v * 16 + static_cast<uint32_t>(h);
    }
    p_ += 4;
    return v;
  }

  Status escape(std::string* out) {
    ++p_;  // the backslash
    if (p_ == end_) return malformed("unterminated string");
    // Stays 0 only for the u escape, as each short escape stands for a non-zero character. An
    // escaped code point 0 therefore still takes the path through `hex4`.
    char plain = 0;
    switch (*p_) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return malformed("unknown escape");
    }
    ++p_;
    if (plain != 0) {
      if (out != nullptr) *out += plain;
      return {};
    }
    auto cp = hex4();
    if (!cp) return Err(cp.error());
    // A low surrogate counts only as the second half of a pair, which is read below.
    if (*cp >= 0xDC00 && *cp <= 0xDFFF) return malformed("lone low surrogate");
    // Code points above 0xFFFF arrive as two escapes. For D83D and DE00 the halves give 0x3D
    // shifted left by 10, which is 0xF400, and 0x200; with 0x10000 added the result is 0x1F600.
    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return malformed("lone high surrogate");
      p_ += 2;
      auto low = hex4();
      if (!low) return Err(low.error());
      if (*low < 0xDC00 || *low > 0xDFFF) return malformed("lone high surrogate");
      *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    if (out != nullptr) append_utf8(*out, *cp);
    return {};
  }

  // Kept only to compute offsets for error messages.
  const char* begin_;
  // The next unread character; it equals `end_` when the text is used up.
  const char* p_;
  const char* end_;
};

// ---- value decoders: the value's JSON text (already validated) to a value,
// or the reason it does not fit.

Result<std::string> decode_text(std::string_view v) {
  if (v.front() != '"') return Err("expected a string, found " + describe(v));
  std::string out;
  // The quotes do not count, and decoding does not lengthen the text: a six-character escape gives
  // at most three bytes, a pair of them four. The subtraction is sound because a validated string
  // has both its quotes.
  out.reserve(v.size() - 2);
  Scanner scanner(v);
  if (auto s = scanner.string(&out); !s) return Err(s.error());
  return out;
}

Result<bool> decode_bool(std::string_view v) {
  if (v == "true") return true;
  if (v == "false") return false;
  return Err("expected true or false, found " + describe(v));
}

Result<uint64_t> decode_unsigned(std::string_view v, uint64_t max) {
  // Refuses signs, fractions and exponents, so 1.0 and 1e3 are errors even though their values are
  // whole.
  for (const char c : v) {
    if (!is_digit(c)) return Err("expected an unsigned integer, found " + describe(v));
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  // A number too large for 64 bits sets `ec` instead of wrapping, so it is refused like one above
  // `max`.
  if (ec != std::errc() || end != v.data() + v.size() || value > max) {
    return Err("expected an unsigned integer no greater than " + std::to_string(max) + ", found " +
               describe(v));
  }
  return value;
}

Result<uint32_t> decode_u32(std::string_view v) {
  auto r = decode_unsigned(v, std::numeric_limits<uint32_t>::max());
  if (!r) return Err(r.error());
  return static_cast<uint32_t>(*r);
}

Result<uint64_t> decode_u64(std::string_view v) {
  return decode_unsigned(v, std::numeric_limits<uint64_t>::max());
}

Result<double> decode_f64(std::string_view v) {
  // Strings, containers and words are turned away by their first character, before the parser
  // runs.
  if (v.front() != '-' && !is_digit(v.front()))
    return Err("expected a number, found " + describe(v));
  // nlohmann reads numbers independently of the process locale.
  const auto j = nlohmann::json::parse(v, nullptr, false);
  // With exceptions turned off, a failed parse gives a discarded value instead of throwing.
  if (j.is_discarded() || !j.is_number())
    return Err("expected a finite number, found " + describe(v));
  const double d = j.get<double>();
  if (!std::isfinite(d)) return Err("expected a finite number, found " + describe(v));
  return d;
}

Result<std::vector<uint8_t>> decode_bytes(std::string_view v) {
  if (v.front() != '[') {
    return Err("expected an array of integers from 0 to 255, found " + describe(v));
  }
  return byte_json::decode(v);
}

// Hands back the object's JSON text undecoded, still a view into the text that was parsed.
Result<std::string_view> decode_object(std::string_view v) {
  if (v.front() != '{') return Err("expected an object, found " + describe(v));
  return v;
}

}  // namespace

Result<JsonArgs> JsonArgs::parse(std::string_view text, std::string_view command) {
  Scanner scanner(text);
  auto members = scanner.object();
  if (!members) {
    return Err("invalid arguments for command `" + std::string(command) + "`: " + members.error());
  }
  // Moving the members leaves the slices valid, since they point into `text` and not into the
  // vector.
  return JsonArgs(command, std::move(*members));
}

std::optional<std::string_view> JsonArgs::raw(std::string_view key) const {
  // Searched from the back, so the last of several equal keys wins: {"a":1,"a":2} gives 2 for a.
  for (auto it = values_.rbegin(); it != values_.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return std::nullopt;
}

// `decode` takes the value's slice and returns a `Result<T>`. A missing key becomes an error of
// the same type, so both kinds of failure get the same prefix with key and command.
template <typename T, typename Decode>
Result<T> JsonArgs::required(std::string_view key, Decode decode) const {
  const auto v = raw(key);
  Result<T> r = v ? decode(*v) : Result<T>(Err("missing required key"));
  if (!r) {
    return Err("invalid argument `" + std::string(key) + "` for command `" + std::string(command_) +
               "`: " + r.error());
  }
  return r;
}

template <typename T, typename Decode>
Result<std::optional<T>> JsonArgs::optional(std::string_view key, Decode decode) const {
  const auto v = raw(key);
  // A missing key and a null both give an empty optional. Any other value goes through `required`,
  // so a value of the wrong type stays an error.
  if (!v || *v == "null") return std::optional<T>();
  auto r = required<T>(key, decode);
  if (!r) return Err(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

// The plain accessors go through `required`, where a null reaches the decoder and is refused as a
// value of the wrong type.
Result<std::string> JsonArgs::text(std::string_view key) const {
  return required<std::string>(key, decode_text);
}
Result<std::optional<std::string>> JsonArgs::text_or_null(std::string_view key) const {
  return optional<std::string>(key, decode_text);
}
Result<bool> JsonArgs::boolean(std::string_view key) const {
  return required<bool>(key, decode_bool);
}
Result<std::optional<bool>> JsonArgs::boolean_or_null(std::string_view key) const {
  return optional<bool>(key, decode_bool);
}
Result<uint32_t> JsonArgs::u32(std::string_view key) const {
  return required<uint32_t>(key, decode_u32);
}
Result<std::optional<uint32_t>> JsonArgs::u32_or_null(std::string_view key) const {
  return optional<uint32_t>(key, decode_u32);
}
Result<uint64_t> JsonArgs::u64(std::string_view key) const {
  return required<uint64_t>(key, decode_u64);
}
Result<std::optional<uint64_t>> JsonArgs::u64_or_null(std::string_view key) const {
  return optional<uint64_t>(key, decode_u64);
}
Result<double> JsonArgs::f64(std::string_view key) const {
  return required<double>(key, decode_f64);
}
Result<std::optional<double>> JsonArgs::f64_or_null(std::string_view key) const {
  return optional<double>(key, decode_f64);
}
Result<std::vector<uint8_t>> JsonArgs::bytes(std::string_view key) const {
  return required<std::vector<uint8_t>>(key, decode_bytes);
}
// The result can be given to `JsonArgs::parse` again to read the nested members.
Result<std::string_view> JsonArgs::object(std::string_view key) const {
  return required<std::string_view>(key, decode_object);
}

// The fallback covers a missing key or a null only; a value that does not decode is still
// reported.
Result<bool> JsonArgs::boolean_or(std::string_view key, bool fallback) const {
  auto r = boolean_or_null(key);
  if (!r) return Err(std::move(r.error()));
  return r->value_or(fallback);
}

Result<uint32_t> JsonArgs::u32_or(std::string_view key, uint32_t fallback) const {
  auto r = u32_or_null(key);
  if (!r) return Err(std::move(r.error()));
  return r->value_or(fallback);
}

}  // namespace tavrin
