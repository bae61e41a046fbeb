// The preview tickers of a recording: `snapshot-tick` on the ramp (frequent
// at first, sparser later) or `stream-pull-tick` every 100 ms in streaming
// mode. A ticker ends at its first check that finds its own recording over;
// it never runs on beside a later recording.
//
// The timing values come in whole seconds and are copied when the recording
// starts. Threads: started on the main thread; the ticker runs on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "audio/signal.h"
#include "base/result.h"

namespace tavrin::audio {

struct Ramp {
  uint64_t first_tick_sec = 1;
  uint64_t fast_step_sec = 2;
  uint64_t fast_until_sec = 10;
  uint64_t tick_sec = 5;
};

// Stored ranges of the timing values: 0 is stored as 1, above the maximum
// as the maximum.
inline constexpr uint64_t kMaxTickSec = 30;
inline constexpr uint64_t kMaxFirstTickSec = 10;
inline constexpr uint64_t kMaxFastStepSec = 10;
inline constexpr uint64_t kMaxFastUntilSec = 60;
uint64_t clamp_timing(uint64_t value, uint64_t max);

// The tick time after `t` seconds: t + fast step while that stays within
// fast-until, else t + tick spacing; saturating.
uint64_t next_tick_sec(const Ramp& ramp, uint64_t t);

// Waits until the recording is over or the deadline passes; true when over.
using WaitOver = std::function<bool(std::chrono::steady_clock::time_point deadline)>;
using Emit = std::function<void()>;

// The tickers' loops, run on the calling thread until the recording is over.
// Tick times count from `start`, so a late tick does not shift later ones.
void run_snapshot_ticker(const Ramp& ramp, std::chrono::steady_clock::time_point start,
                         const WaitOver& wait_over, const Emit& emit);
inline constexpr std::chrono::milliseconds kStreamPullPeriod{100};
// `period` after the end of each pass.
void run_stream_pull_ticker(std::chrono::milliseconds period, const WaitOver& wait_over,
                            const Emit& emit);

// Start a ticker thread for the recording that `end` watches; not joined.
// Error: the thread could not be created.
Status start_snapshot_ticker(const Ramp& ramp, Watch<Unit> end, Emit emit);
Status start_stream_pull_ticker(Watch<Unit> end, Emit emit);

}  // namespace tavrin::audio
