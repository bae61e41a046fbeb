// The live recording file that lets a recording survive a crash, its flush
// thread and its reader.
//
// Format (little-endian): "LIVE", the sample rate (u32), a reserved u32
// written as 0, then 16-bit mono samples in recording order. No length
// field: the sample count is (size - 12) / 2 and a trailing odd byte is
// ignored.
//
// The file holds the user's voice: it is created 0600 and never through a
// symbolic link, neither in its place nor in its folder's. Every sample is
// written at its own position (12 + 2 x its index), so a failed or short
// write can leave a gap of silence but never shifts the samples after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "audio/samples.h"
#include "audio/signal.h"
#include "audio/wav.h"
#include "base/result.h"
#include "base/safe_file.h"

namespace tavrin::audio {

inline constexpr size_t kLiveHeaderBytes = 12;

// What the flush thread wrote: `samples` from the recording's start, and
// whether every one of them landed (a failed write leaves a gap).
struct FlushReport {
  uint64_t samples = 0;
  bool complete = true;
};

struct LiveFlushHandle {
  Sender<Unit> stop_tx;           // ends the flush thread after a final flush
  Receiver<FlushReport> done_rx;  // the final flush is done
  std::filesystem::path path;
};

// Creates the file (never one that exists: it may hold an earlier
// recording), writes its header and starts the flush thread, which appends
// the new samples every `period` and once more when stopped. A write the
// disk refuses is skipped (see the top); the recording goes on in memory.
// A header that cannot be written leaves no file. Errors: "live flush open:
// {err}" (a link in the folder's place: "{folder}: is a symbolic link"),
// "live flush header: {err}", "live flush sr: {err}", "live flush reserved:
// {err}". `faults` (tests) is consulted before the open, the header and each
// block of samples. Main thread.
Result<LiveFlushHandle> start_live_flush(const std::filesystem::path& path, uint32_t sample_rate,
                                         std::shared_ptr<SampleBuffer> samples,
                                         std::chrono::milliseconds period,
                                         const files::Faults* faults = nullptr);

// The largest live file read: the header and as many samples as a WAV can
// hold, so every recording that can be restored is read, and nothing
// bigger.
inline constexpr uint64_t kMaxLiveFileBytes = kLiveHeaderBytes + 2 * kMaxWavSamples;

// A live file read whole and checked: its rate clamped to 8000..192000 Hz
// // and its bytes, the samples from kLiveHeaderBytes on. A link, a directory,
// a FIFO or other special file, or a file over kMaxLiveFileBytes is refused
// ("read live file: {err}"). Errors as below.
struct LiveContent {
  uint32_t sample_rate = 0;
  std::vector<uint8_t> bytes;
  std::span<const uint8_t> samples() const {
    return std::span<const uint8_t>(bytes).subspan(kLiveHeaderBytes);
  }
};
Result<LiveContent> read_live_file(const std::filesystem::path& path);

// The file's samples as WAV at its rate clamped to 8000..192000 Hz. Errors:
// "read live file: {err}", "live file too small ({len} B)", "invalid live
// file magic". Any thread.
Result<std::vector<uint8_t>> recover_live_wav(const std::filesystem::path& path);

// Creates `dir` and its missing parents, each new one 0700; an existing
// directory is left as it is. Any thread.
Status create_private_dirs(const std::filesystem::path& dir);

}  // namespace tavrin::audio
