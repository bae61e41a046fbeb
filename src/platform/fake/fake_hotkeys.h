// Global hotkeys for unit tests: registrations recorded in order, failures
// injectable per combination code (with the desktop's refusal kind, for a
// backend that asks the desktop), presses and releases sent by the test.
// `keeps_bindings` makes it a backend whose presses can be ignored;
// `hold_binds` one whose register_async answers only when the test calls
// answer_held, as a desktop that asks the user first.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/global_hotkey.h"

namespace tavrin::platform::fake {

class FakeHotkeys final : public GlobalHotkeys {
 public:
  void set_handler(HotkeyHandler handler) override { handler_ = std::move(handler); }
  Status register_combination(const Combination& c) override {
    calls.push_back("register " + name(c));
    last_refusal_ = BindRefusal::kNone;
    ignoring = false;
    if (auto it = refuse.find(c.code); it != refuse.end()) {
      if (auto kind = refusal.find(c.code); kind != refusal.end()) last_refusal_ = kind->second;
      return Err(it->second);
    }
    if (std::find(registered.begin(), registered.end(), c) == registered.end())
      registered.push_back(c);
    return {};
  }
  BindRefusal last_refusal() const override { return last_refusal_; }
  bool ignore_presses(bool ignore) override {
    if (!keeps_bindings) return false;
    calls.push_back(ignore ? "ignore presses" : "report presses");
    ignoring = ignore;
    return true;
  }
  Status unregister_combination(const Combination& c) override {
    calls.push_back("unregister " + name(c));
    std::erase(registered, c);
    return {};
  }
  void register_async(const Combination& c, BindHandler done) override {
    if (!hold_binds) return GlobalHotkeys::register_async(c, std::move(done));
    held.emplace_back(c, std::move(done));
  }
  // Answers the oldest held registration as register_combination would.
  void answer_held() {
    auto [c, done] = std::move(held.front());
    held.erase(held.begin());
    auto ok = register_combination(c);
    done(ok ? BindResult{BindOutcome::kBound, {}}
            : BindResult{BindOutcome::kRefused, std::move(ok.error())});
  }
  void bind_again_if_lost() override { calls.push_back("bind again if lost"); }
  // Delivers an event as the backend would, if `c` is registered.
  void send(const Combination& c, HotkeyState state) {
    if (handler_ && !ignoring &&
        std::find(registered.begin(), registered.end(), c) != registered.end())
      handler_(c, state);
  }
  // "Ctrl+Shift+KeyK"-style name of a combination, modifiers in flag order.
  static std::string name(const Combination& c) {
    std::string out;
    if (c.modifiers & kModControl) out += "Ctrl+";
    if (c.modifiers & kModShift) out += "Shift+";
    if (c.modifiers & kModOption) out += "Alt+";
    if (c.modifiers & kModCommand) out += "Cmd+";
    return out + c.code;
  }

  std::vector<Combination> registered;
  std::vector<std::string> calls;
  std::map<std::string, std::string> refuse;   // code -> error text of register
  std::map<std::string, BindRefusal> refusal;  // code -> why the desktop refused
  bool keeps_bindings = false;
  bool ignoring = false;
  bool hold_binds = false;
  std::vector<std::pair<Combination, BindHandler>> held;

 private:
  HotkeyHandler handler_;
  BindRefusal last_refusal_ = BindRefusal::kNone;
};

}  // namespace tavrin::platform::fake
