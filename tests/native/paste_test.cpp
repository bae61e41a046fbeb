/*
 * Checks pasting by clipboard and keystroke: the text is set, read back until it shows or 500 ms
 * have passed, and then a chord is sent that suits the focused window. Fakes stand for the
 * clipboard, the keys, the focus and the clock, so pauses are recorded instead of waited for and
 * the times of events can be compared exactly. A text that is never confirmed is set once more and
 * pasted all the same. Failures answer a fixed prefix or text, and no key may stay down and no
 * clipboard session open after them.
 */
#include "inject/paste.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_input_focus.h"
#include "platform/fake/fake_keys.h"

namespace tavrin::inject {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeClipboard;
using platform::fake::FakeClock;
using platform::fake::FakeInputFocus;
using platform::fake::FakeKeys;

// What a paste sends when no focused window calls for another chord. The modifier goes down first
// and comes up last.
const std::vector<std::string> kChord = {"press Ctrl", "press V", "release V", "release Ctrl"};

class PasteTest : public ::testing::Test {
 protected:
  std::vector<std::string> key_log() const {
    std::vector<std::string> out;
    for (const auto& e : keys_.log) out.push_back(e.what);
    return out;
  }
  // Another program takes the clipboard before every read.
  void overwrite_before_each_read() {
    // The hook runs inside the read, so the read returns the foreign text and the paste is never
    // confirmed. A later set with no read after it still stands.
    clipboard_.before_read = [](FakeClipboard& c) { c.content = "someone else's"; };
  }

