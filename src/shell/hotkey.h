// The global hotkey: the key combination text, the registration of the
// stored combination at start-up, and the handler of presses.
//
// Key combination text: tokens joined by "+"; every token but the last is a
// modifier, the last is the key. With at least one "+" each token is trimmed
// of white space; a text without "+" is one key name, untrimmed. Letter case
// does not matter; a modifier may repeat.
//
// Main thread, apart from parse_combination (any thread).
#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"
#include "platform/global_hotkey.h"
#include "state/context.h"

namespace tavrin::hotkey {

inline constexpr std::string_view kDefaultCombination = "F5";

// Error: a description of the fault, such as "unknown key `F25`".
Result<platform::Combination> parse_combination(std::string_view text);

// A combination without modifiers whose key types a character (a letter,
// digit, space, punctuation, Enter, Tab or a keypad character key) would
// keep that character from every application: refused with a description
// such as "`K` types a character: hold Ctrl, Alt, Shift or Super with it".
// Function keys and other keys that type nothing are allowed alone.
// Any thread.
Status check_not_typing_key(const platform::Combination& combination, std::string_view text);

// Set-up step 5: loads the settings, writes "[settings] loaded hotkey: ...",
// parses the stored text (an unparsable one, or a typing key alone, gives
// "F5", silently) and registers it without waiting for the desktop; once
// bound it is in AppState.hotkey. Where the desktop was asked (a
// HotkeyRoute) and did not bind it, whatever went wrong there (refused,
// dismissed, unanswered, or its request failed), the X11 grab serves
// instead: the line "[lifecycle] hotkey: X11 grab ({why}; it reaches X11
// applications only)", and AppState.hotkey_refusal says why. A refused
// registration without a desktop to ask, or the grab's, known before the
// step returns is this step's error, which ends the start; known later (the
// desktop answers after set-up), the client runs on with the hotkey bound
// nowhere: the line "[lifecycle] hotkey: not bound ({why}; the X11 grab:
// {error})" and AppState.hotkey_unbound, until a combination is chosen. A
// registration made meanwhile (set_hotkey) supersedes this one's answer.
Status register_stored(Context& ctx);

// The numbering of registrations that answer later (AppState.hotkey_binds).
// begin_bind: a new registration, the latest from now on; it ends an
// outstanding start-up registration, whose waiters are called now.
// is_latest_bind: no other began since `bind`. start_outstanding: the
// start-up's registration has no outcome yet; after_start: `then` runs once
// it has (at once when it has), after the lock is let go.
uint64_t begin_bind(AppState& state, bool starting = false);
bool is_latest_bind(AppState& state, uint64_t bind);
bool start_outstanding(AppState& state);
void after_start(AppState& state, std::function<void()> then);

// The handler given to the hotkey service: a press emits `hotkey-pressed`
// (payload null) to every window; a release does nothing.
void on_hotkey(platform::App& app, const platform::Combination& combination,
               platform::HotkeyState state);

}  // namespace tavrin::hotkey
