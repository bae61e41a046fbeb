// The key chord every synthetic key source sends for one event of KeySource:
// on key-down the modifiers of `flags` (Control, then Shift), then the key;
// on key-up the key, then the modifiers in reverse. A code already down is
// not pressed again and one not down is not released. What is down is
// tracked in press order, so that release_all lets go of it in reverse.
//
// Threads: as the source that holds it.
#pragma once

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/keys.h"

namespace tavrin::platform {

template <typename Code>
class Chord {
 public:
  struct Codes {
    Code key;
    Code control;
    Code shift;
  };
  // Sends one event: `down` a press, else a release.
  using Send = std::function<Status(Code code, bool down)>;
  // When a code counts as down or up: once its event is sent, or already
  // before (an event that failed may still have arrived, so its key is
  // released again at the end).
  enum class Track { kWhenSent, kBeforeSending };

  explicit Chord(Send send, Track track = Track::kWhenSent)
      : send_(std::move(send)), track_(track) {}

  // Error: the first event that failed; the rest of the chord is not sent.
  Status post(const Codes& codes, bool down, Modifiers flags) {
    const bool control = (flags & kShortcutModifier) != 0;
    const bool shift = (flags & kShiftModifier) != 0;
    if (down) {
      if (control)
        if (auto ok = press(codes.control); !ok) return ok;
      if (shift)
        if (auto ok = press(codes.shift); !ok) return ok;
      return press(codes.key);
    }
    if (auto ok = release(codes.key); !ok) return ok;
    if (shift)
      if (auto ok = release(codes.shift); !ok) return ok;
    if (control)
      if (auto ok = release(codes.control); !ok) return ok;
    return {};
  }

  Status press(Code code) {
    if (is_down(code)) return {};
    if (track_ == Track::kBeforeSending) {
      down_.push_back(code);
      return send_(code, true);
    }
    if (auto ok = send_(code, true); !ok) return ok;
    down_.push_back(code);
    return {};
  }

  Status release(Code code) {
    auto it = std::find(down_.begin(), down_.end(), code);
    if (it == down_.end()) return {};
    if (track_ == Track::kBeforeSending) {
      down_.erase(it);
      return send_(code, false);
    }
    if (auto ok = send_(code, false); !ok) return ok;
    down_.erase(std::find(down_.begin(), down_.end(), code));
    return {};
  }

  // Lets go of every code still down, the last pressed first; a release
  // that fails is not tried again.
  void release_all() {
    while (!down_.empty()) {
      const Code code = down_.back();
      down_.pop_back();
      (void)send_(code, false);
    }
  }

  bool is_down(Code code) const {
    return std::find(down_.begin(), down_.end(), code) != down_.end();
  }

 private:
  Send send_;
  Track track_;
  std::vector<Code> down_;  // in press order
};

}  // namespace tavrin::platform
