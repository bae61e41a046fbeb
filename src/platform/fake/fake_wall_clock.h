// A wall clock that reads what the test set; hand it to the records in their
// environment.
#pragma once

#include "platform/wall_clock.h"

namespace tavrin::platform::fake {

class FakeWallClock final : public WallClock {
 public:
  std::chrono::system_clock::time_point now() const override { return time; }
  // Milliseconds and nanoseconds within the millisecond since the epoch.
  void set_millis(int64_t millis, int64_t extra_nanos = 0) {
    time = std::chrono::system_clock::time_point(
        std::chrono::nanoseconds(millis * 1'000'000 + extra_nanos));
  }
  std::chrono::system_clock::time_point time{};
};

}  // namespace tavrin::platform::fake
