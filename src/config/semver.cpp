#include "config/semver.h"

#include <charconv>

namespace tavrin::config {
namespace {

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

Result<uint64_t> parse_number(std::string_view part, std::string_view what) {
  if (!all_digits(part)) return Err(std::string(what) + " is not a number");
  if (part.size() > 1 && part[0] == '0') return Err(std::string(what) + " has a leading zero");
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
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
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return Err(std::string(what) + " has an empty identifier");
    for (char c : id)
      if (!is_ident_char(c)) return Err(std::string(what) + " has an invalid character");
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0')
      return Err(std::string(what) + " has a numeric identifier with a leading zero");
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  auto fail = [&](const std::string& why) -> Result<SemVer> {
    return Err("invalid version \"" + std::string(text) + "\": " + why);
  };
  std::string_view rest = text;
  SemVer v;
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
    if ((i < 2) != (dot != std::string_view::npos))
      return fail("expected major.minor.patch");
    auto n = parse_number(rest.substr(0, dot), names[i]);
    if (!n) return fail(n.error());
    *fields[i] = *n;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return v;
}

std::string to_string(const SemVer& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                    std::to_string(v.patch);
  if (!v.pre.empty()) out += "-" + v.pre;
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

}  // namespace tavrin::config
