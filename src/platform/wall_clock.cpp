/*
 * Reads the system clock behind an interface and splits a reading into milliseconds and
 * nanoseconds.
 */
#include "platform/wall_clock.h"

namespace tavrin::platform {
namespace {

class SystemWallClock final : public WallClock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

const WallClock& system_wall_clock() {
  static const SystemWallClock system;
  return system;
}

UnixTime unix_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) return {};
  // At 1.234567891 s, millis is 1234 and nanos 234'567'891: the milliseconds within the second
  // count in both.
  return UnixTime{static_cast<int64_t>(ns / 1'000'000), static_cast<uint32_t>(ns % 1'000'000'000)};
}

}  // namespace tavrin::platform
