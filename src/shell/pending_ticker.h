// The pending ticker: emits `pending-tick` (payload null, to every window and
// listener) once per period, the first time one period after it starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/result.h"
#include "platform/app.h"

namespace tavrin {

inline constexpr std::chrono::seconds kPendingTickPeriod{60};

class PendingTicker {
 public:
  // Starts the thread; an error when it cannot be started. Main thread.
  static Result<std::unique_ptr<PendingTicker>> start(platform::App& app,
                                                      std::chrono::milliseconds period);
  // Stops and joins the thread (the running process never does this).
  ~PendingTicker();

 private:
  PendingTicker() = default;
  void loop(platform::App& app, std::chrono::milliseconds period);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tavrin
