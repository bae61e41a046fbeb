/*
 * Turns the text of an update manifest into a Manifest, or into an error naming the first problem
 * found. parse_manifest checks the members in turn through required_text and optional_text, and
 * is_rfc3339 checks the date. A Manifest is returned only when everything in it has passed, so
 * select_platform can look up an entry without checking it again. current_platform_key builds a
 * key of the form select_platform looks for.
 */
#include "updater/manifest.h"

#include <sys/utsname.h>

#include <nlohmann/json.hpp>

namespace tavrin::updater {
namespace {

using nlohmann::json;

std::unexpected<std::string> invalid(const std::string& why) {
  return Err("invalid update manifest: " + why);
}

// Reads `n` digits at `pos`; -1 when they are not all digits.
int digits(std::string_view s, size_t pos, size_t n) {
  // The fields are at most four digits wide, so v cannot overflow.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Needs a month from 1 to 12, as it indexes the table with month - 1. The year rule makes 2000 and
// 2024 leap years but not 1900.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// An optional text member: missing or null is none.
Result<std::optional<std::string>> optional_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  // Three outcomes: an error for a wrong type, an empty optional for none, and otherwise the text,
  // which may be empty.
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalid(std::string("`") + key + "` must be a string or null");
  return std::optional<std::string>(it->get<std::string>());
}

// A required non-empty text member; `owner` names its object for the error
// (empty at the top level).
Result<std::string> required_text(const json& obj, const char* key, const std::string& owner) {
  // owner brings its own leading space, giving for example "`url` of platform "linux-x86_64"".
  std::string what = std::string("`") + key + "`" + owner;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return invalid("missing " + what);
  if (!it->is_string()) return invalid(what + " must be a string");
  auto text = it->get<std::string>();
  if (text.empty()) return invalid(what + " is empty");
  return text;
}

}  // namespace

// The date and time up to the seconds have fixed positions; only the fraction and the zone after
// them vary in length. In "2025-01-31T12:00:00.5+01:00" pos starts at 19, the fraction moves it to
// 21, and the last six characters are the zone. The length test of 20 also makes reading s[19]
// valid.
bool is_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // The order matters: the month is known to be within 1 to 12 before days_in_month is called. A
  // failed digits call gives -1, which these tests also catch.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
    return false;
  // A second of 60 is allowed for leap seconds.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return false;
  size_t pos = 19;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    // A dot needs at least one digit after it, so "12:00:00.Z" is refused.
    if (pos == start) return false;
  }
  std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") return true;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return false;
  int zh = digits(zone, 1, 2), zm = digits(zone, 4, 2);
  return zh >= 0 && zh <= 23 && zm >= 0 && zm <= 59;
}

Result<Manifest> parse_manifest(std::string_view json_text) {
  // Without exceptions, bad JSON comes back as a discarded value, which must be tested before
  // anything else is done with doc.
  json doc = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return invalid("not valid JSON");
  if (!doc.is_object()) return invalid("not a JSON object");

  Manifest m;
  auto version = required_text(doc, "version", "");
  if (!version) return std::unexpected(version.error());
  std::string_view v = *version;
  // Only one "v" is dropped; whatever follows must satisfy parse_semver.
  if (v.starts_with('v')) v.remove_prefix(1);
  auto semver = config::parse_semver(v);
  if (!semver) return invalid("`version`: " + semver.error());
  m.version = std::move(*semver);

  auto notes = optional_text(doc, "notes");
  if (!notes) return std::unexpected(notes.error());
  m.notes = std::move(*notes);

  auto date = optional_text(doc, "pub_date");
  if (!date) return std::unexpected(date.error());
  // The outer star opens the Result and the second one the optional. The date is only checked: it
  // is kept as the text that was sent.
  if (*date && !is_rfc3339(**date))
    return invalid("`pub_date` \"" + **date + "\" is not an RFC 3339 date-time");
  m.pub_date = std::move(*date);

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || platforms->is_null()) return invalid("missing `platforms`");
  if (!platforms->is_object()) return invalid("`platforms` must be an object");
  // Every entry is checked, not just the one for this machine, so one bad platform refuses the
  // whole manifest. An empty object passes, and select_platform then finds nothing.
  for (const auto& [name, entry] : platforms->items()) {
    std::string where = " of platform \"" + name + "\"";
    if (!entry.is_object()) return invalid("platform \"" + name + "\" must be an object");
    auto url = required_text(entry, "url", where);
    if (!url) return std::unexpected(url.error());
    auto signature = required_text(entry, "signature", where);
    if (!signature) return std::unexpected(signature.error());
    m.platforms.emplace(name, PlatformEntry{std::move(*url), std::move(*signature)});
  }
  return m;
}

Result<PlatformEntry> select_platform(const Manifest& manifest, std::string_view platform) {
  // The map's transparent comparison, std::less<>, lets a string_view be looked up without
  // building a string.
  auto it = manifest.platforms.find(platform);
  if (it == manifest.platforms.end())
    return Err("the update manifest has no package for " + std::string(platform));
  return it->second;
}

std::string current_platform_key() {
  utsname u{};
  if (uname(&u) != 0) return "linux-unknown";
  return std::string("linux-") + u.machine;
}

}  // namespace tavrin::updater
