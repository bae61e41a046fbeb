// Synthetic keys under a headless sway with XWayland (with_sway.sh): the
// virtual keyboard into a native Wayland probe window, XTest into an
// XWayland one, and what the X input focus says about each. The clipboard
// is served by wl-copy; the compositor hands it to XWayland.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/fake/fake_clipboard.h"
#include "platform/wayland/data_control_clipboard.h"
#include "platform/wayland/virtual_keyboard.h"
#include "platform/x11/keyboard_focus.h"
#include "platform/x11/xtest_keys.h"
#include "probe_client.h"

namespace tavrin {
namespace {

using platform::Key;
using platform::kNoModifiers;
using platform::kShiftModifier;
using platform::kShortcutModifier;
using probe::Child;
using probe::run_serving;
using probe::spin_until;

// A probe window on the GDK backend `backend`, logging every key.
class Window {
 public:
  std::string start(const std::string& backend, const std::string& title,
                    std::vector<std::string> extra = {}) {
    setenv("GDK_BACKEND", backend.c_str(), 1);
    std::vector<std::string> argv{TAVRIN_PROBE_PATH, title, "--key-log"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(argv, true);
    unsetenv("GDK_BACKEND");
    if (!child_->started()) return child_->error();
    if (!wait_line([](const std::string& l) { return l.starts_with("READY "); }))
      return "the probe window did not appear";
    return focus();
  }

  // Gives the window the keyboard focus through the compositor.
  std::string focus() {
    const auto out = run_serving({"swaymsg", "[pid=" + std::to_string(pid()) + "] focus"});
    if (!out) return "swaymsg did not end";
    if (!wait_line([](const std::string& l) { return l == "ACTIVE"; }))
      return "the probe window did not become active: " + *out;
    return "";
  }

  bool wait_line(const std::function<bool(const std::string&)>& match) {
    return spin_until([&] {
      child_->poll();
      for (; seen_ < child_->lines().size(); ++seen_)
        if (match(child_->lines()[seen_])) {
          ++seen_;
          return true;
        }
      return false;
    });
  }
  bool wait_text(const std::string& text) {
    return wait_line([&](const std::string& l) { return l == "TEXT:" + text; });
  }

  // Marks the key log's end: key_log() returns what comes after.
  void mark() {
    child_->poll();
    mark_ = child_->lines().size();
  }
  // The next `count` key lines (DOWN:/UP:) after the mark, fewer when they
  // do not come in time.
  std::vector<std::string> key_log(size_t count) {
    std::vector<std::string> log;
    spin_until([&] {
      child_->poll();
      log.clear();
      for (size_t i = mark_; i < child_->lines().size(); ++i) {
        const std::string& l = child_->lines()[i];
        if (l.starts_with("DOWN:") || l.starts_with("UP:")) log.push_back(l);
      }
      return log.size() >= count;
    });
    if (log.size() > count) log.resize(count);
    return log;
  }

  bool send(const std::string& line) { return child_->send(line); }
  GPid pid() const { return child_->pid(); }

 private:
  std::unique_ptr<Child> child_;
  size_t seen_ = 0;
  size_t mark_ = 0;
};

class SwayKeys : public ::testing::Test {
 protected:
  // Puts `text` on the clipboard, served by wl-copy until the test ends.
  void copy(const std::string& text) {
    clipboard_ = std::make_unique<Child>(std::vector<std::string>{"wl-copy", "--foreground", text});
    ASSERT_TRUE(clipboard_->started()) << clipboard_->error();
    ASSERT_TRUE(spin_until([&] {
      return run_serving({"wl-paste", "--no-newline"}) == text;
    })) << "the clipboard did not take the text";
  }

  void post(platform::KeySource& source, bool down, platform::Modifiers flags) {
    auto ok = source.post(Key::kV, down, flags);
    ASSERT_TRUE(ok) << ok.error();
  }

  std::unique_ptr<platform::KeySource> virtual_source() {
    auto keys = platform::wayland::make_virtual_keyboard_keys();
    if (!keys) return nullptr;
    auto source = keys->create_source();
    EXPECT_TRUE(source) << source.error();
    return source ? std::move(*source) : nullptr;
  }

