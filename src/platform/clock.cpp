/*
 * Reads and waits on the steady clock, so changes to the wall-clock time don't disturb intervals.
 */
#include "platform/clock.h"

#include <thread>

namespace tavrin::platform {

SystemClock::time_point SystemClock::now() { return std::chrono::steady_clock::now(); }

void SystemClock::sleep_for(duration d) { std::this_thread::sleep_for(d); }

}  // namespace tavrin::platform
