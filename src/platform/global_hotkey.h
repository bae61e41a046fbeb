// The global hotkey service: one key combination grabbed for the whole
// desktop, its presses and releases reported to a handler.
//
// Threads: main thread only; the handler is called on the main thread.
// The backends are platform/x11's and platform/portal's; platform/fake has
// a scripted one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"

namespace tavrin::platform {

enum HotkeyModifier : uint8_t {
  kModControl = 1,
  kModShift = 2,
  kModOption = 4,   // Alt
  kModCommand = 8,  // Super
};

// A parsed combination: modifier flags and one physical key, named by its
// W3C code ("KeyA", "Digit1", "F5", "ArrowUp", "NumpadAdd", ...).
struct Combination {
  uint8_t modifiers = 0;
  std::string code;
  bool operator==(const Combination&) const = default;
};

enum class HotkeyState { kPressed, kReleased };

using HotkeyHandler = std::function<void(const Combination&, HotkeyState)>;

// Why a desktop that asks the user did not bind a combination: it refused,
// its dialog was dismissed, it gave no answer in time, or its request
// failed (no session, an answer of the wrong shape, a key it cannot name).
// kNone for every other failure (such as another application holding the
// combination).
enum class BindRefusal : uint8_t { kNone, kRefused, kDismissed, kUnanswered, kFailed };
// How a registration made without waiting ended. Refused and cancelled
// carry the text a combination taken elsewhere has.
enum class BindOutcome { kBound, kRefused, kCancelled, kTimedOut, kFailed };
struct BindResult {
  BindOutcome outcome = BindOutcome::kFailed;
  std::string error;  // empty when bound
};
using BindHandler = std::function<void(BindResult)>;

class GlobalHotkeys {
 public:
  virtual ~GlobalHotkeys() = default;
  // Replaces the handler of every combination. Key auto-repeat is reported
  // as one press.
  virtual void set_handler(HotkeyHandler handler) = 0;
  // Error: the cause, such as another application holding the combination.
  virtual Status register_combination(const Combination& combination) = 0;
  virtual Status unregister_combination(const Combination& combination) = 0;
  // Why the last register_combination failed, where the desktop was asked.
  virtual BindRefusal last_refusal() const { return BindRefusal::kNone; }
  // Drops presses while `ignore` is true, the combination staying bound,
  // where binding it again would ask the user again. False: the backend
  // has no such switch (unregister and register instead).
  virtual bool ignore_presses(bool ignore) {
    (void)ignore;
    return false;
  }
  // register_combination without holding the main thread while the desktop
  // asks the user: `done` runs once, on the main thread. The default
  // registers at once and calls `done` before it returns, an error as
  // refused.
  virtual void register_async(const Combination& combination, BindHandler done) {
    auto ok = register_combination(combination);
    done(ok ? BindResult{BindOutcome::kBound, {}}
            : BindResult{BindOutcome::kRefused, std::move(ok.error())});
  }
  // Binds again, without waiting, a registered combination whose binding
  // the desktop ended (the shortcut removed in its settings, its service
  // restarted); nothing while the binding is in force, or when the backend
  // cannot lose it.
  virtual void bind_again_if_lost() {}
};

}  // namespace tavrin::platform
