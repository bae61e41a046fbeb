// Scripted synthetic keys for unit tests: a log of what reached the "server"
// with the fake clock's time, the keys held down, modifiers the user holds,
// and failures injectable per step.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/keys.h"

namespace tavrin::platform::fake {

class FakeKeys final : public SyntheticKeys {
 public:
  struct Logged {
    std::string what;  // "press Ctrl", "press V", "release Insert", "release Shift", ...
    Clock::duration at;
  };

  explicit FakeKeys(Clock* clock = nullptr) : clock_(clock) {}
  Result<std::unique_ptr<KeySource>> create_source() override;
  bool ready() override { return !asks_consent; }
  void prepare(std::function<void(Status)> done) override;
  // What the desktop answers to every waiting prepare: {} grants (ready from
  // then on), an error refuses.
  void answer_consent(const Status& answer);

  std::optional<std::string> create_error;
  // Sources need the desktop's consent first; prepare waits for
  // answer_consent.
  bool asks_consent = false;
  std::vector<std::function<void(Status)>> waiting;
  // Index of the post() call (0 the first, over the fake's life) that fails
  // after pressing its first key; none: posts succeed.
  std::optional<int> failing_post;
  std::set<std::string> user_held;  // modifiers the user holds: "Shift", "Alt", "Ctrl"
  std::set<std::string> pressed;    // keys down now, by us
  std::vector<Logged> log;
  int sources = 0;
  int posts = 0;

  void record(std::string what);

 private:
  Clock* clock_;
};

}  // namespace tavrin::platform::fake
