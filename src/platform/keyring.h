// The system keyring: secret texts addressed by service and account. Read
// tells a missing item apart from a failure; write adds the item or replaces
// its value (never a second item); remove counts a missing item as removed.
// Error texts are the keyring's own description and never carry the value.
//
// The keyring has a thread of its own. `post` queues a job there, after the
// jobs before it, and returns at once: the main thread hands every call it
// must not wait for to a job. A call (any thread) answers within
// kKeyringWait of reaching the keyring's thread, else with kKeyringNoAnswer;
// one called from another thread waits its turn for at most kKeyringWait too.
// After a call that got no answer, calls for the next kKeyringWait (and
// while that call is still out) fail at once with the same text.
//
// The backend is platform/secret's (the Secret Service); platform/fake has
// a scripted one.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrin::platform {

inline constexpr std::chrono::seconds kKeyringWait{5};
inline constexpr std::string_view kKeyringNoAnswer = "the keyring (Secret Service) does not answer";

class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual Result<std::optional<std::string>> read(std::string_view service,
                                                  std::string_view account) = 0;
  virtual Status write(std::string_view service, std::string_view account,
                       std::string_view value) = 0;
  virtual Status remove(std::string_view service, std::string_view account) = 0;
  // Runs `job` on the keyring's thread after the jobs posted before it. Any
  // thread. Jobs still queued when the keyring goes are dropped.
  virtual void post(std::function<void()> job) = 0;
};

}  // namespace tavrin::platform
