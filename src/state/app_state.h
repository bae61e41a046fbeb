// The one shared application state. Created by `run` before the application
// is built, handed in through the Context and alive until the process ends.
// Each field has its own lock; no code holds two of them at once, and the
// recorder's sample buffer lock is only ever taken after the recorder's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "accessibility/target.h"
#include "audio/recorder.h"
#include "base/poison_mutex.h"
#include "platform/global_hotkey.h"
#include "state/fatal.h"

namespace tavrin {

// A recording the disk refused, as the main page holds it: its page id
// ("memory-..."), style and WAV.
struct HeldCopy {
  std::string id;
  std::string style;
  std::vector<uint8_t> wav;
};

enum class HotkeySuspension : uint8_t { kNone, kReleased, kIgnored };

// Registrations of the hotkey answer when the desktop has (it may ask the
// user first). Each has a number; only the latest one's answer is acted on.
// While the start-up's is outstanding, what waits for its outcome (the
// get_hotkey_refusal calls) waits in `start_waiters`, called once it has.
struct HotkeyBinds {
  uint64_t latest = 0;
  bool starting = false;
  std::vector<std::function<void()>> start_waiters;
};

struct AppState {
  PoisonMutex<audio::Recorder> recorder{"recorder"};
  PoisonMutex<std::unordered_map<std::string, accessibility::CapturedTarget>> targets{"targets"};
  PoisonMutex<std::optional<platform::Combination>> hotkey{"hotkey"};  // registered combination
  // While the settings screen's picker listens, the combination in `hotkey`
  // is released, or stays bound with its presses ignored where binding it
  // again would ask the user; resume_hotkey or set_hotkey ends that.
  PoisonMutex<HotkeySuspension> hotkey_suspended{"hotkey_suspended", HotkeySuspension::kNone};
  // Why the desktop did not bind the stored combination at start-up, while
  // the X11 grab serves in its place; kNone once the desktop binds one.
  PoisonMutex<platform::BindRefusal> hotkey_refusal{"hotkey_refusal", platform::BindRefusal::kNone};
  // The stored combination is bound nowhere: the desktop's answer came after
  // set-up and the X11 grab refused it too; false once one is bound.
  PoisonMutex<bool> hotkey_unbound{"hotkey_unbound", false};
  PoisonMutex<HotkeyBinds> hotkey_binds{"hotkey_binds"};
  // The session's desktop binds no shortcuts (Wayland without the portal's
  // GlobalShortcuts): the X11 grab serves, reaching X11 applications only.
  // Set before the run starts, read-only after.
  bool hotkey_x11_only = false;
  // Preview timing, whole seconds.
  PoisonMutex<uint64_t> tick_sec{"tick_sec", 5};
  PoisonMutex<uint64_t> first_tick_sec{"first_tick_sec", 1};
  PoisonMutex<uint64_t> fast_step_sec{"fast_step_sec", 2};
  PoisonMutex<uint64_t> fast_until_sec{"fast_until_sec", 10};
  // Stopped recordings the main page left when its process ended, staged
  // once it has loaded again.
  PoisonMutex<std::vector<std::filesystem::path>> left_by_page{"left_by_page"};
  // Copies of the recordings the main page holds in memory because the disk
  // refused them (shell/held.h), oldest first.
  PoisonMutex<std::vector<HeldCopy>> held{"held"};
};

// Locks `m` on the main thread: a poisoned lock there ends the process.
template <typename T>
typename PoisonMutex<T>::Guard lock_or_die(PoisonMutex<T>& m) {
  auto guard = m.lock();
  if (!guard) fatal(guard.error());
  return std::move(*guard);
}

// A poisoned sample buffer is fatal on the main thread, like any other lock.
template <typename T>
Result<T> or_die(const audio::Recorder& recorder, Result<T> result) {
  if (!result && recorder.samples->poisoned()) fatal(result.error());
  return result;
}

}  // namespace tavrin
