// The wall clock the records read (ids, creation and trim times). Any thread.
// Tests register a fake one as application state; otherwise the system
// clock is used.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/app.h"

namespace tavrin::platform {

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The registered WallClock, else the system clock.
const WallClock& wall_clock_of(const App& app);

// A reading split into whole milliseconds since the Unix epoch and the
// nanoseconds within the second; a time before 1970 reads as 0 and 0.
struct UnixTime {
  int64_t millis = 0;
  uint32_t nanos = 0;  // 0 .. 999'999'999
};
UnixTime unix_time(std::chrono::system_clock::time_point t);

}  // namespace tavrin::platform
