// The update manifest: a JSON object
//   {"version": "2.0.1", "notes": "...", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"signature": "<Base64 of a .minisig file>",
//                                   "url": "https://..."}, ...}}
// `version` is a semantic version, optionally with a leading "v"; `notes` and
// `pub_date` (RFC 3339 date-time) may be missing or null; every platform
// entry needs a non-empty `url` and `signature`. Other keys are ignored.
//
// Any thread; no shared state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/semver.h"

namespace tavrin::updater {

struct PlatformEntry {
  std::string url;
  std::string signature;  // Base64 of the signature file
};

struct Manifest {
  config::SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformEntry, std::less<>> platforms;
};

// Errors start with "invalid update manifest: " and name the key at fault.
Result<Manifest> parse_manifest(std::string_view json_text);

// The entry for `platform`, or "the update manifest has no package for <platform>".
Result<PlatformEntry> select_platform(const Manifest& manifest, std::string_view platform);

// "linux-" followed by the machine name uname reports, e.g. "linux-x86_64".
std::string current_platform_key();

// Whether `text` is an RFC 3339 date-time ("T"/"t" or " " between date and
// time, optional fraction, "Z"/"z" or a "+hh:mm"/"-hh:mm" offset).
bool is_rfc3339(std::string_view text);

}  // namespace tavrin::updater