  std::unique_ptr<Child> clipboard_;
};

TEST_F(SwayKeys, VirtualKeyboardPastesIntoANativeWindow) {
  Window window;
  ASSERT_EQ(window.start("wayland", "native probe"), "");
  copy("pasted through the virtual keyboard");
  auto source = virtual_source();
  ASSERT_NE(source, nullptr);

  window.mark();
  post(*source, true, kShortcutModifier);
  post(*source, false, kShortcutModifier);
  EXPECT_TRUE(window.wait_text("pasted through the virtual keyboard"));
  EXPECT_EQ(window.key_log(4), (std::vector<std::string>{"DOWN:Control_L", "DOWN:ctrl+v",
                                                         "UP:ctrl+v", "UP:ctrl+Control_L"}));
}

TEST_F(SwayKeys, VirtualKeyboardCtrlShiftVPastesIntoATerminal) {
  Window window;
  ASSERT_EQ(window.start("wayland", "native terminal", {"--terminal"}), "");
  copy("pasted into the terminal");
  auto source = virtual_source();
  ASSERT_NE(source, nullptr);

  window.mark();
  post(*source, true, kShortcutModifier | kShiftModifier);
  post(*source, false, kShortcutModifier | kShiftModifier);
  EXPECT_TRUE(window.wait_text("pasted into the terminal"));
  EXPECT_EQ(
      window.key_log(6),
      (std::vector<std::string>{"DOWN:Control_L", "DOWN:ctrl+Shift_L", "DOWN:ctrl+shift+v",
                                "UP:ctrl+shift+v", "UP:ctrl+shift+Shift_L", "UP:ctrl+Control_L"}));
}

TEST_F(SwayKeys, VirtualKeyboardModifiersReplaceTheHeldOnes) {
  Window window;
  ASSERT_EQ(window.start("wayland", "native probe"), "");
  auto source = virtual_source();
  ASSERT_NE(source, nullptr);

  // A key-down with Ctrl alone lets go of the Shift held by the one before;
  // a key-down without modifiers lets go of them all.
  window.mark();
  post(*source, true, kShortcutModifier | kShiftModifier);
  post(*source, true, kShortcutModifier);
  post(*source, false, kShortcutModifier);
  post(*source, true, kNoModifiers);
  post(*source, false, kNoModifiers);
  EXPECT_EQ(window.key_log(8),
            (std::vector<std::string>{"DOWN:Control_L", "DOWN:ctrl+Shift_L", "DOWN:ctrl+shift+v",
                                      "UP:ctrl+shift+Shift_L", "UP:ctrl+v", "UP:ctrl+Control_L",
                                      "DOWN:v", "UP:v"}));
}

TEST_F(SwayKeys, DestroyedVirtualSourceReleasesItsKeys) {
  Window window;
  ASSERT_EQ(window.start("wayland", "native probe"), "");
  auto source = virtual_source();
  ASSERT_NE(source, nullptr);

  window.mark();
  post(*source, true, kShortcutModifier | kShiftModifier);
  source.reset();
  EXPECT_EQ(
      window.key_log(6),
      (std::vector<std::string>{"DOWN:Control_L", "DOWN:ctrl+Shift_L", "DOWN:ctrl+shift+v",
                                "UP:ctrl+shift+v", "UP:ctrl+shift+Shift_L", "UP:ctrl+Control_L"}));

  // Nothing stays held on the seat: a plain key afterwards comes without
  // modifiers.
  window.mark();
  auto next = virtual_source();
  ASSERT_NE(next, nullptr);
  post(*next, true, kNoModifiers);
  post(*next, false, kNoModifiers);
  EXPECT_EQ(window.key_log(2), (std::vector<std::string>{"DOWN:v", "UP:v"}));
}

TEST_F(SwayKeys, XTestPastesIntoAnXWaylandWindowAndTheFocusTellsTheTwoApart) {
  Window x11_window;
  ASSERT_EQ(x11_window.start("x11", "xwayland probe"), "");
  platform::x11::KeyboardFocus focus;
  EXPECT_TRUE(spin_until([&] { return focus.focus_is_x11_window(); }))
      << "an XWayland window has the focus";
  EXPECT_EQ(focus.owner_pid(), x11_window.pid());

  copy("pasted through XTest");
  auto keys = platform::x11::make_xtest_keys();
  auto source = keys->create_source();
  ASSERT_TRUE(source) << source.error();
  post(**source, true, kShortcutModifier);
  post(**source, false, kShortcutModifier);
  EXPECT_TRUE(x11_window.wait_text("pasted through XTest"));
  source->reset();

  Window native;
  ASSERT_EQ(native.start("wayland", "native probe"), "");
  EXPECT_TRUE(x11_window.wait_line([](const std::string& l) { return l == "INACTIVE"; }));
  EXPECT_TRUE(spin_until([&] { return !focus.focus_is_x11_window(); }))
      << "a native window has the focus";

  // And back.
  ASSERT_EQ(x11_window.focus(), "");
  EXPECT_TRUE(spin_until([&] { return focus.focus_is_x11_window(); }));
}

// The client under XWayland sets the clipboard while a native window has the
// focus: the compositor does not hand XWayland's clipboard over then, the
// data-control selection set instead reaches the window.
TEST_F(SwayKeys, DataControlClipboardReachesANativeWindowAndReadsBackItsOwnText) {
  Window window;
  ASSERT_EQ(window.start("wayland", "native probe"), "");
  auto inner = std::make_shared<platform::fake::FakeClipboard>();
  inner->content = "the X clipboard's text";
  bool x11_focus = false;
  auto clipboard = platform::wayland::make_data_control_clipboard(inner, [&] { return x11_focus; });
  ASSERT_NE(clipboard, nullptr);
  auto session = clipboard->open();
  ASSERT_TRUE(session) << session.error();
  for (const std::string text : {"first text", "a second, longer text"}) {
    auto ok = (*session)->set_text(text);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(inner->content, "the X clipboard's text") << "one selection per text";
    EXPECT_EQ(run_serving({"wl-paste", "--no-newline"}), text);
    auto read = (*session)->read_text();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, text);
  }
  // A large text goes through the pipe in pieces.
  const std::string large(300000, 'x');
  ASSERT_TRUE((*session)->set_text(large));
  EXPECT_EQ(run_serving({"wl-paste", "--no-newline"}), large);

