#include "inject/paste.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <span>
#include <string>

namespace tavrin::inject {
namespace {

using platform::Key;
using platform::kShiftModifier;
using platform::kShortcutModifier;

// Application families whose default paste keystroke is not Ctrl+V, by the
// instance or class names of their windows (on Wayland: their programs'
// names), in lower case. Each default was checked on the program itself.
constexpr std::string_view kXToolkitTerminals[] = {"xterm", "uxterm", "koi8rxterm",
                                                   "rxvt",  "urxvt",  "rxvt-unicode"};
constexpr std::string_view kEmacs[] = {"emacs", "emacs-pgtk"};
constexpr std::string_view kGvim[] = {"gvim"};
constexpr std::string_view kTerminals[] = {
    // VTE terminals
    "gnome-terminal", "gnome-terminal-server", "kgx", "org.gnome.console", "org.gnome.ptyxis",
    "tilix", "terminator", "xfce4-terminal", "mate-terminal", "lxterminal", "sakura", "guake",
    "tilda", "roxterm",
    // Qt
    "konsole", "yakuake", "qterminal",
    // others
    "alacritty", "kitty", "org.wezfurlong.wezterm", "wezterm", "foot", "footclient", "terminology",
    "st", "st-256color", "termite", "com.raggesilver.blackbox"};

struct Family {
  std::span<const std::string_view> names;
  PasteChord chord;
};

// First match wins.
constexpr Family kFamilies[] = {
    // xterm, rxvt and their kin bind nothing to Ctrl+Shift+V (their program
    // gets ^V, which readline and vim take as "insert the next key
    // literally"); Shift+Insert pastes PRIMARY.
    {kXToolkitTerminals, {Key::kInsert, kShiftModifier, true}},
    // Ctrl+V is Emacs' scroll-up; Shift+Insert yanks the clipboard.
    {kEmacs, {Key::kInsert, kShiftModifier, false}},
    // In gvim Ctrl+V inserts the next key literally (Insert mode) or starts a
    // block selection; Shift+Insert pastes the * register, PRIMARY.
    {kGvim, {Key::kInsert, kShiftModifier, true}},
    // Ctrl+V reaches the terminal's program as the control character ^V;
    // the terminal itself pastes the clipboard on Ctrl+Shift+V.
    {kTerminals, {Key::kV, kShortcutModifier | kShiftModifier, false}},
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return out;
}

bool names_one_of(std::string_view name, std::span<const std::string_view> names) {
  if (name.empty()) return false;
  const std::string lower = ascii_lower(name);
  return std::find(names.begin(), names.end(), lower) != names.end();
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

PasteChord paste_chord(const std::optional<platform::WindowClass>& focused) {
  if (focused)
    for (const auto& family : kFamilies)
      if (names_one_of(focused->instance, family.names) ||
          names_one_of(focused->name, family.names))
        return family.chord;
  return {};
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

  const PasteChord chord =
      paste_chord(focus != nullptr ? focus->focused_window_class() : std::nullopt);
  // A paste of PRIMARY must never paste what the selection held before.
  if (chord.primary)
    if (auto set = (*session)->set_primary_text(text); !set)
      return Err("clipboard set: " + set.error());
  auto source = keys.create_source();
  if (!source) {
    // The answer's text stays fixed; the cause goes to the log.
    std::fprintf(stderr, "[paste] no key source: %s\n", source.error().c_str());
    return Err("CGEventSource::new failed");
  }
  if (!(*source)->post(chord.key, true, chord.modifiers)) return Err("keyboard down event failed");
  if (!(*source)->post(chord.key, false, chord.modifiers)) return Err("keyboard up event failed");
  return {};
}

}  // namespace tavrin::inject
