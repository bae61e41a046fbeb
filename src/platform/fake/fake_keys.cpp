/*
 * Plays the server side of synthetic key input. A source turns each post into presses and
 * releases, tracks the keys it holds in the FakeKeys' pressed set and logs changes with the
 * clock's time. Sources share that set and the post counter through a reference, so the FakeKeys
 * must outlive them. Consent callbacks wait in a list until the test answers.
 */
#include "platform/fake/fake_keys.h"

namespace tavrin::platform::fake {
namespace {

class FakeSource final : public KeySource {
 public:
  explicit FakeSource(FakeKeys& keys) : keys_(keys) {}
  // Releases whatever is still down, such as modifiers left by a failed post, in the set's sorted
  // order.
  ~FakeSource() override {
    for (auto it = keys_.pressed.begin(); it != keys_.pressed.end();) {
      keys_.record("release " + *it);
      it = keys_.pressed.erase(it);
    }
  }

  Status post(Key key, bool down, Modifiers flags) override {
    const std::string name = key == Key::kInsert ? "Insert" : "V";
    // Compared before the increment: with failing_post at 1, the second post fails, whichever
    // source makes it.
    const bool fails = keys_.failing_post && *keys_.failing_post == keys_.posts;
    ++keys_.posts;
    const bool shortcut = (flags & kShortcutModifier) != 0;
    const bool shift = (flags & kShiftModifier) != 0;
    if (down) {
      for (auto it = keys_.user_held.begin(); it != keys_.user_held.end();) {
        // A held modifier that this post needs stays down. With Shift and Alt held and only the
        // shortcut flag given, both are released before Ctrl is pressed.
        if ((shortcut && *it == "Ctrl") || (shift && *it == "Shift")) {
          ++it;
          continue;
        }
        keys_.record("release " + *it);
        it = keys_.user_held.erase(it);
      }
      if (shortcut) press("Ctrl");
      if (shift) press("Shift");
      if (fails) return Err("injected failure");
      press(name);
    } else {
      release(name);
      if (fails) return Err("injected failure");
      if (shift) release("Shift");
      if (shortcut) release("Ctrl");
    }
    return {};
  }

 private:
  void press(const std::string& key) {
    if (keys_.pressed.insert(key).second) keys_.record("press " + key);
  }
  void release(const std::string& key) {
    if (keys_.pressed.erase(key) != 0) keys_.record("release " + key);
  }
  FakeKeys& keys_;
};

}  // namespace

void FakeKeys::record(std::string what) {
  log.push_back(
      {std::move(what), clock_ ? clock_->now() - Clock::time_point() : Clock::duration()});
}

void FakeKeys::prepare(std::function<void(Status)> done) {
  if (!asks_consent) return done({});
  waiting.push_back(std::move(done));
}

void FakeKeys::answer_consent(const Status& answer) {
  if (answer) asks_consent = false;
  // Moved out before the calls, so that a callback calling prepare again appends to a fresh list,
  // not the one being iterated.
  auto now = std::move(waiting);
  waiting.clear();
  for (auto& done : now) done(answer);
}

Result<std::unique_ptr<KeySource>> FakeKeys::create_source() {
  if (create_error) return Err(*create_error);
  ++sources;
  return std::make_unique<FakeSource>(*this);
}

}  // namespace tavrin::platform::fake
