/*
 * Matches window labels against glob patterns and allows an operation when a single capability has
 * both a matching pattern and the exact operation name. A pattern is validated in full before
 * matching, so the matcher can read escapes and classes without checking for errors again.
 * Validation and matching both read classes through match_class and so agree on where each one
 * ends.
 */
#include "platform/framework/permissions.h"

#include <algorithm>
#include <optional>

namespace tavrin::platform {
namespace {

struct ClassMatch {
  bool matched = false;
  size_t end = 0;  // index just past the closing `]`
};

// Reads one class member byte at `i` (an escape takes two bytes).
std::optional<unsigned char> member_byte(std::string_view p, size_t& i) {
  if (i >= p.size()) return std::nullopt;
  if (p[i] == '\\') {
    if (i + 1 >= p.size()) return std::nullopt;
    i += 2;
    // The index is already past both bytes, so the escaped one is just behind it.
    return static_cast<unsigned char>(p[i - 1]);
  }
  return static_cast<unsigned char>(p[i++]);
}

// The class opening at `open` (a `[`) tested against byte `c`; an error text
// when it is malformed.
Result<ClassMatch> match_class(std::string_view p, size_t open, unsigned char c) {
  size_t i = open + 1;
  bool negate = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  // Lets a ] in first place, also after the negation sign, be a member: []a] holds ] and a.
  bool first = true;
  for (;;) {
    if (i >= p.size()) return Err("unterminated character class");
    if (p[i] == ']' && !first) break;
    first = false;
    auto lo = member_byte(p, i);
    if (!lo) return Err("unterminated character class");
    unsigned char hi = *lo;
    // A - right before the closing ] is an ordinary member: [a-] holds a and -, while [a-c] is a
    // range.
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      ++i;
      auto upper = member_byte(p, i);
      if (!upper) return Err("unterminated character class");
      hi = *upper;
      if (hi < *lo)
        return Err("inverted range `" + std::string(1, static_cast<char>(*lo)) + "-" +
                   std::string(1, static_cast<char>(hi)) + "`");
    }
    if (c >= *lo && c <= hi) hit = true;
  }
  // Negation flips the hit: for [!a] and the byte b, hit is false and negate true, so it matches.
  return ClassMatch{hit != negate, i + 1};
}

}  // namespace

Status validate_glob(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size();) {
    switch (pattern[i]) {
      case '\\':
        if (i + 1 >= pattern.size()) return Err("dangling escape at the end");
        i += 2;
        break;
      case '[': {
        // The byte tested is irrelevant here; only the error and the end index are used.
        auto cls = match_class(pattern, i, 0);
        if (!cls) return Err(cls.error());
        i = cls->end;
        break;
      }
      default:
        ++i;
    }
  }
  return {};
}

bool glob_match(std::string_view pattern, std::string_view text) {
  if (!validate_glob(pattern)) return false;
  constexpr size_t kNone = std::string_view::npos;
  size_t p = 0;
  size_t t = 0;
  size_t star_p = kNone;  // pattern index after the last `*`
  size_t star_t = 0;      // text index that `*` is currently taken to end at
  while (t < text.size()) {
    if (p < pattern.size()) {
      const char c = pattern[p];
      if (c == '*') {
        star_p = ++p;
        star_t = t;
        continue;
      }
      bool ok = false;
      size_t next = p + 1;
      if (c == '?') {
        ok = true;
      } else if (c == '[') {
        auto cls = match_class(pattern, p, static_cast<unsigned char>(text[t]));
        ok = cls->matched;
        next = cls->end;
      } else if (c == '\\') {
        // Validation has ruled out a trailing backslash, so the next byte exists.
        ok = pattern[p + 1] == text[t];
        next = p + 2;
      } else {
        ok = c == text[t];
      }
      if (ok) {
        p = next;
        ++t;
        continue;
      }
    }
    if (star_p == kNone) return false;
    // On a mismatch the last star takes one more byte and matching resumes after it. For a*bc on
    // abbc, the star starts empty, b matches, c fails on the second b; the star then takes the
    // first b and bc fits the rest.
    p = star_p;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // With the text used up, anything left but stars still needs a byte: ab? fails on ab, ab*
  // matches.
  return p == pattern.size();
}

bool is_allowed(std::span<const Capability> capabilities, std::string_view window,
                std::string_view operation) {
  for (const auto& cap : capabilities) {
    bool window_ok = std::any_of(cap.windows.begin(), cap.windows.end(),
                                 [&](const std::string& g) { return glob_match(g, window); });
    // Both conditions must hold within one capability; a window from one and an operation from
    // another do not add up to a grant.
    if (window_ok &&
        std::find(cap.operations.begin(), cap.operations.end(), operation) != cap.operations.end())
      return true;
  }
  return false;
}

}  // namespace tavrin::platform
