// Audio commands: the recorder in AppState driven by the pages, the preview
// tickers and the microphone's loss told to the pages.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audio/input_probe.h"
#include "audio/live_file.h"
#include "audio/log.h"
#include "audio/recorder.h"
#include "audio/recovery.h"
#include "audio/ticker.h"
#include "bridge/names.h"
#include "commands/answer.h"
#include "commands/commands.h"
#include "platform/audio_input.h"
#include "state/app_state.h"
#include "state/fatal.h"

namespace tavrin::commands {
namespace {

// Common ending of the commands that answer audio bytes. Callers hold the recorder's lock
// throughout, so `recorder` cannot change hands while the result passes or_die and the bytes are
// encoded or moved to the binary path.
Answer bytes_answer(const audio::Recorder& recorder, Result<std::vector<uint8_t>> bytes,
                    platform::BinaryPath* binary) {
  bytes = or_die(recorder, std::move(bytes));
  if (!bytes) return Err(bytes.error());
  return answer::bytes(std::move(*bytes), binary);
}

// The guard is a temporary: the value is copied under the lock, which is released as the statement
// ends.
uint64_t read_value(PoisonMutex<uint64_t>& m) { return *lock_or_die(m); }
void store_value(PoisonMutex<uint64_t>& m, uint64_t v) { *lock_or_die(m) = v; }

// Main thread: the pages hear which recording lost its microphone, unless
// it has ended meanwhile. They stop it as the hotkey would.
void tell_microphone_lost(Context& ctx, const audio::Watch<audio::Unit>& recording) {
  AppState& state = ctx.state;
  std::string owner;
  {
    auto recorder = lock_or_die(state.recorder);
    // Checked under the lock that start_recording and stop_recording also take, so neither can put
    // another recording in place between this test and the copy of `owner`. The copy lets the
    // event go out after the lock is released.
    if (recording.over()) return;
    owner = recorder->owner;
  }
  nlohmann::ordered_json payload;
  // An empty owner is sent as JSON null, not as an empty string.
  payload["requestId"] =
      owner.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(owner);
  (void)ctx.app.emit(bridge::event("microphone-lost"), payload.dump());  // failure ignored
}

}  // namespace

Answer is_recording(Context& ctx) {
  AppState& state = ctx.state;
  return answer::boolean(lock_or_die(state.recorder)->is_recording());
}

Answer check_microphone(Context& ctx) {
  AppState& state = ctx.state;
  // A running recording answers for the microphone, so no probe is made. The lock is gone again
  // before the probe below starts.
  if (lock_or_die(state.recorder)->is_recording()) return answer::boolean(true);
  if (auto ok = audio::probe_input(ctx.audio); !ok) return Err(ok.error());
  return answer::boolean(true);
}

Answer start_recording(Context& ctx, bool streaming) {
  AppState& state = ctx.state;
  const std::shared_ptr<platform::AudioInput> input = ctx.audio.shared_from_this();

  // Stays empty when there is no data directory; the recording is started all the same.
  std::optional<std::filesystem::path> live_path;
  if (auto dir = ctx.records.data_dir) {
    const auto path = audio::live_file_path(*dir);
    (void)audio::create_private_dirs(path.parent_path());  // an error is ignored
    live_path = path;
  }
  // Holds `ctx` by reference, so the context must outlive every call of this callback. The watch
  // is copied into the posted task, which lets tell_microphone_lost notice that the recording
  // ended while the task was waiting.
  auto lost = [&ctx](audio::Watch<audio::Unit> recording, std::string) {
    (void)ctx.app.run_on_main_thread([&ctx, recording] { tell_microphone_lost(ctx, recording); });
  };
  // Filled under the same lock as the start, so the watch belongs to this very recording. It is
  // carried out of the block so that the ticker is set up with the lock free.
  std::optional<audio::Watch<audio::Unit>> end;
  {
    auto recorder = lock_or_die(state.recorder);
    recorder->faults = ctx.records.faults;
    if (auto ok = recorder->start(input, live_path, lost); !ok) return Err(ok.error());
    end = recorder->end_watch();
  }
  // `streaming` is captured by value because a tick may come after this command has returned;
  // `ctx` is a reference and has to be alive then.
  auto emit = [&ctx, streaming] {
    (void)ctx.app.emit(
        streaming ? bridge::event("stream-pull-tick") : bridge::event("snapshot-tick"),
        "null");  // failure ignored
  };
  Status ticker;
  if (streaming) {
    ticker = audio::start_stream_pull_ticker(std::move(*end), emit);
  } else {
    // The ramp takes copies of the settings, so set_preview_ramp and set_preview_tick_sec change
    // the stored values but not this ramp.
    audio::Ramp ramp;
    ramp.tick_sec = read_value(state.tick_sec);
    ramp.first_tick_sec = read_value(state.first_tick_sec);
    ramp.fast_step_sec = read_value(state.fast_step_sec);
    ramp.fast_until_sec = read_value(state.fast_until_sec);
    ticker = audio::start_snapshot_ticker(ramp, std::move(*end), emit);
  }
  // The recorder is already running here, so a ticker that did not start goes to fatal instead of
  // being answered as a refused start.
  if (!ticker) fatal(ticker.error());
  return answer::null();
}

Answer stop_recording(Context& ctx, platform::BinaryPath* binary) {
  AppState& state = ctx.state;
  auto recorder = lock_or_die(state.recorder);
  // Without a path that takes both byte answers and late ones, the recording is stopped and its
  // WAV answered within this call: as a JSON array, or through `binary->answer` if the path takes
  // bytes.
  if (binary == nullptr || !binary->answers || !binary->answers_later)
    return bytes_answer(*recorder, recorder->stop(), binary);
  // The WAV is made off the main thread, which goes on with the pages'
  // next calls; the recording is on disk already.
  auto stopped = or_die(*recorder, recorder->stop_audio());
  if (!stopped) return Err(stopped.error());
  // The closure owns the stopped audio, so making the WAV later needs neither the recorder nor its
  // lock. The null returned below is only the text part of the answer.
  binary->later = [stopped = std::move(*stopped)] { return stopped.wav(); };
  return answer::null();
}

Answer snapshot_recording(Context& ctx, platform::BinaryPath* binary) {
  AppState& state = ctx.state;
  auto recorder = lock_or_die(state.recorder);
  // The lock is held until the answer is built, so a stop or another snapshot waits for it.
  return bytes_answer(*recorder, recorder->snapshot_wav(), binary);
}

Answer snapshot_recent(Context& ctx, uint32_t seconds, platform::BinaryPath* binary) {
  AppState& state = ctx.state;
  auto recorder = lock_or_die(state.recorder);
  return bytes_answer(*recorder, recorder->snapshot_recent_wav(seconds), binary);
}

Answer snapshot_chunk_wav(Context& ctx, uint64_t since_samples, uint32_t max_window_sec,
                          platform::BinaryPath* binary) {
  AppState& state = ctx.state;
  auto recorder = lock_or_die(state.recorder);
  auto cut = or_die(*recorder, recorder->snapshot_chunk_wav(since_samples, max_window_sec));
  if (!cut) return Err(cut.error());
  // The three encoded pieces are temporaries that live until group has returned, which keeps its
  // views valid. When the bytes take the binary path, the text looks like [null,48000,0.5];
  // otherwise the first item is the array of bytes.
  return answer::group({answer::bytes(std::move(cut->wav), binary),
                        answer::integer(cut->next_since), answer::real32(cut->overlap_sec)});
}

Answer pull_pcm16_chunk(Context& ctx, platform::BinaryPath* binary) {
  AppState& state = ctx.state;
  auto recorder = lock_or_die(state.recorder);
  return bytes_answer(*recorder, recorder->pull_pcm16_16k_chunk(), binary);
}

Answer set_preview_ramp(Context& ctx, uint64_t first_tick_sec, uint64_t fast_step_sec,
                        uint64_t fast_until_sec, uint64_t tick_sec) {
  AppState& state = ctx.state;
  // Each value is stored under its own lock after passing clamp_timing with its own limit.
  // start_recording reads all four when it starts a recording that is not streaming.
  store_value(state.first_tick_sec, audio::clamp_timing(first_tick_sec, audio::kMaxFirstTickSec));
  store_value(state.fast_step_sec, audio::clamp_timing(fast_step_sec, audio::kMaxFastStepSec));
  store_value(state.fast_until_sec, audio::clamp_timing(fast_until_sec, audio::kMaxFastUntilSec));
  store_value(state.tick_sec, audio::clamp_timing(tick_sec, audio::kMaxTickSec));
  audio::log_line("[preview] ramp: first=" + std::to_string(first_tick_sec) + "s fast_step=" +
                  std::to_string(fast_step_sec) + "s fast_until=" + std::to_string(fast_until_sec) +
                  "s tick=" + std::to_string(tick_sec) + "s");
  return answer::null();
}

Answer set_preview_tick_sec(Context& ctx, uint64_t tick_sec) {
  AppState& state = ctx.state;
  // Clamped once up front, so the log line shows the value that was stored. The other three ramp
  // settings keep what they had.
  const uint64_t stored = audio::clamp_timing(tick_sec, audio::kMaxTickSec);
  store_value(state.tick_sec, stored);
  audio::log_line("[preview] tick_sec set to " + std::to_string(stored) + " s");
  return answer::null();
}

}  // namespace tavrin::commands
