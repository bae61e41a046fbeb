// A keyring in memory for unit tests, with failures injectable per operation
// and account and a record of the calls in order. Posted jobs run at once,
// on the posting thread, or with `holds_jobs` only when `run_held` runs
// them (a keyring's thread that has not got to them yet). `unanswering` stands for a Secret Service
// that owns its name and never answers: every call gets kKeyringNoAnswer, as the real backend
// answers after its wait.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/keyring.h"

namespace tavrin::platform::fake {

class FakeKeyring final : public Keyring {
 public:
  enum class Op { kRead, kWrite, kRemove };

  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view account) override;
  Status write(std::string_view service, std::string_view account, std::string_view value) override;
  Status remove(std::string_view service, std::string_view account) override;
  void post(std::function<void()> job) override {
    if (holds_jobs)
      held.push_back(std::move(job));
    else
      job();
  }
  // Runs the held jobs in order, those they post too; how many ran.
  size_t run_held() {
    size_t n = 0;
    while (!held.empty()) {
      auto job = std::move(held.front());
      held.pop_front();
      job();
      ++n;
    }
    return n;
  }

  // Makes `op` on `account` fail with `error` until cleared.
  void fail(Op op, std::string account, std::string error) {
    failures[{op, std::move(account)}] = std::move(error);
  }

  // (service, account) -> value
  std::map<std::pair<std::string, std::string>, std::string> items;
  std::map<std::pair<Op, std::string>, std::string> failures;
  bool unanswering = false;
  bool holds_jobs = false;
  std::deque<std::function<void()>> held;
  // "read auth_token", "write auth_email", "remove auth_token", ... in call order.
  std::vector<std::string> calls;
};

}  // namespace tavrin::platform::fake