  FakeClock clock_;
  FakeClipboard clipboard_;
  // Holds a pointer to clock_ to stamp each event, so it is declared after it.
  FakeKeys keys_{&clock_};
};

TEST_F(PasteTest, ConfirmedAtOnceSendsTheChordWithoutSleeping) {
  clipboard_.content = "previous";
  ASSERT_TRUE(paste_text(clipboard_, keys_, clock_, "Привет 👋"));
  EXPECT_EQ(clipboard_.content, "Привет 👋");
  EXPECT_EQ(clipboard_.reads, 1);
  EXPECT_EQ(clipboard_.sets, 1);
  // The first read comes before any pause, so a clipboard that answers at once costs no delay.
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_EQ(key_log(), kChord);
  for (const auto& e : keys_.log) EXPECT_EQ(e.at, 0ms) << e.what;
  EXPECT_TRUE(keys_.pressed.empty());
  EXPECT_EQ(clipboard_.open_sessions, 0);
}

TEST_F(PasteTest, FailedReadsArePolledEvery8msUntilTheTextShows) {
  // Counted down once per read: reads one to three fail and the fourth finds the text.
  int failing_reads = 3;
  clipboard_.before_read = [&](FakeClipboard& c) {
    if (failing_reads-- > 0) {
      c.read_error = "no owner";
    } else {
      c.read_error.reset();
    }
  };
  ASSERT_TRUE(paste_text(clipboard_, keys_, clock_, "text"));
  // Three misses, confirmed on the fourth read; no re-set, no settle pause.
  EXPECT_EQ(clipboard_.reads, 4);
  // A read that fails is a miss like a wrong text: it neither ends the paste nor causes a second
  // set.
  EXPECT_EQ(clipboard_.sets, 1);
  EXPECT_EQ(clock_.sleeps, (std::vector<platform::Clock::duration>(3, 8ms)));
  EXPECT_EQ(key_log(), kChord);
  // Three pauses of 8 ms make 24 ms, and the chord follows the confirming read directly.
  EXPECT_EQ(keys_.log.front().at, 24ms);
}

TEST_F(PasteTest, NeverConfirmedSetsOnceMoreWaits40msThenSendsTheChord) {
  overwrite_before_each_read();
  ASSERT_TRUE(paste_text(clipboard_, keys_, clock_, "text"));
  // Reads at 0, 8, ..., 496 ms: 63 reads, each followed by a pause; at
  // 504 ms the deadline has passed.
  EXPECT_EQ(clipboard_.reads, 63);
  std::vector<platform::Clock::duration> expected(63, 8ms);
  // The pause after the second set gives it time to settle, as no read follows to confirm it.
  expected.push_back(40ms);
  EXPECT_EQ(clock_.sleeps, expected);
  EXPECT_EQ(clipboard_.sets, 2);
  EXPECT_EQ(clipboard_.content, "text");  // the second write won
  EXPECT_EQ(key_log(), kChord);
  // 63 pauses of 8 ms make 504 ms, and the 40 ms after the second set bring it to 544 ms.
  EXPECT_EQ(keys_.log.front().at, 544ms);
  EXPECT_EQ(keys_.log.back().at, 544ms);  // no pause between the events
}

// The limit is 500 ms from the start and is not cut short inside a read. The 8 ms pause follows a
// late read too: a read that takes 500 ms ends at 508 ms, and 40 ms more give 548 ms.
TEST_F(PasteTest, TheDeadlineIsCheckedBeforeEveryRead) {
  const struct {
    std::chrono::milliseconds read_cost;
    int reads;
    std::chrono::milliseconds keys_at;
  } cases[] = {
      // Reads at 0 and 258 ms; 516 ms is past the deadline.
      {250ms, 2, 556ms},
      // One read taking the whole budget: no second read.
      {500ms, 1, 548ms},
      // Reads at 0, 100, 200, 300 and 400 ms; at 500 ms the deadline is reached.
      {92ms, 5, 540ms},
  };
  for (const auto& c : cases) {
    // Each case needs its own fakes, since time and counts would carry over from the case before.
    FakeClock clock;
    FakeClipboard clipboard;
    FakeKeys keys{&clock};
    clipboard.before_read = [&](FakeClipboard& cb) {
      cb.content = "other";
      // Time passes inside the read, as with a slow clipboard owner, on top of the pauses
      // paste_text makes itself.
      clock.advance(c.read_cost);
    };
    ASSERT_TRUE(paste_text(clipboard, keys, clock, "text"));
    EXPECT_EQ(clipboard.reads, c.reads) << c.read_cost.count();
    EXPECT_EQ(clipboard.sets, 2) << c.read_cost.count();
    ASSERT_FALSE(keys.log.empty());
    EXPECT_EQ(keys.log.front().at, c.keys_at) << c.read_cost.count();
  }
}

TEST_F(PasteTest, FailuresAnswerTheirTextsAndLeaveNoKeyDown) {
  const struct {
    const char* name;
    std::optional<std::string> open_error, set_error, create_error;
    // Index of the post that fails, counted from 0: the press of V is 0 and its release is 1.
    std::optional<int> failing_post;
    const char* error;
    std::vector<std::string> keys;
    // Shows how far the paste came: opening and setting fail before any read, while a source is
    // asked for only after the text was read back.
    int reads;
  } cases[] = {
      {"open", "no display", {}, {}, {}, "clipboard init: no display", {}, 0},
      {"set", {}, "not the owner", {}, {}, "clipboard set: not the owner", {}, 0},
      {"source", {}, {}, "no XTEST", {}, "CGEventSource::new failed", {}, 1},
      {"down", {}, {}, {}, 0, "keyboard down event failed", {"press Ctrl", "release Ctrl"}, 1},
      {"up",
       {},
       {},
       {},
       1,
       "keyboard up event failed",
       {"press Ctrl", "press V", "release V", "release Ctrl"},
       1},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    FakeClipboard clipboard;
    FakeKeys keys{&clock};
    clipboard.open_error = c.open_error;
    clipboard.set_error = c.set_error;
    keys.create_error = c.create_error;
    keys.failing_post = c.failing_post;
    auto r = paste_text(clipboard, keys, clock, "text");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    std::vector<std::string> log;
    for (const auto& e : keys.log) log.push_back(e.what);
    EXPECT_EQ(log, c.keys) << c.name;
    // A failed press of V still leaves Ctrl to be released, and a failed release of V is followed
    // by both releases.
    EXPECT_TRUE(keys.pressed.empty()) << c.name;
    EXPECT_EQ(clipboard.reads, c.reads) << c.name;
    EXPECT_EQ(clipboard.open_sessions, 0) << c.name;
    // Once the text was set, a later failure leaves it there, so the user can still paste it by
    // hand.
    if (c.reads > 0) {
      EXPECT_EQ(clipboard.content, "text") << c.name;
    }
  }
}

// A held Alt or Shift would turn Ctrl+V into another shortcut. Neither is part of this chord, so
// both are released before Ctrl goes down.
TEST_F(PasteTest, ModifiersTheUserStillHoldsAreReleasedFirst) {
  keys_.user_held = {"Alt", "Shift"};
  ASSERT_TRUE(paste_text(clipboard_, keys_, clock_, "x"));
  EXPECT_EQ(key_log(), (std::vector<std::string>{"release Alt", "release Shift", "press Ctrl",
                                                 "press V", "release V", "release Ctrl"}));
}

TEST_F(PasteTest, TwoPastesInARowSendTwoCompleteChords) {
  ASSERT_TRUE(paste_text(clipboard_, keys_, clock_, "first"));
  ASSERT_TRUE(paste_text(clipboard_, keys_, clock_, "second"));
  auto expected = kChord;
  expected.insert(expected.end(), kChord.begin(), kChord.end());
  EXPECT_EQ(key_log(), expected);
  // Each paste makes its own source, and the first chord is complete before the second begins.
  EXPECT_EQ(keys_.sources, 2);
  EXPECT_EQ(clipboard_.content, "second");
}

TEST_F(PasteTest, ClipboardSetNeverSendsAKey) {
  clipboard_.content = "previous";
  ASSERT_TRUE(clipboard_set(clipboard_, "новый"));
  EXPECT_EQ(clipboard_.content, "новый");
  // Setting alone is not confirmed by reading back, unlike in paste_text.
  EXPECT_EQ(clipboard_.reads, 0);
  EXPECT_EQ(keys_.sources, 0);

  clipboard_.set_error = "refused";
  auto r = clipboard_set(clipboard_, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "clipboard set: refused");
  // set_error is still in place, but opening comes first, so its error is the one answered.
  clipboard_.open_error = "no display";
  r = clipboard_set(clipboard_, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "clipboard init: no display");
  EXPECT_EQ(clipboard_.open_sessions, 0);
}

TEST(PasteKeystroke, EachFamilyGetsTheChordThatPastesThereByEitherClassNameInAnyLetterCase) {
  using platform::Key;
  // The default chord is the fallback, for a window of no listed family and for no window at all.
  const PasteChord ctrl_v{};
  // The last member says whether the chord pastes PRIMARY, so that the text has to be put there as
  // well as on the clipboard.
  const PasteChord ctrl_shift_v{Key::kV, platform::kShortcutModifier | platform::kShiftModifier,
                                false};
  // The same keys appear with and without PRIMARY, because xterm pastes the selection on
  // Shift+Insert and Emacs the clipboard.
  const PasteChord shift_insert_primary{Key::kInsert, platform::kShiftModifier, true};
  const PasteChord shift_insert{Key::kInsert, platform::kShiftModifier, false};
  const struct {
    const char* instance;
    const char* name;
    PasteChord chord;
  } cases[] = {
      // Terminals that paste the clipboard on Ctrl+Shift+V.
      {"gnome-terminal-server", "Gnome-terminal", ctrl_shift_v},
      {"tilix", "Tilix", ctrl_shift_v},
      {"terminator", "Terminator", ctrl_shift_v},
      {"xfce4-terminal", "Xfce4-terminal", ctrl_shift_v},
      {"konsole", "konsole", ctrl_shift_v},
      {"Alacritty", "Alacritty", ctrl_shift_v},
      {"kitty", "kitty", ctrl_shift_v},
      {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", ctrl_shift_v},
      {"foot", "foot", ctrl_shift_v},
      {"st-256color", "St", ctrl_shift_v},
      // X toolkit terminals: Ctrl+Shift+V would reach the program as ^V.
      {"xterm", "XTerm", shift_insert_primary},
      {"uxterm", "UXTerm", shift_insert_primary},
      {"urxvt", "URxvt", shift_insert_primary},
      {"some-launcher", "XTerm", shift_insert_primary},  // the class alone
      {"xterm", "", shift_insert_primary},               // the instance alone
      {"rxvt-unicode", "rxvt-unicode", shift_insert_primary},
      // Editors whose Ctrl+V is no paste.
      {"emacs", "Emacs", shift_insert},
      {"emacs-pgtk", "emacs-pgtk", shift_insert},
      {"gvim", "Gvim", shift_insert_primary},
      // Everything else.
      {"gedit", "Gedit", ctrl_v},
      {"Navigator", "firefox", ctrl_v},
      {"code", "Code", ctrl_v},
      {"soffice", "libreoffice-writer", ctrl_v},
      {"xterm-viewer", "XTermViewer", ctrl_v},  // a prefix is not the name
      {"gnome-terminal-", "Gnome-terminal2", ctrl_v},
      {"vim", "Vim", ctrl_v},  // vim itself runs in a terminal, whose class counts
      {"", "", ctrl_v},
  };
  for (const auto& c : cases) {
    // Either name may decide alone, but it must match as a whole: "XTerm" is enough next to an
    // unknown instance, while "XTermViewer" is not.
    const platform::WindowClass wc{c.instance, c.name};
    EXPECT_EQ(paste_chord(wc), c.chord) << c.instance << " / " << c.name;
  }
  EXPECT_EQ(paste_chord(std::nullopt), ctrl_v);
}

// Overwriting PRIMARY destroys what the user has selected, so it is done only for chords that read
// it.
TEST_F(PasteTest, AChordThatPastesPrimaryPutsTheTextThereFirstAndOthersLeaveItAlone) {
  FakeInputFocus focus;
  clipboard_.primary = "the user's selection";
  focus.focused = platform::WindowClass{"emacs", "Emacs"};
  ASSERT_TRUE(paste_text(clipboard_, keys_, clock_, "в Emacs", &focus));
  EXPECT_EQ(clipboard_.primary, "the user's selection");  // Emacs yanks the clipboard
  focus.focused = platform::WindowClass{"xterm", "XTerm"};
  ASSERT_TRUE(paste_text(clipboard_, keys_, clock_, "echo 'в xterm'", &focus));
  EXPECT_EQ(clipboard_.primary, "echo 'в xterm'");
  EXPECT_EQ(clipboard_.content, "echo 'в xterm'");
  const std::vector<std::string> shift_insert = {"press Shift", "press Insert", "release Insert",
                                                 "release Shift"};
  auto expected = shift_insert;
  expected.insert(expected.end(), shift_insert.begin(), shift_insert.end());
  // Both windows got the same keys; only the handling of PRIMARY told them apart.
  EXPECT_EQ(key_log(), expected);

  // A PRIMARY that cannot be taken would paste what it held before: no key.
  clipboard_.primary_error = "not the owner";
  auto r = paste_text(clipboard_, keys_, clock_, "second", &focus);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "clipboard set: not the owner");
  // The clipboard is written before PRIMARY, so it already holds the new text when taking PRIMARY
  // fails.
  EXPECT_EQ(clipboard_.content, "second");
  EXPECT_EQ(key_log(), expected);
  // Still the two sources of the earlier pastes: the third gave up before asking for one.
  EXPECT_EQ(keys_.sources, 2);
  EXPECT_TRUE(keys_.pressed.empty());
}

TEST_F(PasteTest, ATerminalWithTheFocusGetsCtrlShiftVAndOtherWindowsCtrlV) {
  FakeInputFocus focus;
  focus.focused = platform::WindowClass{"gnome-terminal-server", "Gnome-terminal"};
  // Alt is not in Ctrl+Shift+V and is released first. Shift is, and releasing it beforehand would
  // be needless.
  keys_.user_held = {"Shift", "Alt"};  // the user's Shift stays down for the chord
  ASSERT_TRUE(paste_text(clipboard_, keys_, clock_, "ls -l", &focus));
  focus.focused = platform::WindowClass{"gedit", "Gedit"};
  ASSERT_TRUE(paste_text(clipboard_, keys_, clock_, "text", &focus));
  focus.focused.reset();  // nothing has the focus
  ASSERT_TRUE(paste_text(clipboard_, keys_, clock_, "more", &focus));
  auto expected = std::vector<std::string>{"release Alt", "press Ctrl",    "press Shift", "press V",
                                           "release V",   "release Shift", "release Ctrl"};
  // The fake goes on counting Shift as held by the user after the first paste. The second paste
  // releases it, so the third has nothing left to release.
  expected.push_back("release Shift");  // held still, and not part of Ctrl+V
  for (int i = 0; i < 2; ++i) expected.insert(expected.end(), kChord.begin(), kChord.end());
  EXPECT_EQ(key_log(), expected);
  // The focus is asked once per paste and not remembered, as the user may change windows in
  // between.
  EXPECT_EQ(focus.queries, 3);
  EXPECT_TRUE(keys_.pressed.empty());
}

}  // namespace
}  // namespace tavrin::inject
