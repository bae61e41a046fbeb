// The pending queue: recordings kept on disk until the pages have delivered
// them. Each is a pair of files in `pending/` of the application data
// directory, `<id>.wav` (the bytes as given, written once) and `<id>.json`
// (its PendingMeta, pretty JSON, replaced atomically by every update). The
// live file `recording.live` and the stopped recordings (`stopped-*.live`)
// in the same directory are never touched.
//
// Ids from the pages are accepted only as plain file names, checked before
// anything else: "invalid pending id '{id}'". Main thread (the start-up
// recovery calls save there too).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/wav.h"
#include "base/result.h"
#include "records/env.h"

namespace tavrin::pending {

struct PendingMeta {
  std::string id;
  std::string style;
  int64_t created_at = 0;  // ms since the Unix epoch
  uint32_t retry_count = 0;
  std::optional<int64_t> last_tried_at;
  std::optional<std::string> last_error;
  uint64_t wav_bytes = 0;
  std::optional<std::string> status;  // "pending" or "cached"
  std::optional<double> duration_seconds;
  std::optional<std::string> target_window;
  std::optional<std::string> raw_transcript;   // left out when absent
  std::optional<std::string> normalized_text;  // left out when absent
  std::optional<std::string> failed_stage;     // left out when absent
};

inline constexpr size_t kLastErrorCodePoints = 120;

// Reads of the queue's files take at most these: a record (a few hundred
// bytes as save writes it, transcripts included when set), and a recording,
// bounded by what a WAV can hold (its RIFF sizes are 32-bit: about 4 GiB),
// so that every recording the client wrote can be loaded again, whatever
// the service takes. A link, a FIFO or other special file, or a file over
// its bound in a record's or recording's place is refused: list skips a
// record so refused with the line "[pending] skipped {name}: {err}", the
// other reads answer their labelled error. Nothing refused is changed.
inline constexpr size_t kMaxMetaBytes = 1 << 20;
inline constexpr size_t kMaxWavBytes = audio::kWavHeaderBytes + 2 * audio::kMaxWavSamples;

// The id of a clock reading: milliseconds, "-", nine-digit nanoseconds.
std::string make_id(int64_t millis, uint32_t nanos);
// "invalid pending id '{id}'" unless `id` is a plain file name.
Status check_id(std::string_view id);

// Creates the directory (0700) and answers its path. "app_data_dir
// unavailable: {err}" or "create pending dir: {err}"; a link in the folder's
// place is not followed but refused ("is a symbolic link"), after the line
// "[pending] refused the folder pending/: {err}".
Result<std::filesystem::path> pending_dir(const records::Env& env);

// Stages a recording and answers its new id, its `duration_seconds` read
// from the WAV's header and length. The WAV is synced before the
// id is answered and never replaces an earlier recording (an id already in
// use moves on by a nanosecond). "write wav: {err}" (bytes over kMaxWavBytes,
// which load_wav could not read again: "write wav: larger than {bound}
// bytes") or "write meta: {err}"; a failed save leaves no file of the
// recording behind.
Result<std::string> save(const records::Env& env, std::span<const uint8_t> wav,
                         std::string_view style);
// Every readable record, oldest first, `wav_bytes` from the WAV file's
// size (0 when it is no regular file); a record without `duration_seconds`
// gets it from its WAV file's header and size (only the header is read).
Result<std::vector<PendingMeta>> list(const records::Env& env);
// "load wav {id}: {err}".
Result<std::vector<uint8_t>> load_wav(const records::Env& env, std::string_view id);
// Removes both files; missing ones are fine.
Status discard(const records::Env& env, std::string_view id);

// Metadata updates: "read meta: {err}", the reader's message alone, or
// "write meta: {err}".
Status bump_retry(const records::Env& env, std::string_view id, std::string_view error);
Status mark_cached(const records::Env& env, std::string_view id);
Status update_stage(const records::Env& env, std::string_view id, std::string_view failed_stage,
                    std::optional<std::string> raw_transcript,
                    std::optional<std::string> normalized_text);
Status update_initial_meta(const records::Env& env, std::string_view id, double duration_seconds,
                           std::string_view target_window);

// The record's reading rules (object or array of up to 13 values; a field
// given twice, a wrong type or trailing text make it unreadable).
Result<PendingMeta> parse(std::string_view text);
// File form: pretty, two-space indent, no final line feed.
std::string to_file_json(const PendingMeta& meta);
// Answer form: the same members, compact.
std::string to_answer_json(const PendingMeta& meta);

}  // namespace tavrin::pending