  ASSERT_TRUE((*session)->set_text("pasted from the seat's selection"));
  auto source = virtual_source();
  ASSERT_NE(source, nullptr);
  post(*source, true, kShortcutModifier);
  post(*source, false, kShortcutModifier);
  EXPECT_TRUE(window.wait_text("pasted from the seat's selection"));

  // Another client's text replaces ours: reads go to the inner clipboard.
  copy("another client's text");
  inner->content = "the inner clipboard's text";
  EXPECT_TRUE(spin_until([&] {
    auto read = (*session)->read_text();
    return read && *read == "the inner clipboard's text";
  }));

  // With an X window focused the text goes onto the X clipboard alone, and
  // reads go there too, not to a Wayland selection of ours.
  ASSERT_TRUE((*session)->set_text("the native window's text"));
  x11_focus = true;
  ASSERT_TRUE((*session)->set_text("for an XWayland window"));
  EXPECT_EQ(inner->content, "for an XWayland window");
  EXPECT_EQ(run_serving({"wl-paste", "--no-newline"}), "the native window's text")
      << "the seat's selection is left to the compositor's bridge";
  auto read = (*session)->read_text();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "for an XWayland window");
}

TEST(WithoutCompositor, KeysAndClipboardAreNull) {
  const char* set = std::getenv("WAYLAND_DISPLAY");
  const std::string display = set != nullptr ? set : "";
  auto inner = std::make_shared<platform::fake::FakeClipboard>();
  for (const char* value : {"", "no-such-wayland-socket"}) {
    setenv("WAYLAND_DISPLAY", value, 1);
    EXPECT_EQ(platform::wayland::make_virtual_keyboard_keys(), nullptr) << value;
    EXPECT_EQ(platform::wayland::make_data_control_clipboard(inner, {}), nullptr) << value;
  }
  unsetenv("WAYLAND_DISPLAY");
  EXPECT_EQ(platform::wayland::make_virtual_keyboard_keys(), nullptr);
  EXPECT_EQ(platform::wayland::make_data_control_clipboard(inner, {}), nullptr);
  setenv("WAYLAND_DISPLAY", display.c_str(), 1);
}

}  // namespace
}  // namespace tavrin
