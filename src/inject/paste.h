// Clipboard writing and paste by the synthetic shortcut keystroke, which
// reaches whatever application has the keyboard focus: Ctrl+Shift+V when
// that is a terminal emulator (known by its window class), Ctrl+V elsewhere.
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

// Whether a window of this class is a terminal emulator, which pastes with
// Ctrl+Shift+V (Ctrl+V reaches its program as a control character). Either
// name matches, without regard to ASCII letter case.
bool is_terminal(const platform::WindowClass& window_class);

// The modifiers of the paste keystroke for the window that has the focus
// (none known: Ctrl alone).
platform::Modifiers paste_modifiers(const std::optional<platform::WindowClass>& focused);

// Puts `text` on the clipboard, waits until it reads back, then posts the
// paste keystroke for the window that has the focus at that moment (`focus`
// may be null: Ctrl+V). Errors: those of clipboard_set, "CGEventSource::new
// failed", "keyboard down event failed", "keyboard up event failed". No key
// stays pressed after any of them.
Status paste_text(platform::Clipboard& clipboard, platform::SyntheticKeys& keys,
                  platform::Clock& clock, std::string_view text,
                  platform::InputFocus* focus = nullptr);

}  // namespace tavrin::inject
