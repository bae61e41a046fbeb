// The wall clock the records read (ids, creation and trim times). Any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavrin::platform {

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The system's wall clock.
const WallClock& system_wall_clock();

// A reading split into whole milliseconds since the Unix epoch and the
// nanoseconds within the second; a time before 1970 reads as 0 and 0.
struct UnixTime {
  int64_t millis = 0;
  uint32_t nanos = 0;  // 0 .. 999'999'999
};
UnixTime unix_time(std::chrono::system_clock::time_point t);

}  // namespace tavrin::platform
