/*
 * Runs one thread that emits an event at intervals until the object is destroyed; stop_, guarded
 * by mu_, and cv_ carry the stop from the destructor to the loop.
 */
#include "shell/pending_ticker.h"

#include <system_error>

#include "bridge/names.h"

namespace tavrin {

Result<std::unique_ptr<PendingTicker>> PendingTicker::start(platform::App& app,
                                                            std::chrono::milliseconds period) {
  std::unique_ptr<PendingTicker> ticker(new PendingTicker());
  try {
    ticker->thread_ = std::thread([t = ticker.get(), &app, period] { t->loop(app, period); });
  } catch (const std::system_error& e) {
    return Err(std::string("failed to start the pending ticker: ") + e.what());
  }
  return ticker;
}

PendingTicker::~PendingTicker() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PendingTicker::loop(platform::App& app, std::chrono::milliseconds period) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Counted from the end of the last emit, so a slow emit pushes later ticks back.
    auto deadline = std::chrono::steady_clock::now() + period;
    if (cv_.wait_until(lock, deadline, [this] { return stop_; })) return;
    // Let go during the emit, so the destructor can set stop_ meanwhile.
    lock.unlock();
    (void)app.emit(bridge::event("pending-tick"), "null");  // an emit failure is ignored
    lock.lock();
  }
}

}  // namespace tavrin
