/*
 * Calls a callback at timed moments on a detached thread until a wait callback reports that the
 * recording is over. The two start functions move or copy their arguments into the thread's body,
 * so nothing there refers to the caller's stack, and wrap the end watch as the wait callback. The
 * loops do no thread work themselves.
 */
#include "audio/ticker.h"

#include <limits>
#include <string>
#include <system_error>
#include <thread>

namespace tavrin::audio {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Compared by subtraction, which cannot wrap, before the addition that could.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// start + t seconds, held at the clock's far end instead of overflowing.
Clock::time_point at_seconds(Clock::time_point start, uint64_t t) {
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start).count();
  if (t >= static_cast<uint64_t>(room)) return Clock::time_point::max();
  return start + std::chrono::seconds(static_cast<int64_t>(t));
}

Status spawn(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return Err(std::string("failed to start the preview ticker: ") + e.what());
  }
  return {};
}

}  // namespace

uint64_t clamp_timing(uint64_t value, uint64_t max) {
  if (value == 0) return 1;
  return value > max ? max : value;
}

// With the default ramp the ticks fall at 1, 3, 5, 7 and 9; then 9 + 2 passes 10, so 9 + 5 gives
// 14, then 19.
uint64_t next_tick_sec(const Ramp& ramp, uint64_t t) {
  const uint64_t next = saturating_add(t, ramp.fast_step_sec);
  if (next <= ramp.fast_until_sec) return next;
  return saturating_add(t, ramp.tick_sec);
}

void run_snapshot_ticker(const Ramp& ramp, Clock::time_point start, const WaitOver& wait_over,
                         const Emit& emit) {
  for (uint64_t t = ramp.first_tick_sec;; t = next_tick_sec(ramp, t)) {
    // The wait comes first, so a recording that is already over gets no tick.
    if (wait_over(at_seconds(start, t))) return;
    emit();
  }
}

void run_stream_pull_ticker(std::chrono::milliseconds period, const WaitOver& wait_over,
                            const Emit& emit) {
  for (;;) {
    if (wait_over(Clock::now() + period)) return;
    emit();
  }
}

Status start_snapshot_ticker(const Ramp& ramp, Watch<Unit> end, Emit emit) {
  // Read before the thread exists, so its startup delay does not shift the ticks.
  const auto start = Clock::now();
  return spawn([ramp, start, end = std::move(end), emit = std::move(emit)] {
    run_snapshot_ticker(
        ramp, start, [&](Clock::time_point deadline) { return end.wait_until(deadline); }, emit);
  });
}

Status start_stream_pull_ticker(Watch<Unit> end, Emit emit) {
  return spawn([end = std::move(end), emit = std::move(emit)] {
    run_stream_pull_ticker(
        kStreamPullPeriod, [&](Clock::time_point deadline) { return end.wait_until(deadline); },
        emit);
  });
}

}  // namespace tavrin::audio
