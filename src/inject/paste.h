// Clipboard writing and paste by the synthetic shortcut keystroke, which
// reaches whatever application has the keyboard focus: the chord that
// application family pastes with by default (known by its window class:
// Ctrl+Shift+V in most terminals, Shift+Insert in the X toolkit terminals,
// Emacs and gvim), Ctrl+V elsewhere.
//
// Threads: main thread only. `paste_text` holds its caller for at most about
// 550 ms (500 ms of read-back, one last 8 ms pause, 40 ms after a time-out).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/input_focus.h"
#include "platform/keys.h"

namespace tavrin::inject {

inline constexpr std::chrono::milliseconds kConfirmTimeout{500};
inline constexpr std::chrono::milliseconds kConfirmPoll{8};
inline constexpr std::chrono::milliseconds kSettleAfterTimeout{40};

// Puts `text` on the clipboard. Errors: "clipboard init: {err}",
// "clipboard set: {err}".
Status clipboard_set(platform::Clipboard& clipboard, std::string_view text);

// The keystroke that pastes in one family of applications. `primary`: it
// pastes the PRIMARY selection, which then gets the text as well.
struct PasteChord {
  platform::Key key = platform::Key::kV;
  platform::Modifiers modifiers = platform::kShortcutModifier;
  bool primary = false;
  bool operator==(const PasteChord&) const = default;
};

// The paste keystroke for the window that has the focus: found by either
// name of its class, without regard to ASCII letter case; Ctrl+V for a
// window of no known family and when none is known.
PasteChord paste_chord(const std::optional<platform::WindowClass>& focused);

// Puts `text` on the clipboard, waits until it reads back, then posts the
// paste keystroke for the window that has the focus at that moment (`focus`
// may be null: Ctrl+V); a chord that pastes PRIMARY has the text put there
// too, before the keystroke. Errors: those of clipboard_set (a PRIMARY that
// cannot be set is "clipboard set: {err}", and no key is sent),
// "CGEventSource::new failed", "keyboard down event failed", "keyboard up
// event failed". No key stays pressed after any of them.
Status paste_text(platform::Clipboard& clipboard, platform::SyntheticKeys& keys,
                  platform::Clock& clock, std::string_view text,
                  platform::InputFocus* focus = nullptr);

}  // namespace tavrin::inject
