#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "audio/ticker.h"

namespace tavrin::audio {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint64_t> first_ticks(const Ramp& ramp, size_t n) {
  std::vector<uint64_t> out;
  uint64_t t = ramp.first_tick_sec;
  for (size_t i = 0; i < n; ++i, t = next_tick_sec(ramp, t)) out.push_back(t);
  return out;
}

TEST(TickSchedule, RampsFromFastTicksToTheSpacing) {
  const struct {
    Ramp ramp;  // first, fast step, fast-until, spacing
    std::vector<uint64_t> ticks;
  } cases[] = {
      {{1, 2, 10, 5}, {1, 3, 5, 7, 9, 14, 19, 24, 29}},
      {{1, 1, 1, 1}, {1, 2, 3, 4, 5}},
      {{3, 2, 2, 5}, {3, 8, 13}},            // fast-until below the first tick
      {{2, 4, 10, 30}, {2, 6, 10, 40, 70}},  // a tick equal to fast-until is still fast
      {{10, 10, 60, 30}, {10, 20, 30, 40, 50, 60, 90}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(first_ticks(c.ramp, c.ticks.size()), c.ticks) << c.ramp.first_tick_sec;
}

TEST(TickSchedule, SumsSaturate) {
  const uint64_t max = UINT64_MAX;
  EXPECT_EQ(next_tick_sec({1, max, max, 5}, 3), max);  // max <= fast-until: still fast
  EXPECT_EQ(next_tick_sec({1, 2, 10, max}, 9), max);
}

TEST(TickSchedule, TimingValuesAreClampedNeverRefused) {
  const struct {
    uint64_t in, max, out;
  } cases[] = {{0, 30, 1},   {1, 30, 1},           {30, 30, 30}, {31, 30, 30},
               {45, 30, 30}, {UINT64_MAX, 60, 60}, {20, 10, 10}, {7, 10, 7}};
  for (const auto& c : cases) EXPECT_EQ(clamp_timing(c.in, c.max), c.out) << c.in;
}

TEST(SnapshotTicker, TickTimesCountFromTheStartAndEndWhenTheRecordingIsOver) {
  const auto start = Clock::time_point(std::chrono::hours(1));
  std::vector<Clock::duration> deadlines;
  int emitted = 0;
  run_snapshot_ticker(
      Ramp{1, 2, 10, 5}, start,
      [&](Clock::time_point deadline) {
        deadlines.push_back(deadline - start);
        return deadlines.size() == 8;  // over at the eighth check
      },
      [&] { ++emitted; });
  using std::chrono::seconds;
  EXPECT_EQ(deadlines,
            (std::vector<Clock::duration>{seconds(1), seconds(3), seconds(5), seconds(7),
                                          seconds(9), seconds(14), seconds(19), seconds(24)}));
  EXPECT_EQ(emitted, 7);  // none at the check that found it over
}

TEST(StreamPullTicker, WaitsItsPeriodAfterEachPass) {
  // Each wait's deadline lies one period after the end of the pass before it
  // (or the start) and one period after the wait began at the latest. A pass
  // takes 30 ms, so deadlines counted from the passes' starts fall short.
  struct Wait {
    Clock::time_point after;  // the previous pass's end, or the start
    Clock::time_point deadline;
    Clock::time_point called;
  };
  std::vector<Wait> waits;
  Clock::time_point pass_end = Clock::now();
  int emitted = 0;
  run_stream_pull_ticker(
      kStreamPullPeriod,
      [&](Clock::time_point deadline) {
        waits.push_back({pass_end, deadline, Clock::now()});
        return waits.size() == 3;
      },
      [&] {
        ++emitted;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pass_end = Clock::now();
      });
  EXPECT_EQ(emitted, 2);
  for (const auto& w : waits) {
    EXPECT_GE(w.deadline - w.after, kStreamPullPeriod);
    EXPECT_LE(w.deadline - w.called, kStreamPullPeriod);
  }
}

TEST(Tickers, AThreadEndsAsSoonAsItsRecordingIsOver) {
  for (bool streaming : {false, true}) {
    auto [stop, receiver] = channel<Unit>();
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    auto guard = std::shared_ptr<void>(nullptr, [done](void*) { done->set_value(); });
    // The emit callback lives as long as the thread; its release marks the end.
    Emit emit = [guard] {};
    Status started =
        streaming ? start_stream_pull_ticker(stop.watch(), std::move(emit))
                  : start_snapshot_ticker(Ramp{10, 10, 60, 30}, stop.watch(), std::move(emit));
    ASSERT_TRUE(started);
    guard.reset();
    stop.send(Unit{});
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready) << streaming;
  }
}

}  // namespace
}  // namespace tavrin::audio
