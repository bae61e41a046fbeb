#include "inject/paste.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>

namespace tavrin::inject {
namespace {

// Instance or class names of terminal emulators, in lower case.
constexpr std::string_view kTerminals[] = {
    // VTE terminals
    "gnome-terminal", "gnome-terminal-server", "kgx", "org.gnome.console", "org.gnome.ptyxis",
    "tilix", "terminator", "xfce4-terminal", "mate-terminal", "lxterminal", "sakura", "guake",
    "tilda", "roxterm",
    // Qt
    "konsole", "yakuake", "qterminal",
    // X toolkit and others
    "xterm", "uxterm", "urxvt", "rxvt", "alacritty", "kitty", "org.wezfurlong.wezterm", "wezterm",
    "foot", "footclient", "terminology", "st", "st-256color", "termite",
    "com.raggesilver.blackbox"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return out;
}

bool is_terminal_name(std::string_view name) {
  if (name.empty()) return false;
  const std::string lower = ascii_lower(name);
  return std::find(std::begin(kTerminals), std::end(kTerminals), lower) != std::end(kTerminals);
}

Result<std::unique_ptr<platform::ClipboardSession>> open_and_set(platform::Clipboard& clipboard,
                                                                 std::string_view text) {
  auto session = clipboard.open();
  if (!session) return Err("clipboard init: " + session.error());
  if (auto set = (*session)->set_text(text); !set) return Err("clipboard set: " + set.error());
  return std::move(*session);
}

// Polls until the clipboard shows `text` or the deadline passes; true when
// it was seen. The deadline is checked before every read, so the first read
// comes at once.
bool await_confirmation(platform::ClipboardSession& session, platform::Clock& clock,
                        std::string_view text) {
  const auto deadline = clock.now() + kConfirmTimeout;
  while (clock.now() < deadline) {
    auto read = session.read_text();
    if (read && *read == text) return true;
    clock.sleep_for(kConfirmPoll);
  }
  return false;
}

}  // namespace

bool is_terminal(const platform::WindowClass& window_class) {
  return is_terminal_name(window_class.instance) || is_terminal_name(window_class.name);
}

platform::Modifiers paste_modifiers(const std::optional<platform::WindowClass>& focused) {
  if (focused && is_terminal(*focused))
    return platform::kShortcutModifier | platform::kShiftModifier;
  return platform::kShortcutModifier;
}

Status clipboard_set(platform::Clipboard& clipboard, std::string_view text) {
  auto session = open_and_set(clipboard, text);
  if (!session) return Err(session.error());
  return {};
}

Status paste_text(platform::Clipboard& clipboard, platform::SyntheticKeys& keys,
                  platform::Clock& clock, std::string_view text, platform::InputFocus* focus) {
  auto session = open_and_set(clipboard, text);
  if (!session) return Err(session.error());

  if (!await_confirmation(**session, clock, text)) {
    (void)(*session)->set_text(text);  // once more; the keystroke follows whatever happened
    clock.sleep_for(kSettleAfterTimeout);
  }

  const auto modifiers =
      paste_modifiers(focus != nullptr ? focus->focused_window_class() : std::nullopt);
  auto source = keys.create_source();
  if (!source) return Err("CGEventSource::new failed");
  if (!(*source)->post(platform::Key::kV, true, modifiers))
    return Err("keyboard down event failed");
  if (!(*source)->post(platform::Key::kV, false, modifiers)) return Err("keyboard up event failed");
  return {};
}

}  // namespace tavrin::inject
