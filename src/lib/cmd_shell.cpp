// Shell commands: the global hotkey, the overlay and chip windows, and the
// tray menu's language.
#include <cstdio>
#include <utility>

#include "base/log_text.h"
#include "lib/answer.h"
#include "lib/app_state.h"
#include "lib/commands.h"
#include "lib/hotkey.h"
#include "lib/tray.h"
#include "lib/windows.h"
#include "platform/global_hotkey.h"
#include "platform/hotkey_route.h"
#include "settings/settings.h"

namespace tavrin::commands {

// Answers the saved text, not the combination held in AppState, so it stays the same while the
// hotkey is suspended or when none could be registered.
Answer get_hotkey(platform::App& app) { return answer::text(settings::load(app).hotkey); }

namespace {

// Registers `c` again the way it was served: through the X11 grab where the
// grab stands in for the desktop, else as any registration.
Status register_again(platform::App& app, platform::GlobalHotkeys& hotkeys,
                      const platform::Combination& c, bool on_grab) {
  // The route may be missing from the app; then even a combination that was on the grab goes
  // through the ordinary registration.
  auto* route = app.find_state<platform::HotkeyRoute>();
  if (on_grab && route != nullptr) return route->fall_back(c);
  return hotkeys.register_combination(c);
}

bool served_by_grab(platform::App& app) {
  auto* route = app.find_state<platform::HotkeyRoute>();
  return route != nullptr && route->on_grab();
}

}  // namespace

// Swaps the global hotkey and rolls back if the new one cannot be registered. Parsing and the
// typing-key check come before any state changes, so a rejected text leaves the current hotkey and
// a suspension untouched.
Answer set_hotkey(platform::App& app, std::string combo) {
  auto* state = app.find_state<AppState>();
  auto* hotkeys = app.find_state<platform::GlobalHotkeys>();
  if (state == nullptr || hotkeys == nullptr) return unavailable("set_hotkey");

  auto combination = hotkey::parse_combination(combo);
  if (!combination) return Err("invalid shortcut '" + combo + "': " + combination.error());
  if (auto ok = hotkey::check_not_typing_key(*combination, combo); !ok)
    return Err("invalid shortcut '" + combo + "': " + ok.error());

  // Both values are taken out at once: from here on the state says no hotkey and no suspension,
  // and only a successful registration, new or restored, fills the hotkey in again.
  std::optional<platform::Combination> previous =
      std::exchange(*lock_or_die(state->hotkey), std::nullopt);
  const HotkeySuspension suspension =
      std::exchange(*lock_or_die(state->hotkey_suspended), HotkeySuspension::kNone);
  // A suspension of kReleased has already unregistered the combination, so it must not be given up
  // twice; with kIgnored or kNone it is still bound.
  const bool still_registered = previous && suspension != HotkeySuspension::kReleased;
  // Where binding again would ask the user, the combination in force stays
  // bound (its presses reported again) instead of being given up.
  const bool keep = still_registered && *previous == *combination && hotkeys->ignore_presses(false);
  // Read before anything is unregistered or registered, because a rollback needs to know how the
  // previous combination was served, not how things stand after the attempt.
  const bool was_on_grab = served_by_grab(app);
  if (still_registered && !keep) (void)hotkeys->unregister_combination(*previous);  // ignored

  if (auto ok = hotkeys->register_combination(*combination); !ok) {
    // The previous combination comes back active even if it was suspended, since the suspension
    // was cleared above. If it cannot be registered either, the state keeps no hotkey; the error
    // names the new one in both cases.
    if (previous && register_again(app, *hotkeys, *previous, was_on_grab))
      *lock_or_die(state->hotkey) = std::move(*previous);
    return Err("register '" + combo + "': " + ok.error());
  }
  *lock_or_die(state->hotkey) = std::move(*combination);
  // While the grab serves the hotkey, the recorded refusal is kept so that get_hotkey_refusal can
  // still report it.
  if (!served_by_grab(app)) *lock_or_die(state->hotkey_refusal) = platform::BindRefusal::kNone;

  // Saved only after registration worked, so a combination that was turned down never reaches the
  // settings. Loading first keeps the other settings as they were.
  auto s = settings::load(app);
  s.hotkey = combo;
  if (auto ok = settings::save(app, s); !ok) return Err(ok.error());
  std::fprintf(stderr, "[settings] hotkey set to %s\n", log_text::escape(combo).c_str());
  return answer::null();
}

Answer suspend_hotkey(platform::App& app) {
  auto* state = app.find_state<AppState>();
  auto* hotkeys = app.find_state<platform::GlobalHotkeys>();
  if (state == nullptr || hotkeys == nullptr) return unavailable("suspend_hotkey");
  // A second suspend changes nothing, which preserves the recorded kind that resume needs to undo
  // the first.
  if (*lock_or_die(state->hotkey_suspended) != HotkeySuspension::kNone) return answer::null();
  const std::optional<platform::Combination> current = *lock_or_die(state->hotkey);
  if (!current) return answer::null();
  // Ignoring presses keeps the binding and is tried first; unregistering is the fallback when that
  // is not accepted. The kind is recorded only after the step succeeded, so a failed unregister
  // leaves the hotkey counted as in force.
  if (hotkeys->ignore_presses(true)) {
    *lock_or_die(state->hotkey_suspended) = HotkeySuspension::kIgnored;
    return answer::null();
  }
  if (auto ok = hotkeys->unregister_combination(*current); !ok) return Err(ok.error());
  *lock_or_die(state->hotkey_suspended) = HotkeySuspension::kReleased;
  return answer::null();
}

Answer resume_hotkey(platform::App& app) {
  auto* state = app.find_state<AppState>();
  auto* hotkeys = app.find_state<platform::GlobalHotkeys>();
  if (state == nullptr || hotkeys == nullptr) return unavailable("resume_hotkey");
  // Reset before the outcome is known, so a resume that fails is not repeated by the next call,
  // which finds kNone and answers null.
  const HotkeySuspension suspension =
      std::exchange(*lock_or_die(state->hotkey_suspended), HotkeySuspension::kNone);
  if (suspension == HotkeySuspension::kNone) return answer::null();
  const std::optional<platform::Combination> current = *lock_or_die(state->hotkey);
  if (!current) return answer::null();
  if (suspension == HotkeySuspension::kIgnored) {
    (void)hotkeys->ignore_presses(false);
    return answer::null();
  }
  // Reached only for kReleased, where the combination really has to be bound anew. On failure the
  // stored hotkey is emptied to match, and a later suspend then finds nothing to do.
  if (auto ok = register_again(app, *hotkeys, *current, served_by_grab(app)); !ok) {
    *lock_or_die(state->hotkey) = std::nullopt;
    return Err("register again: " + ok.error());
  }
  return answer::null();
}

Answer get_hotkey_refusal(platform::App& app) {
  auto* state = app.find_state<AppState>();
  if (state == nullptr) return unavailable("get_hotkey_refusal");
  // Reading does not clear the refusal. The switch has no default, and kNone falls out to the null
  // answer below.
  switch (*lock_or_die(state->hotkey_refusal)) {
    case platform::BindRefusal::kRefused:
      return answer::text("refused");
    case platform::BindRefusal::kDismissed:
      return answer::text("dismissed");
    case platform::BindRefusal::kUnanswered:
      return answer::text("unanswered");
    case platform::BindRefusal::kNone:
      break;
  }
  return answer::null();
}

Answer set_chip_visible(platform::App& app, bool visible) {
  return answer::done(windows::set_chip_visible(app, visible));
}

Answer configure_overlay(platform::App& app) {
  return answer::done(windows::configure_overlay(app));
}

// The language is passed on unchecked; whatever the tray makes of it decides the answer.
Answer set_tray_language(platform::App& app, std::string lang) {
  return answer::done(tray::set_language(app, lang));
}

}  // namespace tavrin::commands
