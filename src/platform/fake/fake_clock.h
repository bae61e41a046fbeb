// A clock that only moves when slept on: every sleep advances it by exactly
// the time asked for, at once.
#pragma once

#include <vector>

#include "platform/clock.h"

namespace tavrin::platform::fake {

class FakeClock final : public Clock {
 public:
  time_point now() override { return now_; }
  void sleep_for(duration d) override {
    sleeps.push_back(d);
    now_ += d;
  }
  void advance(duration d) { now_ += d; }
  // Time since the clock was made.
  duration elapsed() const { return now_ - time_point(); }

  std::vector<duration> sleeps;

 private:
  time_point now_{};
};

}  // namespace tavrin::platform::fake
