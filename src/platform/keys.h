// Synthetic key events sent to whatever has the keyboard focus.
//
// Threads: main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"

namespace tavrin::platform {

// The keys a paste keystroke presses, by the symbol they give: a source sends
// whichever key gives that symbol in the keyboard group active at that moment.
enum class Key : uint8_t { kV, kInsert };

// Modifier flags of an event; they replace the modifiers held at that moment.
enum Modifiers : uint8_t {
  kNoModifiers = 0,
  kShortcutModifier = 1,  // the platform's shortcut modifier (Ctrl)
  kShiftModifier = 2,
};

constexpr Modifiers operator|(Modifiers a, Modifiers b) {
  return static_cast<Modifiers>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}

// One source of events. A key-down releases the modifiers held outside
// `flags`, then presses the flag modifiers and the key; the matching key-up
// releases the key and the flag modifiers again. Destroying the source
// releases every key it pressed and did not release, so no key stays down
// whatever failed in between.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // Error: the cause; keys pressed so far stay tracked for release.
  virtual Status post(Key key, bool down, Modifiers flags) = 0;
};

class SyntheticKeys {
 public:
  virtual ~SyntheticKeys() = default;
  // Error: the cause (no display, no synthetic-event extension).
  virtual Result<std::unique_ptr<KeySource>> create_source() = 0;
  // False while create_source needs what only the desktop grants after
  // asking the user (a session it confirms in a dialog); prepare gets it.
  virtual bool ready() { return true; }
  // Gets what create_source needs without waiting for it: `done` runs once,
  // on the main thread, with the outcome (at once when ready).
  virtual void prepare(std::function<void(Status)> done) { done({}); }
};

}  // namespace tavrin::platform
