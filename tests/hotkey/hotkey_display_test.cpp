// The X11 hotkey backend on a real X server, driven by xdotool (XTEST).
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bridge/names.h"
#include "commands/commands.h"
#include "platform/x11/x11_hotkeys.h"
#include "shell/hotkey.h"
#include "state/app_state.h"
#include "testing/fake_context.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using platform::Combination;
using platform::HotkeyState;

// Runs the main loop for `d`, or until `done` holds (by default up to a
// minute: a loaded machine can hold the X server off for long).
template <typename Pred>
bool pump_until(Pred done, std::chrono::milliseconds d = 60s) {
  // A steady clock, so a change of the system time can neither cut the wait short nor stretch it.
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < deadline) {
    // Handles everything that is ready before `done` is asked. The iteration does not block, hence
    // the short sleep below, which keeps the wait from spinning.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // Asked once more, so a condition that came true during the last sleep still counts, and a zero
  // duration still gets an answer.
  return done();
}
// The condition never holds, so the loop runs for the full time. The tests use this to let a
// surplus event arrive before they check a count.
void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

// Returns when xdotool has ended, but the handler's counts may not have changed by then: callers
// pump the main loop before they read them.
void xdotool(const std::string& args) {
  ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args;
}

// What the backend reported to the handler, counted apart from the events the application emitted,
// which `emitted()` counts.
struct Seen {
  int presses = 0;
  int releases = 0;
};

class HotkeyDisplayTest : public ::testing::Test {
 protected:
  HotkeyDisplayTest() {
    char tmpl[] = "/tmp/tavrin-hotkey-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fx_.app.data_dir = dir_;
    // The fixture keeps its own pointers to the state and the backend, so a test can read the
    // setting that the commands change through the context.
    fx_.state = state_;
    fx_.hotkeys = keys_;
    // Counts first, then hands the same report to the application's own handling, so one key press
    // can be checked at both ends.
    keys_->set_handler([this](const Combination& c, HotkeyState s) {
      (s == HotkeyState::kPressed ? seen_.presses : seen_.releases)++;
      hotkey::on_hotkey(fx_.app, c, s);
    });
  }
  ~HotkeyDisplayTest() override { std::filesystem::remove_all(dir_); }
  int emitted() {
    int n = 0;
    for (const auto& e : fx_.app.events()) n += e.event == "hotkey-pressed";
    return n;
  }

  Context& ctx() { return fx_.context(); }

  std::filesystem::path dir_;
  fakes::FakeContext fx_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<platform::GlobalHotkeys> keys_ = platform::x11::make_x11_hotkeys();
  Seen seen_;
};

TEST_F(HotkeyDisplayTest, EachPressOfF5EmitsExactlyOneHotkeyPressed) {
  auto stored = hotkey::register_stored(ctx());
  ASSERT_TRUE(stored) << stored.error();
  for (int i = 1; i <= 3; ++i) {
    xdotool("key F5");
    // Waiting for each release keeps the presses apart: the next key goes out only after the last
    // one is finished.
    ASSERT_TRUE(pump_until([&] { return seen_.releases == i; })) << "press " << i;
  }
  pump_for(200ms);
  EXPECT_EQ(seen_.presses, 3);
  EXPECT_EQ(emitted(), 3);
}

TEST_F(HotkeyDisplayTest, AHeldKeyIsOnePressAndTheLockKeysDoNotMatter) {
  auto stored = hotkey::register_stored(ctx());
  ASSERT_TRUE(stored) << stored.error();
  xdotool("keydown F5");
  pump_for(1200ms);  // long enough for the server's auto-repeat
  xdotool("keyup F5");
  ASSERT_TRUE(pump_until([&] { return seen_.releases == 1; }));
  EXPECT_EQ(seen_.presses, 1);

  // X reports Num Lock as a modifier bit, so F5 now arrives with a different modifier state than
  // before. The second tap puts the lock back for the tests that follow.
  xdotool("key Num_Lock");
  xdotool("key F5");
  xdotool("key Num_Lock");
  ASSERT_TRUE(pump_until([&] { return seen_.releases == 2; }));
  EXPECT_EQ(seen_.presses, 2);
  EXPECT_EQ(emitted(), 2);
}

