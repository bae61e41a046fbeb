// The recorder: one microphone recording at a time into a growing buffer of
// mono float samples at the device's rate, its stream thread and data
// callback, stop with the whole recording as WAV, and the snapshot and pull
// operations on the same buffer.
//
// Threads: `Recorder` lives in AppState behind the recorder's lock; every
// method is called on the main thread with that lock held. The buffer has
// its own lock, taken after the recorder's, never before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/live_file.h"
#include "audio/samples.h"
#include "audio/signal.h"
#include "base/result.h"
#include "platform/audio_input.h"

namespace tavrin::audio {

using namespace std::chrono_literals;

// Result of the chunk cut.
struct ChunkCut {
  std::vector<uint8_t> wav;
  uint64_t next_since = 0;
  float overlap_sec = 0.0f;
};

// A stopped recording: the first `samples` samples of `buffer`, whatever a
// stream that is still closing adds after them. Any thread.
struct StoppedAudio {
  std::shared_ptr<SampleBuffer> buffer;
  uint64_t samples = 0;
  uint32_t sample_rate = 0;
  // The recording as WAV; the buffer's and write_wav's errors.
  Result<std::vector<uint8_t>> wav() const;
};

// Told at most once per recording, on the input layer's audio thread, that
// its stream ended by itself (the device went away, the sound server ended)
// with the layer's text; `recording` is over once that recording has ended.
// Nothing more is captured; the recording runs until it is stopped.
using StreamLost = std::function<void(Watch<Unit> recording, std::string error)>;

struct Recorder {
  // Waits of start and stop.
  struct Timeouts {
    std::chrono::milliseconds start = 3000ms;         // the device's answer
    std::chrono::milliseconds stream_close = 2000ms;  // the stream thread's close
    std::chrono::milliseconds final_flush = 5000ms;   // the live file's last write
    // Between live file writes: a kill loses at most this much of a recording.
    std::chrono::milliseconds flush_period = 1000ms;
  };

  // Opens the default input device and starts recording; with `live_path`
  // the samples also go to that live file (a failure there is logged and
  // the recording runs without it; a file left there by an earlier recording
  // is moved aside as a stopped file first); `on_lost` hears of the stream's
  // end. Errors: "already recording", "no input device", "unsupported sample
  // format: {format}", the input layer's texts, kTimedOut / kDisconnected.
  Status start(std::shared_ptr<platform::AudioInput> input,
               std::optional<std::filesystem::path> live_path, StreamLost on_lost = {});
  // Ends the recording and answers all of it as WAV. "not recording". The
  // live file becomes a stopped file (see audio/stopped.h) that stays until
  // the same bytes are staged; it is removed instead when the audio is
  // dropped or too short to be delivered.
  Result<std::vector<uint8_t>> stop();
  // The same stop, its file kept the same way, with the WAV left to be made
  // (on any thread): `wav()` answers the bytes stop() would have.
  Result<StoppedAudio> stop_audio();
  // The running recording's audio goes when it stops: its live file is
  // removed at once and the stop keeps nothing on disk. Only while recording.
  void drop_audio();
  bool is_recording() const { return stop_tx.has_value(); }
  // Tells the running recording's tickers when it is over. Only while
  // recording.
  std::optional<Watch<Unit>> end_watch() const;
  // After a stop: lets go of the last recording's samples once `wav`, a
  // staged WAV, holds exactly them at their rate (the queue or the pages
  // have the recording then); later snapshots answer an empty WAV at that
  // rate. False, and the samples kept, while recording or for any other WAV.
  bool release_staged(std::span<const uint8_t> wav);

  // Snapshots of the current or last recording (empty once it was staged).
  Result<std::vector<uint8_t>> snapshot_wav() const;
  Result<std::vector<uint8_t>> snapshot_recent_wav(uint32_t seconds) const;
  Result<ChunkCut> snapshot_chunk_wav(uint64_t since, uint32_t max_window_sec) const;
  // 16-bit samples added since the last pull, decimated towards 16 kHz.
  Result<std::vector<uint8_t>> pull_pcm16_16k_chunk();

  std::optional<Sender<Unit>> stop_tx;  // present exactly while recording
  std::optional<Receiver<Unit>> done_rx;
  std::optional<LiveFlushHandle> live;
  // The id the pages captured their target under for the next or running
  // recording; empty when none. Cleared by the stop.
  std::string owner;
  bool audio_dropped = false;  // the running recording's audio goes at its stop
  // The current or last recording. Each start gives the recording a fresh
  // buffer, so a stream of an earlier recording that is still closing can
  // never add to it.
  std::shared_ptr<SampleBuffer> samples = make_sample_buffer();
  uint64_t pull_cursor = 0;
  uint32_t sample_rate = 48000;
  Timeouts timeouts;
  // Test seam of the live and stopped files' writes; none in the product.
  const files::Faults* faults = nullptr;
};

// The data callback of one stream: mixes each frame of `channels`
// interleaved samples down to one float appended to `samples`. Exposed for
// tests and benchmarks; runs on the input layer's audio thread.
platform::DataCallback make_data_callback(std::shared_ptr<SampleBuffer> samples, uint16_t channels);

}  // namespace tavrin::audio
