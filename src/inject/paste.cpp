#include "inject/paste.h"

#include <memory>
#include <string>

namespace tavrin::inject {
namespace {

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

Status clipboard_set(platform::Clipboard& clipboard, std::string_view text) {
  auto session = open_and_set(clipboard, text);
  if (!session) return Err(session.error());
  return {};
}

Status paste_text(platform::Clipboard& clipboard, platform::SyntheticKeys& keys,
                  platform::Clock& clock, std::string_view text) {
  auto session = open_and_set(clipboard, text);
  if (!session) return Err(session.error());

  if (!await_confirmation(**session, clock, text)) {
    (void)(*session)->set_text(text);  // once more; the keystroke follows whatever happened
    clock.sleep_for(kSettleAfterTimeout);
  }

  auto source = keys.create_source();
  if (!source) return Err("CGEventSource::new failed");
  if (!(*source)->post(platform::Key::kV, true, platform::kShortcutModifier))
    return Err("keyboard down event failed");
  if (!(*source)->post(platform::Key::kV, false, platform::kShortcutModifier))
    return Err("keyboard up event failed");
  return {};
}

}  // namespace tavrin::inject
