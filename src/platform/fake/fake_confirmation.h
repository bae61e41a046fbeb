// Confirmation dialogs for unit tests: each question is kept open until the
// test answers it with answer(); showing can be made to fail.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/confirmation.h"

namespace tavrin::platform::fake {

class FakeConfirmation final : public Confirmation {
 public:
  Status ask(void* parent, const Question& q, std::function<void(bool)> done) override {
    if (fail) return Err(*fail);
    asked.push_back(q);
    parents.push_back(parent);
    open.push_back(std::move(done));
    return {};
  }
  // Answers the oldest open question. False when none is open.
  bool answer(bool accepted) {
    if (open.empty()) return false;
    auto done = std::move(open.front());
    open.pop_front();
    done(accepted);
    return true;
  }
  std::optional<std::string> fail;
  std::vector<Question> asked;
  std::vector<void*> parents;
  std::deque<std::function<void(bool)>> open;
};

}  // namespace tavrin::platform::fake
