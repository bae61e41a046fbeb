// Global hotkeys for unit tests: registrations recorded in order, failures
// injectable per combination code, presses and releases sent by the test.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/global_hotkey.h"

namespace tavrin::platform::fake {

class FakeHotkeys final : public GlobalHotkeys {
 public:
  void set_handler(HotkeyHandler handler) override { handler_ = std::move(handler); }
  Status register_combination(const Combination& c) override {
    calls.push_back("register " + name(c));
    if (auto it = refuse.find(c.code); it != refuse.end()) return Err(it->second);
    registered.push_back(c);
    return {};
  }
  Status unregister_combination(const Combination& c) override {
    calls.push_back("unregister " + name(c));
    std::erase(registered, c);
    return {};
  }
  void bind_again_if_lost() override { calls.push_back("bind again if lost"); }
  // Delivers an event as the backend would, if `c` is registered.
  void send(const Combination& c, HotkeyState state) {
    if (handler_ && std::find(registered.begin(), registered.end(), c) != registered.end())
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
  std::map<std::string, std::string> refuse;  // code -> error text of register

 private:
  HotkeyHandler handler_;
};

}  // namespace tavrin::platform::fake
