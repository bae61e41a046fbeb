/*
 * Turns shortcut text into a key combination, registers the stored one with the desktop, and
 * forwards presses as an event. Parsing runs through trim, upper, modifier and key_code and stops
 * at the first bad token. Registration answers through a callback that may run before or after
 * register_stored returns; take_stored then writes the result into AppState. The counter and
 * waiter list in AppState.hotkey_binds decide whether an answer still counts, so begin_bind has to
 * come before the request, and what after_start was given runs once the start-up's outcome is
 * stored or superseded.
 */
#include "shell/hotkey.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/log_text.h"
#include "bridge/names.h"
#include "platform/routes/hotkey_route.h"
#include "records/env.h"
#include "settings/settings.h"
#include "state/app_state.h"

namespace tavrin::hotkey {
namespace {

using platform::Combination;

// Changes ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 sequences,
// pass through and then match no key or modifier name.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The result points into `text`, so it is valid only as long as that buffer; text of nothing but
// blanks gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // The last index is inclusive, hence the + 1: for " K " first and last are both 1, so the length
  // is 1.
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Expects an upper-cased name. The CMDOR... spellings give Command, not Control, so `CmdOrCtrl+K`
// becomes Command with KeyK.
std::optional<uint8_t> modifier(std::string_view name) {
  static constexpr std::pair<std::string_view, uint8_t> kModifiers[] = {
      {"ALT", platform::kModOption},
      {"OPTION", platform::kModOption},
      {"CTRL", platform::kModControl},
      {"CONTROL", platform::kModControl},
      {"SHIFT", platform::kModShift},
      {"CMD", platform::kModCommand},
      {"COMMAND", platform::kModCommand},
      {"SUPER", platform::kModCommand},
      {"CMDORCTRL", platform::kModCommand},
      {"CMDORCONTROL", platform::kModCommand},
      {"COMMANDORCTRL", platform::kModCommand},
      {"COMMANDORCONTROL", platform::kModCommand},
  };
  for (const auto& [n, flag] : kModifiers)
    if (n == name) return flag;
  return std::nullopt;
}

// Named keys (upper-cased name -> code); single characters, letters, digits,
// F-keys and the numbered families are handled in key_code.
constexpr std::pair<std::string_view, std::string_view> kNamedKeys[] = {
    {"UP", "ArrowUp"},
    {"TAB", "Tab"},
    {"END", "End"},
    {"ESC", "Escape"},
    {"HOME", "Home"},
    {"DOWN", "ArrowDown"},
    {"LEFT", "ArrowLeft"},
    {"PAUSE", "Pause"},
    {"COMMA", "Comma"},
    {"EQUAL", "Equal"},
    {"MINUS", "Minus"},
    {"QUOTE", "Quote"},
    {"SLASH", "Slash"},
    {"ENTER", "Enter"},
    {"SPACE", "Space"},
    {"RIGHT", "ArrowRight"},
    {"PERIOD", "Period"},
    {"DELETE", "Delete"},
    {"INSERT", "Insert"},
    {"PAGEUP", "PageUp"},
    {"NUMADD", "NumpadAdd"},
    {"ESCAPE", "Escape"},
    {"ARROWUP", "ArrowUp"},
    {"NUMLOCK", "NumLock"},
    {"NUMPLUS", "NumpadAdd"},
    {"CAPSLOCK", "CapsLock"},
    {"PAGEDOWN", "PageDown"},
    {"NUMENTER", "NumpadEnter"},
    {"NUMEQUAL", "NumpadEqual"},
    {"VOLUMEUP", "AudioVolumeUp"},
    {"BACKQUOTE", "Backquote"},
    {"BACKSLASH", "Backslash"},
    {"SEMICOLON", "Semicolon"},
    {"BACKSPACE", "Backspace"},
    {"ARROWDOWN", "ArrowDown"},
    {"ARROWLEFT", "ArrowLeft"},
    {"NUMPADADD", "NumpadAdd"},
    {"NUMDIVIDE", "NumpadDivide"},
    {"MEDIAPLAY", "MediaPlay"},
    {"MEDIASTOP", "MediaStop"},
    {"PAUSEBREAK", "Pause"},
    {"SCROLLLOCK", "ScrollLock"},
    {"ARROWRIGHT", "ArrowRight"},
    {"NUMPADPLUS", "NumpadAdd"},
    {"NUMDECIMAL", "NumpadDecimal"},
    {"VOLUMEDOWN", "AudioVolumeDown"},
    {"VOLUMEMUTE", "AudioVolumeMute"},
    {"MEDIAPAUSE", "MediaPause"},
    {"BRACKETLEFT", "BracketLeft"},
    {"PRINTSCREEN", "PrintScreen"},
    {"NUMPADENTER", "NumpadEnter"},
    {"NUMPADEQUAL", "NumpadEqual"},
    {"NUMMULTIPLY", "NumpadMultiply"},
    {"NUMSUBTRACT", "NumpadSubtract"},
    {"BRACKETRIGHT", "BracketRight"},
    {"NUMPADDIVIDE", "NumpadDivide"},
    {"NUMPADDECIMAL", "NumpadDecimal"},
    {"AUDIOVOLUMEUP", "AudioVolumeUp"},
    {"NUMPADMULTIPLY", "NumpadMultiply"},
    {"NUMPADSUBTRACT", "NumpadSubtract"},
    {"MEDIAPLAYPAUSE", "MediaPlayPause"},
    {"MEDIATRACKNEXT", "MediaTrackNext"},
    {"MEDIATRACKPREV", "MediaTrackPrevious"},
    {"AUDIOVOLUMEDOWN", "AudioVolumeDown"},
    {"AUDIOVOLUMEMUTE", "AudioVolumeMute"},
    {"MEDIATRACKPREVIOUS", "MediaTrackPrevious"},
    {"`", "Backquote"},
    {"\\", "Backslash"},
    {"[", "BracketLeft"},
    {"]", "BracketRight"},
    {",", "Comma"},
    {"-", "Minus"},
    {".", "Period"},
    {"/", "Slash"},
    {"'", "Quote"},
    {";", "Semicolon"},
    {"=", "Equal"},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "F1".."F24" -> its number, else 0.
int function_key(std::string_view name) {
  // A leading zero is refused here, so `F0` and `F05` are no keys; at most two digits get through,
  // so n stays below 100.
  if (name.size() < 2 || name.size() > 3 || name[0] != 'F' || name[1] == '0') return 0;
  int n = 0;
  for (char c : name.substr(1)) {
    if (!is_digit(c)) return 0;
    n = n * 10 + (c - '0');
  }
  // `F25` passes the digit loop with n = 25 and is turned away here.
  return n <= 24 ? n : 0;
}

// Expects an upper-cased name and gives the code in the spelling that types_character tests for.
// `K` and `KEYK` both give KeyK, `5` gives Digit5, and `NUM5` and `NUMPAD5` both give Numpad5. A
// name that matches nothing gives nullopt, which parse_combination turns into its error.
std::optional<std::string> key_code(std::string_view name) {
  if (name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z') return "Key" + std::string(name);
  if (name.size() == 1 && is_digit(name[0])) return "Digit" + std::string(name);
  if (name.size() == 4 && name.starts_with("KEY") && name[3] >= 'A' && name[3] <= 'Z')
    return "Key" + std::string(name.substr(3));
  if (name.size() == 6 && name.starts_with("DIGIT") && is_digit(name[5]))
    return "Digit" + std::string(name.substr(5));
  if (name.size() == 4 && name.starts_with("NUM") && is_digit(name[3]))
    return "Numpad" + std::string(name.substr(3));
  if (name.size() == 7 && name.starts_with("NUMPAD") && is_digit(name[6]))
    return "Numpad" + std::string(name.substr(6));
  if (function_key(name) != 0) return std::string(name);  // already "F1".."F24"
  for (const auto& [n, code] : kNamedKeys)
    if (n == name) return std::string(code);
  return std::nullopt;
}

// Keys that type a character; all other codes type none.
bool types_character(std::string_view code) {
  static constexpr std::string_view kTyping[] = {
      "Space",         "Enter",        "Tab",          "Backquote",      "Backslash",
      "BracketLeft",   "BracketRight", "Comma",        "Minus",          "Period",
      "Slash",         "Quote",        "Semicolon",    "Equal",          "NumpadAdd",
      "NumpadEnter",   "NumpadEqual",  "NumpadDivide", "NumpadMultiply", "NumpadSubtract",
      "NumpadDecimal",
  };
  // The length checks keep the prefix tests to one letter or digit: KeyK has 4 characters, Digit5
  // has 6, Numpad5 has 7. Other keypad codes, such as NumpadAdd, are found through the table.
  if (code.size() == 4 && code.starts_with("Key")) return true;
  if (code.size() == 6 && code.starts_with("Digit")) return true;
  if (code.size() == 7 && code.starts_with("Numpad") && is_digit(code[6])) return true;
  for (auto c : kTyping)
    if (c == code) return true;
  return false;
}

// How the start-up line says why the desktop did not bind the shortcut.
std::string_view refusal_reason(platform::BindRefusal refusal) {
  switch (refusal) {
    case platform::BindRefusal::kRefused:
      return "the desktop refused the shortcut";
    case platform::BindRefusal::kDismissed:
      return "the shortcut dialog was dismissed";
    case platform::BindRefusal::kUnanswered:
      return "the desktop did not answer the shortcut request";
    // Both callers pass the result of desktop_refusal, which has already turned kNone into
    // kFailed.
    case platform::BindRefusal::kFailed:
    case platform::BindRefusal::kNone:
      break;
  }
  return "the desktop portal's shortcut request failed";
}

}  // namespace

Status check_not_typing_key(const Combination& combination, std::string_view text) {
  // Shift with such a key types a character too (a capital, a symbol).
  const uint8_t others = combination.modifiers & ~platform::kModShift;
  // Shift+K leaves `others` at 0 and KeyK types, so it is refused; Ctrl+Shift+K keeps the Control
  // bit and passes, and F5 passes without modifiers.
  if (others != 0 || !types_character(combination.code)) return {};
  std::string error = "`";
  error.append(trim(text));
  error.append("` types a character: hold Ctrl, Alt or Super with it");
  return Err(std::move(error));
}

// Splits the text at each plus sign, then reads the tokens from left to right. `Ctrl + Shift+K`
// becomes `Ctrl`, `Shift`, `K` and gives Control and Shift with KeyK. The plus sign cannot itself
// name a key: `Ctrl++` splits into `Ctrl` and two empty tokens and fails; the keypad's plus is
// written `NumAdd` or a like name.
Result<Combination> parse_combination(std::string_view text) {
  std::vector<std::string_view> tokens;
  if (text.find('+') == std::string_view::npos) {
    // Blanks stay in, so " F5" fails as an unknown key; empty text becomes one empty token and
    // fails below.
    tokens.push_back(text);
  } else {
    for (size_t start = 0;;) {
      const size_t plus = text.find('+', start);
      tokens.push_back(
          trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
      // Tested after the push, so the piece behind the last plus sign is kept even when empty:
      // `F5+` fails instead of passing as F5.
      if (plus == std::string_view::npos) break;
      start = plus + 1;
    }
  }
  Combination out;
  bool have_key = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const auto token = tokens[i];
    if (token.empty()) return Err("empty token");
    const std::string name = upper(token);
    // `K+A` ends here: K is not last and no modifier, so it is taken as the key, and the A is one
    // token too many.
    if (have_key) return Err("unexpected `" + std::string(token) + "` after the key");
    const bool last = i + 1 == tokens.size();
    // The last token is not tried as a modifier first, so `Ctrl+Shift` reaches key_code, fails
    // there and gets the message for a missing key.
    if (!last) {
      if (auto flag = modifier(name)) {
        // With OR, a repeated modifier or two names for the same flag change nothing.
        out.modifiers |= *flag;
        continue;
      }
    }
    auto code = key_code(name);
    if (!code) {
      if (last && modifier(name)) return Err("no key, only modifiers");
      return Err("unknown key `" + std::string(token) + "`");
    }
    out.code = std::move(*code);
    have_key = true;
  }
  return out;
}

namespace {

// Calls what waited for the start-up's registration; taken under the lock,
// called after it.
void end_startup_bind(AppState& state) {
  std::vector<std::function<void()>> waiters;
  {
    auto binds = lock_or_die(state.hotkey_binds);
    binds->starting = false;
    // Leaves an empty list behind, so a waiter is not called again by a later end. With the lock
    // free during the calls, a waiter may itself use after_start or begin_bind.
    waiters = std::exchange(binds->start_waiters, {});
  }
  for (auto& then : waiters) then();
}

// Why the desktop did not bind the last combination asked for.
platform::BindRefusal desktop_refusal(const platform::GlobalHotkeys& hotkeys) {
  // Asked only after a bind failed, so a desktop that names no reason counts as a failed request,
  // and take_stored does not store kNone.
  const auto refusal = hotkeys.last_refusal();
  return refusal == platform::BindRefusal::kNone ? platform::BindRefusal::kFailed : refusal;
}

// What the start-up makes of the desktop's answer: the combination in
// force, the X11 grab in the desktop's place, or the error that ends it.
Status take_stored(Context& ctx, AppState& state, platform::GlobalHotkeys& hotkeys,
                   const Combination& combination, const platform::BindResult& result) {
  if (result.outcome != platform::BindOutcome::kBound) {
    // A desktop that did not bind the shortcut, whatever went wrong on its
    // side, leaves the hotkey to the X11 grab, as where it binds none; a
    // grab refused ends the start.
    auto* route = ctx.hotkey_route;
    // Without a route there is no grab to turn to, so the answer's own error is the outcome.
    if (route == nullptr) return Err(result.error);
    // Returning here leaves AppState untouched: hotkey and hotkey_refusal change only once a
    // combination is in force.
    if (auto grabbed = route->fall_back(combination); !grabbed) return Err(grabbed.error());
    const auto refusal = desktop_refusal(hotkeys);
    std::fprintf(stderr, "[lifecycle] hotkey: X11 grab (%s; it reaches X11 applications only)\n",
                 std::string(refusal_reason(refusal)).c_str());
    // The general reason does not tell what went wrong in a failed request, so the error text gets
    // its own line.
    if (refusal == platform::BindRefusal::kFailed)
      std::fprintf(stderr, "[hotkey] the desktop portal's shortcut request: %s\n",
                   result.error.c_str());
    *lock_or_die(state.hotkey_refusal) = refusal;
  }
  *lock_or_die(state.hotkey) = combination;
  return {};
}

}  // namespace

// Each call takes the next number, which makes earlier ones stale: with latest at 4 it returns 5,
// and is_latest_bind then answers false for 4.
uint64_t begin_bind(AppState& state, bool starting) {
  uint64_t bind = 0;
  bool ended_start = false;
  {
    auto binds = lock_or_die(state.hotkey_binds);
    bind = ++binds->latest;
    // Read before it is overwritten, or an outstanding start would go unnoticed and its waiters
    // would not be called from here.
    ended_start = binds->starting;
    binds->starting = starting;
  }
  // Outside the block, because end_startup_bind takes the same lock.
  if (ended_start) end_startup_bind(state);
  return bind;
}

bool is_latest_bind(AppState& state, uint64_t bind) {
  return lock_or_die(state.hotkey_binds)->latest == bind;
}

bool start_outstanding(AppState& state) { return lock_or_die(state.hotkey_binds)->starting; }

void after_start(AppState& state, std::function<void()> then) {
  {
    auto binds = lock_or_die(state.hotkey_binds);
    // The test and the push share one lock, so a waiter cannot slip in after end_startup_bind has
    // emptied the list and be left uncalled.
    if (binds->starting) {
      binds->start_waiters.push_back(std::move(then));
      return;
    }
  }
  then();
}

// The callback and this function share a Start record. It tells whether the answer came inside
// register_async, when it becomes the return value, or later, when a failure can only be logged
// and noted in AppState.
Status register_stored(Context& ctx) {
  const auto stored = settings::load(ctx.records);
  std::fprintf(stderr, "[settings] loaded hotkey: %s\n", log_text::escape(stored.hotkey).c_str());
  auto combination = parse_combination(stored.hotkey);
  if (!combination) {
    // The default, F5, parses and types no character, so it needs no further check.
    combination = parse_combination(kDefaultCombination);
  } else if (auto typing = check_not_typing_key(*combination, stored.hotkey); !typing) {
    // As an older version may have stored Shift with a letter.
    std::fprintf(stderr, "[settings] stored hotkey not used: %s; F5 instead\n",
                 log_text::escape(typing.error()).c_str());
    combination = parse_combination(kDefaultCombination);
  }
  auto* state = &ctx.state;
  auto* hotkeys = &ctx.hotkeys;
  // An answer before register_async returns is this step's outcome; a
  // later failure leaves the hotkey unbound.
  struct Start {
    bool returned = false;
    std::optional<Status> early;
  };
  // Shared because the callback may run after this function has returned, when a local would be
  // gone. `ctx` is captured by reference and must outlive the registration.
  auto start = std::make_shared<Start>();
  // Numbered before the request goes out, so even an answer given inside register_async finds its
  // own number the latest.
  const uint64_t bind = begin_bind(*state, /*starting=*/true);
  hotkeys->register_async(*combination, [&ctx, state, hotkeys, start, bind,
                                         c = *combination](platform::BindResult result) {
    // The waiters need no call here: the begin_bind that superseded this number has already seen
    // to them.
    if (!is_latest_bind(*state, bind)) return;  // chosen again meanwhile
    Status taken = take_stored(ctx, *state, *hotkeys, c, result);
    // An early failure skips this block, since the caller gets it as the step's error.
    if (start->returned && !taken) {
      // The set-up is over and the client runs on: no hotkey until another
      // is chosen.
      const std::string why(refusal_reason(desktop_refusal(*hotkeys)));
      std::fprintf(stderr, "[lifecycle] hotkey: not bound (%s; the X11 grab: %s)\n", why.c_str(),
                   taken.error().c_str());
      *lock_or_die(state->hotkey_unbound) = true;
    }
    // Comes after the writes to AppState, so the waiters find the outcome already there.
    end_startup_bind(*state);
    if (!start->returned) start->early = std::move(taken);
  });
  // From here on an answer counts as late. Set before register_async, it would turn an early
  // refusal into a log line and let the start go on.
  start->returned = true;
  // An empty `early` means the desktop has yet to answer or the answer was superseded; either way
  // this step succeeds.
  if (start->early) return std::move(*start->early);
  return {};
}

void on_hotkey(platform::App& app, const platform::Combination&, platform::HotkeyState state) {
  // Passing releases on as well would give the pages two events for one stroke.
  if (state != platform::HotkeyState::kPressed) return;
  (void)app.emit(bridge::event("hotkey-pressed"), "null");  // a failed emit is dropped
}

}  // namespace tavrin::hotkey
