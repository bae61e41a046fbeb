// A token bucket: up to `burst` takes at once, then `per_second` takes a
// second on average. A take that finds no whole token is refused and costs
// nothing. Time is given by the caller (a steady clock's readings, in order).
//
// Not thread-safe: one owner thread.
#pragma once

#include <algorithm>
#include <chrono>

namespace tavrin {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket(double burst, double per_second)
      : burst_(burst), per_second_(per_second), tokens_(burst) {}

  // Whether a token was there at `now`; takes it if so.
  bool take(Clock::time_point now) {
    if (last_ != Clock::time_point{} && now > last_) {
      const std::chrono::duration<double> gap = now - last_;
      tokens_ = std::min(burst_, tokens_ + gap.count() * per_second_);
    }
    if (now > last_) last_ = now;
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
  }

 private:
  double burst_;
  double per_second_;
  double tokens_;
  Clock::time_point last_{};
};

}  // namespace tavrin
