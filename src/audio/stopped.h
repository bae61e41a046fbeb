// Stopped recordings: a recording stays on disk from its stop until the
// pending queue holds it. At the stop the recorder turns the live file into
// `pending/stopped-<stamp>.live` (the live file's format), the staging of the
// same bytes removes it, and the start-up recovery stages one that a crash
// left behind unless the queue already holds that recording.
//
// Any thread; the callers are on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "audio/live_file.h"
#include "base/result.h"
#include "base/safe_file.h"

namespace tavrin::audio {

// The pages deliver no recording with fewer WAV bytes; such a one is not kept.
inline constexpr size_t kMinDeliveredWavBytes = 4000;

// "stopped-" followed by a name-safe stamp and ".live".
bool is_stopped_file_name(std::string_view name);

// A recording to keep: `samples` 16-bit samples at `sample_rate`, whose
// bytes `pcm16(from, to)` answers for the samples [from, to).
struct StoppedSamples {
  uint64_t samples = 0;
  uint32_t sample_rate = 0;
  std::function<Result<std::vector<uint8_t>>(uint64_t from, uint64_t to)> pcm16;
};

// Keeps the recording in a new stopped file beside `live_path`. When the
// live file holds its first samples without a gap (`report` of a final flush
// that wrote them all) it gets the rest and is renamed; otherwise the samples
// are written anew and the live file removed. "keep stopped recording:
// {err}"; the live file, as far as it got, then becomes the stopped file (a
// piece of the recording), or goes when it holds no sample. `faults` (tests)
// is consulted before each write, the temporary file and the renames.
Status keep_stopped(const std::filesystem::path& live_path, const FlushReport* report,
                    const StoppedSamples& recording, const files::Faults* faults = nullptr);

// Moves a file left at `live_path` (by a recording whose stop could not keep
// it) to a new stopped file name marked as a piece ("stopped-<stamp>
// .piece.live"), or removes it when it holds no sample.
// True when nothing is left at `live_path`.
bool move_aside(const std::filesystem::path& live_path);

// When the recording of a stopped file stopped, from its name (ms since the
// Unix epoch); 0 when the name carries no time.
int64_t stopped_at_ms(const std::filesystem::path& path);

// The stopped files in `pending_dir`, oldest first; none when a link is in
// its place (it is not followed, nor by move_aside).
std::vector<std::filesystem::path> stopped_files(const std::filesystem::path& pending_dir);

// The exact WAV a stopped file holds (its samples unchanged). The reader's
// errors of recover_live_wav.
Result<std::vector<uint8_t>> read_stopped_wav(const std::filesystem::path& path);

// Removes the newest stopped file in `pending_dir` that holds exactly the
// samples of `wav` at its rate (as many, each equal; a last odd byte of
// either is no sample), or else the newest piece (see move_aside) that holds
// its first samples exactly and some sound among them, or all of them; false
// when there is none. A piece with silence where a write was refused, or
// with nothing but silence, stays for the next start to stage.
bool release_stopped(const std::filesystem::path& pending_dir, std::span<const uint8_t> wav);

}  // namespace tavrin::audio
