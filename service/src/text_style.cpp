/*
 * Rewrites text into one of nine named styles. apply_style first collapses the blanks, and the
 * later steps depend on that. "clean" and "casual" work on the whole text. The other styles cut it
 * into closed sentences, and the style then picks the prefix and separator that join them, or
 * keeps the first one. The helpers share no mutable state.
 */
#include "text_style.h"

#include <array>
#include <vector>

namespace tavrin::service {
namespace {

constexpr std::array<std::string_view, 9> kStyles = {
    "clean", "casual", "business", "email", "notes", "task", "brief", "post", "poet"};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string collapse_blanks(std::string_view text) {
  std::string out;
  bool pending = false;
  for (char c : text) {
    if (is_blank(c)) {
      // A blank only notes that a space is due, and the next visible character writes it. Leading
      // blanks find `out` empty and trailing ones are never followed up, so "  a \t b " becomes "a
      // b".
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

// Case mapping for ASCII and the basic Cyrillic block; other characters stay.
char32_t map_case(char32_t cp, bool upper) {
  if (upper) {
    if (cp >= U'a' && cp <= U'z') return cp - 32;
    if (cp >= 0x430 && cp <= 0x44F) return cp - 0x20;
    // This letter lies outside the contiguous range, 0x50 from its capital, so the 0x20 offset
    // does not fit it.
    if (cp == 0x451) return 0x401;
  } else {
    if (cp >= U'A' && cp <= U'Z') return cp + 32;
    if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
    if (cp == 0x401) return 0x451;
  }
  return cp;
}

// Maps the case of the UTF-8 character at `at` in place; returns its length.
size_t case_char(std::string& s, size_t at, bool upper) {
  unsigned char c = static_cast<unsigned char>(s[at]);
  if (c < 0x80) {
    s[at] = static_cast<char>(map_case(c, upper));
    return 1;
  }
  if ((c & 0xE0) == 0xC0 && at + 1 < s.size()) {
    unsigned char c2 = static_cast<unsigned char>(s[at + 1]);
    if ((c2 & 0xC0) != 0x80) return 1;
    char32_t cp = map_case(static_cast<char32_t>((c & 0x1F) << 6 | (c2 & 0x3F)), upper);
    if (cp < 0x800) {
      // Both bytes are rewritten because the lead byte can change: D1 80 (U+0440) becomes D0 A0
      // (U+0420).
      s[at] = static_cast<char>(0xC0 | (cp >> 6));
      s[at + 1] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return 2;
  }
  // Longer characters and stray bytes stay unchanged. The length is at least 1, so lower_all moves
  // on even through malformed UTF-8.
  size_t len = 1;
  while (at + len < s.size() && (static_cast<unsigned char>(s[at + len]) & 0xC0) == 0x80) ++len;
  return len;
}

std::string lower_all(std::string s) {
  for (size_t i = 0; i < s.size();) i += case_char(s, i, false);
  return s;
}

std::string capitalise(std::string s) {
  if (!s.empty()) case_char(s, 0, true);
  return s;
}

bool ends_sentence(char c) { return c == '.' || c == '!' || c == '?'; }

std::string with_period(std::string s) {
  if (!s.empty() && !ends_sentence(s.back()) && !s.ends_with("\xE2\x80\xA6")) s += '.';
  return s;
}

// Sentences of collapsed text, each capitalised and closed.
std::vector<std::string> sentences(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // An end mark counts only before a space or at the end of the text, so "3.5" stays whole and
    // "Wait... what" is cut after the third dot.
    if (ends_sentence(text[i]) && (i + 1 == text.size() || text[i + 1] == ' ')) {
      out.push_back(text.substr(start, i + 1 - start));
      // Skips the mark and the single space that collapsing leaves. After a final mark this passes
      // the end, and the check below the loop then adds nothing.
      start = i + 2;
    }
  }
  if (start < text.size()) out.push_back(text.substr(start));
  for (auto& s : out) s = with_period(capitalise(std::move(s)));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view prefix,
                 std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += prefix;
    out += parts[i];
  }
  return out;
}

}  // namespace

bool is_known_style(std::string_view style) {
  for (auto s : kStyles)
    if (s == style) return true;
  return false;
}

std::optional<std::string> apply_style(std::string_view text, std::string_view style) {
  if (!is_known_style(style)) return std::nullopt;
  std::string base = collapse_blanks(text);
  if (base.empty()) return std::string();
  if (style == "clean") return with_period(capitalise(base));
  if (style == "casual") {
    std::string s = lower_all(base);
    // Drops a lone final period but keeps an ellipsis typed as dots.
    if (s.ends_with('.') && !s.ends_with("..")) s.pop_back();
    return s;
  }
  auto parts = sentences(base);
  if (style == "notes") return join(parts, "- ", "\n");
  if (style == "task") return join(parts, "- [ ] ", "\n");
  // front() has an element, since a non-empty base yields at least one sentence.
  if (style == "brief") return parts.front();
  if (style == "poet") return join(parts, "", "\n");
  return join(parts, "", " ");  // business, email, post
}

}  // namespace tavrin::service
