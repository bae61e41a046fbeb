// Rescue of recordings cut short by a crash or a kill: the live file
// `pending/recording.live` in the application data directory, and the
// stopped recordings not yet staged, are handed to the pending queue. At
// start-up, and when the main page has loaded again after its process ended.
//
// Main thread; the live file only while no recording runs (one that runs
// writes it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrin::audio {

// Stages WAV bytes with a style in the pending queue; answers the new
// pending id.
using Stager =
    std::function<Result<std::string>(std::span<const uint8_t> wav, std::string_view style)>;

// A recovered WAV of this size or less (the header and at most 8,000
// samples) is discarded.
inline constexpr size_t kMaxDiscardedWavBytes = 16'044;

// <data dir>/pending/recording.live
std::filesystem::path live_file_path(const std::filesystem::path& app_data_dir);

// Reads the live file, logs one "[recovery]" line and stages a long enough
// recording with the style "clean". The file is removed when it cannot be
// read, when it is too short, and after a successful staging; a failed
// staging keeps it for the next start. Nothing happens without a data
// directory or without a live file.
void recover_live_recording(const std::optional<std::filesystem::path>& app_data_dir,
                            const Stager& stage);

// The pages stage a recording within moments of its stop; a queued copy
// must have been taken in within this time after the stop.
inline constexpr int64_t kStagingWindowMs = 60'000;

// Whether the pending queue holds a recording of exactly these bytes that it
// took in within kStagingWindowMs from `stopped_at_ms` (ms since the Unix
// epoch) and that no earlier question claimed; a yes claims it. Identical
// recordings (digital silence) are told apart by the time. Where the time
// cannot tell, the answer is no: a recording may then be queued twice, but
// never lost.
using QueuedCheck = std::function<bool(std::span<const uint8_t> wav, int64_t stopped_at_ms)>;

// Stages, oldest first, every stopped recording (audio/stopped.h) that a
// crash left in `pending/` before the queue held it, each with one
// "[recovery]" line and the style "clean"; one the queue already holds is
// only removed. A file is removed when it cannot be read, when the queue
// holds it, and after a successful staging; a failed staging keeps it.
void recover_stopped_recordings(const std::optional<std::filesystem::path>& app_data_dir,
                                const Stager& stage, const QueuedCheck& queued);
// The same for the stopped recordings `files`, in their order; those that
// are gone already are passed over.
void recover_stopped_files(std::span<const std::filesystem::path> files, const Stager& stage,
                           const QueuedCheck& queued);

}  // namespace tavrin::audio