TEST_F(HotkeyDisplayTest, ModifiersMustMatchExactly) {
  auto set = commands::set_hotkey(ctx(), "Ctrl+Shift+K");
  ASSERT_TRUE(set) << set.error();
  // The two near misses go first. If plain `k` fired too, the count would reach 2 by the end of
  // the 300 ms below, even though the wait for 1 had already ended.
  xdotool("key ctrl+k");
  xdotool("key k");
  xdotool("key ctrl+shift+k");
  ASSERT_TRUE(pump_until([&] { return seen_.presses == 1; }));
  pump_for(300ms);
  EXPECT_EQ(seen_.presses, 1);
}

TEST_F(HotkeyDisplayTest, ModifiersLetGoBeforeTheKeyStillEndThePress) {
  auto set = commands::set_hotkey(ctx(), "Ctrl+Shift+K");
  ASSERT_TRUE(set) << set.error();
  // Repeated because a press that was never ended would show up only in the next round, as a
  // missing press or release.
  for (int i = 1; i <= 3; ++i) {
    // Pressed in order and let go in the same order: the key's release
    // comes without the modifiers.
    xdotool("keydown ctrl keydown shift keydown k keyup ctrl keyup shift keyup k");
    ASSERT_TRUE(pump_until([&] { return seen_.releases == i; })) << "press " << i;
  }
  xdotool("key ctrl+shift+k");
  // Three releases from the loop and one from this ordinary tap make 4.
  ASSERT_TRUE(pump_until([&] { return seen_.releases == 4; }));
  pump_for(200ms);
  EXPECT_EQ(seen_.presses, 4);
  EXPECT_EQ(emitted(), 4);
}

TEST_F(HotkeyDisplayTest, AGrabHeldByAnotherClientFailsSetHotkeyAndTheOldOneKeepsWorking) {
  auto stored = hotkey::register_stored(ctx());
  ASSERT_TRUE(stored) << stored.error();
  auto other = platform::x11::make_x11_hotkeys();  // a connection of its own: another client
  int other_presses = 0;
  other->set_handler(
      [&](const Combination&, HotkeyState s) { other_presses += s == HotkeyState::kPressed; });
  ASSERT_TRUE(other->register_combination({platform::kModControl, "F7"}));

  auto r = commands::set_hotkey(ctx(), "Ctrl+F7");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "register 'Ctrl+F7': the combination is already taken by another application");
  // The settings page tells this refusal by its mark.
  EXPECT_NE(r.error().find(bridge::refusal_mark("hotkey_taken")), std::string::npos);
  // The refused change left the stored setting alone: F5 with no modifiers.
  EXPECT_EQ(*lock_or_die(state_->hotkey), (Combination{0, "F5"}));

  xdotool("key F5");
  ASSERT_TRUE(pump_until([&] { return seen_.releases == 1; }));
  EXPECT_EQ(seen_.presses, 1);
  // Goes to the client that holds the grab; the count in `seen_` stays at 1.
  xdotool("key ctrl+F7");
  ASSERT_TRUE(pump_until([&] { return other_presses == 1; }));
  EXPECT_EQ(seen_.presses, 1);

  // Released by the other client, the combination can be had.
  ASSERT_TRUE(other->unregister_combination({platform::kModControl, "F7"}));
  auto again = commands::set_hotkey(ctx(), "Ctrl+F7");
  ASSERT_TRUE(again) << again.error();
  // F5 is sent before the new combination on purpose. Were it still grabbed, the presses would go
  // from 1 to 3 instead of 2, and the pause after the wait gives the third time to arrive.
  xdotool("key F5");
  xdotool("key ctrl+F7");
  ASSERT_TRUE(pump_until([&] { return seen_.presses == 2; }));
  pump_for(200ms);
  EXPECT_EQ(seen_.presses, 2);  // F5 no longer grabbed
}

}  // namespace
}  // namespace tavrin
