// The transcription log: `transcription-log.jsonl` directly in the
// application data directory, the last 500 entries the pages handed over,
// one per line, stored unread. Never fails and never creates the directory;
// each append replaces the file through a temporary file, so a failure
// leaves the earlier log. Main thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "records/env.h"

namespace tavrin::translog {

inline constexpr size_t kMaxLines = 500;
// An append reads at most the file's last kMaxReadBytes (500 entries of the
// pages take well under 1 MiB).
inline constexpr size_t kMaxReadBytes = 4 << 20;

// Adds `entry` as the last line and keeps the last 500 lines. A file that
// exists but cannot be read is left as it is; so is a link, a FIFO or other
// special file in its place and a file over kMaxReadBytes whose last 499
// lines are not within its last kMaxReadBytes, each after a "[translog]"
// line.
void append(const records::Env& env, std::string_view entry);

// The new file content for `current` plus `entry`.
std::string appended(std::string_view current, std::string_view entry);

}  // namespace tavrin::translog
