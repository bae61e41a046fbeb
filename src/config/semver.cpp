/*
 * Parses strict semantic versions, writes them back as text and orders them. parse_semver() cuts
 * the build metadata off first, then the pre-release, and reads the three numbers from what is
 * left. compare() relies on the checks made there, above all that numeric pre-release identifiers
 * have no leading zero, so a SemVer filled in by hand must keep that rule. Build metadata is kept
 * and printed but has no part in the ordering.
 */
#include "config/semver.h"

#include <charconv>

namespace tavrin::config {
namespace {

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// False for an empty text, which is how parse_number() rejects the missing middle part of 1..3.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

Result<uint64_t> parse_number(std::string_view part, std::string_view what) {
  if (!all_digits(part)) return Err(std::string(what) + " is not a number");
  // A lone 0 is fine; 01 is not.
  if (part.size() > 1 && part[0] == '0') return Err(std::string(what) + " has a leading zero");
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The part holds only digits by now, so a failure means overflow: 18446744073709551615 still
  // fits, one more does not.
  if (ec != std::errc() || end != part.data() + part.size())
    return Err(std::string(what) + " is out of range");
  return value;
}

// Dot-separated identifiers; numeric ones of a pre-release have no leading zero.
Status check_identifiers(std::string_view s, bool numeric_rule, std::string_view what) {
  if (s.empty()) return Err(std::string(what) + " is empty");
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    // After a trailing dot, as in rc., start equals the length; substr then gives an empty view,
    // which the next line rejects.
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return Err(std::string(what) + " has an empty identifier");
    for (char c : id)
      if (!is_ident_char(c)) return Err(std::string(what) + " has an invalid character");
    // Applies to pre-releases only: rc.01 fails there, while 01 passes as build metadata. An
    // identifier such as 0a is not all digits and passes in both.
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0')
      return Err(std::string(what) + " has a numeric identifier with a leading zero");
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

// Identifiers of a parsed pre-release: numeric ones have no leading zero, so
// the longer one is the larger.
std::weak_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool a_num = all_digits(a);
  bool b_num = all_digits(b);
  // A numeric identifier sorts below one with letters, so 1.0.0-1 comes before 1.0.0-alpha.
  if (a_num != b_num) return a_num ? std::weak_ordering::less : std::weak_ordering::greater;
  // Comparing lengths avoids converting to an integer, so long digit runs cannot overflow. 9
  // against 10 is decided by 1 < 2; with equal lengths, text order is number order.
  if (a_num && a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  auto fail = [&](const std::string& why) -> Result<SemVer> {
    return Err("invalid version \"" + std::string(text) + "\": " + why);
  };
  std::string_view rest = text;
  SemVer v;
  // The plus must be cut before the dash, because build metadata may contain dashes.
  // 1.2.3-rc.1+b-5 gives build b-5, then pre-release rc.1, then 1.2.3.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (auto ok = check_identifiers(v.build, false, "build metadata"); !ok) return fail(ok.error());
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (auto ok = check_identifiers(v.pre, true, "pre-release"); !ok) return fail(ok.error());
  }
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major version", "minor version", "patch version"};
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return fail("expected major.minor.patch");
    auto n = parse_number(rest.substr(0, dot), names[i]);
    if (!n) return fail(n.error());
    *fields[i] = *n;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return v;
}

std::string to_string(const SemVer& v) {
  std::string out =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  // Empty stands for absent; the parser never stores an empty part, since 1.0.0- and 1.0.0+ are
  // errors.
  if (!v.pre.empty()) out += "-" + v.pre;
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

std::weak_ordering compare(const SemVer& a, const SemVer& b) {
  for (auto c : {a.major <=> b.major, a.minor <=> b.minor, a.patch <=> b.patch})
    if (c != 0) return c;
  // A release ranks above its own pre-releases: for 1.0.0 against 1.0.0-rc this compares true with
  // false, giving greater. Two releases come out equivalent.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  std::string_view x = a.pre;
  std::string_view y = b.pre;
  while (true) {
    size_t xd = x.find('.');
    size_t yd = y.find('.');
    if (auto c = compare_identifier(x.substr(0, xd), y.substr(0, yd)); c != 0) return c;
    // All identifiers so far were equal, so the side with more of them is larger: alpha is below
    // alpha.1. If both end here, they are equivalent.
    if (xd == std::string_view::npos || yd == std::string_view::npos)
      return (xd != std::string_view::npos) <=> (yd != std::string_view::npos);
    x.remove_prefix(xd + 1);
    y.remove_prefix(yd + 1);
  }
}

}  // namespace tavrin::config
