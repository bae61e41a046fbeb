// Semantic versions (major.minor.patch, optional "-pre" and "+build").
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrin::config {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // without the "-"
  std::string build;  // without the "+"
};

// Strict parse; the error names the text and what is wrong with it.
Result<SemVer> parse_semver(std::string_view text);

// major.minor.patch, then "-pre" and "+build" when present.
std::string to_string(const SemVer& v);

// Precedence of semantic versions: major, minor and patch numerically; a
// pre-release ranks below its release; pre-release identifiers compare left
// to right (numeric ones numerically and below alphanumeric ones, which
// compare in ASCII order; more identifiers rank higher when the shared ones
// are equal). Build metadata is ignored, hence a weak ordering.
std::weak_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace tavrin::config
