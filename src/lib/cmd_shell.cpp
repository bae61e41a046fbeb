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
#include "settings/settings.h"

namespace tavrin::commands {

Answer get_hotkey(platform::App& app) { return answer::text(settings::load(app).hotkey); }

Answer set_hotkey(platform::App& app, std::string combo) {
  auto* state = app.find_state<AppState>();
  auto* hotkeys = app.find_state<platform::GlobalHotkeys>();
  if (state == nullptr || hotkeys == nullptr) return unavailable("set_hotkey");

  auto combination = hotkey::parse_combination(combo);
  if (!combination) return Err("invalid shortcut '" + combo + "': " + combination.error());
  if (auto ok = hotkey::check_not_typing_key(*combination, combo); !ok)
    return Err("invalid shortcut '" + combo + "': " + ok.error());

  std::optional<platform::Combination> previous =
      std::exchange(*lock_or_die(state->hotkey), std::nullopt);
  const bool suspended = std::exchange(*lock_or_die(state->hotkey_suspended), false);
  if (previous && !suspended) (void)hotkeys->unregister_combination(*previous);  // failure ignored

  if (auto ok = hotkeys->register_combination(*combination); !ok) {
    if (previous && hotkeys->register_combination(*previous))
      *lock_or_die(state->hotkey) = std::move(*previous);
    return Err("register '" + combo + "': " + ok.error());
  }
  *lock_or_die(state->hotkey) = std::move(*combination);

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
  if (*lock_or_die(state->hotkey_suspended)) return answer::null();
  const std::optional<platform::Combination> current = *lock_or_die(state->hotkey);
  if (!current) return answer::null();
  if (auto ok = hotkeys->unregister_combination(*current); !ok) return Err(ok.error());
  *lock_or_die(state->hotkey_suspended) = true;
  return answer::null();
}

Answer resume_hotkey(platform::App& app) {
  auto* state = app.find_state<AppState>();
  auto* hotkeys = app.find_state<platform::GlobalHotkeys>();
  if (state == nullptr || hotkeys == nullptr) return unavailable("resume_hotkey");
  if (!std::exchange(*lock_or_die(state->hotkey_suspended), false)) return answer::null();
  const std::optional<platform::Combination> current = *lock_or_die(state->hotkey);
  if (!current) return answer::null();
  if (auto ok = hotkeys->register_combination(*current); !ok) {
    *lock_or_die(state->hotkey) = std::nullopt;
    return Err("register again: " + ok.error());
  }
  return answer::null();
}

Answer set_chip_visible(platform::App& app, bool visible) {
  return answer::done(windows::set_chip_visible(app, visible));
}

Answer configure_overlay(platform::App& app) {
  return answer::done(windows::configure_overlay(app));
}

Answer set_tray_language(platform::App& app, std::string lang) {
  return answer::done(tray::set_language(app, lang));
}

}  // namespace tavrin::commands
