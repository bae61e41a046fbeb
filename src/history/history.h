// The history of finished dictations: `history/history.jsonl` in the
// application data directory, one compact JSON entry per line. Appends are
// synced and followed by a trim to the last 200 lines and the last 90 days;
// trims, deletes and clears replace the file atomically. The texts of an
// entry are stored as given and never interpreted. Main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "records/env.h"

namespace tavrin::history {

struct HistoryEntry {
  std::string id;
  int64_t created_at = 0;  // ms since the Unix epoch
  double duration_sec = 0;
  std::string style;
  std::string text_raw;
  std::string text_clean;
  std::string status;  // "delivered" or "cancelled", not checked
  std::string source;  // "live" or "retry", not checked
  std::string device_label;
};

inline constexpr size_t kMaxLines = 200;
inline constexpr int64_t kMaxAgeMs = 7'776'000'000;  // 90 days

// Trim and list read at most the file's last kMaxReadBytes (the 200 entries
// a trim keeps normally take well under 1 MiB). Of a bigger file a trim
// keeps its last 200 entries when they lie within that part, as it would
// reading all of it, and otherwise leaves the file as it is; list answers
// the entries of that part. Each says so in a "[history]" line. A delete
// reads the whole file a line at a time (a line over kMaxReadBytes fails it:
// "rewrite history: a line is larger than {bound} bytes"). A link or a FIFO
// or other special file in the file's place reads as an unreadable file,
// after the line "[history] cannot read history.jsonl: {err}"; an append
// refuses it, as it refuses a directory.
inline constexpr size_t kMaxReadBytes = 16 << 20;

// Creates the `history` directory (mode 0700) and answers the file's path.
// "app_data_dir: {err}" or "create history dir: {err}"; a link in the
// folder's place is not followed but refused ("is a symbolic link"), after
// the line "[history] refused the folder history/: {err}".
Result<std::filesystem::path> history_path(const records::Env& env);

// One line of the file: an object (other keys ignored; a key of the entry
// given twice, a wrong type or trailing text make it unreadable) or an array
// of the values in order (eight required, nine at most).
Result<HistoryEntry> parse_line(std::string_view line);
// The `entry` argument of history_append, already one JSON object: the same
// rules, but a repeated key holds its later value.
Result<HistoryEntry> parse_argument(std::string_view json_text);
// The appended form: compact, the nine keys in field order.
std::string to_json(const HistoryEntry& entry);

// Appends the entry with a full sync, then trims. "open history for append:
// {err}", "write history: {err}", "sync history: {err}", or the trim's error
// (the entry is stored then).
Status append(const records::Env& env, const HistoryEntry& entry);
// Drops blank and invalid lines and entries older than 90 days, keeps the
// last 200 and rewrites them with keys in byte order. An unreadable file is
// left alone. "trim history: {err}" or "trim history (empty): {err}".
Status trim(const records::Env& env, const std::filesystem::path& path);
// The readable entries, newest (last line) first; empty when the file is
// missing or unreadable.
Result<std::vector<HistoryEntry>> list(const records::Env& env);
// Drops the lines whose text id equals `id` (and blank lines); others stay
// verbatim. The file is replaced as a trim replaces it; a missing,
// unreadable or not UTF-8 file is left alone. "rewrite history: {err}".
Status delete_entry(const records::Env& env, std::string_view id);
// The filter of a delete: the remaining text, each kept line ended by "\n".
std::string rewrite_without(std::string_view text, std::string_view id);
// Empties an existing file; creates none. "clear history: {err}".
Status clear(const records::Env& env);

}  // namespace tavrin::history
