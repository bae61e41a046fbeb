// Monotonic time and sleeping, injectable so that timing loops can be tested
// without waiting.
//
// Threads: any thread, as the implementation allows (SystemClock: any).
#pragma once

#include <chrono>

namespace tavrin::platform {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(duration d) = 0;
};

class SystemClock final : public Clock {
 public:
  time_point now() override;
  void sleep_for(duration d) override;
};

}  // namespace tavrin::platform
