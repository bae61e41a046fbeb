// Semantic versions (major.minor.patch, optional "-pre" and "+build").
#pragma once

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

}  // namespace tavrin::config
