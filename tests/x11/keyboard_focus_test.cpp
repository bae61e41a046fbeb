// Which X input focus takes keys: the windows a desktop really focuses
// against the placeholders a compositor parks XWayland's focus on.
#include "platform/x11/keyboard_focus.h"

#include <gtest/gtest.h>

#include <string>

// Last: Xlib's macros clash with the test framework's names.
#include <X11/Xlib.h>

namespace tavrin::platform::x11 {
namespace {

// The windows the focus is set to, made on a connection of the test's own.
class FocusPlaceholderTest : public ::testing::Test {
 protected:
  FocusPlaceholderTest() : display_(XOpenDisplay(nullptr)) {}
  ~FocusPlaceholderTest() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  void SetUp() override { ASSERT_NE(display_, nullptr) << "no display"; }

  Window root() const { return DefaultRootWindow(display_); }
  // A mapped window; override-redirect as a window manager's own are.
  Window make(Window parent, int x, int y, unsigned w, unsigned h, bool input_only) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    const Window window = XCreateWindow(
        display_, parent, x, y, w, h, 0, input_only ? 0 : CopyFromParent,
        input_only ? InputOnly : InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
    XMapWindow(display_, window);
    XSync(display_, False);
    return window;
  }
  void focus(Window window) {
    XSetInputFocus(display_, window, RevertToNone, CurrentTime);
    XSync(display_, False);
  }

  Display* display_;
};

TEST_F(FocusPlaceholderTest, OnlyAFocusInAWindowThatShowsSomethingTakesKeys) {
  const Window editor = make(root(), 40, 40, 320, 200, false);
  struct Case {
    std::string what;
    Window focus;
    bool takes_keys;
  };
  const Case cases[] = {
      {"an application's top-level", editor, true},
      // GTK 2's and Java's focus proxy: a 1x1 child of the real window.
      {"a 1x1 input-only proxy inside it", make(editor, -1, -1, 1, 1, true), true},
      {"a child field inside it", make(editor, 10, 10, 100, 24, false), true},
      // KWin's null-focus window while a native window has the keyboard.
      {"a 1x1 input-only top-level off screen", make(root(), -1, -1, 1, 1, true), false},
      {"a 1x1 top-level that draws", make(root(), 0, 0, 1, 1, false), false},
      {"an input-only top-level of any size", make(root(), 0, 0, 400, 300, true), false},
      {"None", None, false},
      {"PointerRoot", PointerRoot, false},
      {"the root window", root(), false},
  };
  KeyboardFocus focus_reader;
  for (const auto& c : cases) {
    focus(c.focus);
    EXPECT_EQ(focus_reader.focus_is_x11_window(), c.takes_keys) << c.what;
  }
}

TEST_F(FocusPlaceholderTest, AFocusWindowThatIsGoneIsNoTarget) {
  const Window editor = make(root(), 40, 40, 320, 200, false);
  focus(editor);
  KeyboardFocus focus_reader;
  ASSERT_TRUE(focus_reader.focus_is_x11_window());
  XDestroyWindow(display_, editor);  // the focus reverts to None
  XSync(display_, False);
  EXPECT_FALSE(focus_reader.focus_is_x11_window());
}

}  // namespace
}  // namespace tavrin::platform::x11
