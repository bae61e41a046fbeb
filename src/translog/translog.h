// The transcription log: `transcription-log.jsonl` directly in the
// application data directory, the last 500 entries the pages handed over,
// one per line, stored unread. Never fails and never creates the directory;
// each append replaces the file through a temporary file, so a failure
// leaves the earlier log. Main thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/app.h"

namespace tavrin::translog {

inline constexpr size_t kMaxLines = 500;

// Adds `entry` as the last line and keeps the last 500 lines. A file that
// exists but cannot be read is left as it is.
void append(const platform::App& app, std::string_view entry);

// The new file content for `current` plus `entry`.
std::string appended(std::string_view current, std::string_view entry);

}  // namespace tavrin::translog
