/*
 * Drives the shell code against a fake application, fake panels and a fake tray, so no real
 * desktop is needed. Most tests share one fixture context: they create the overlay and chip, act
 * through the windows, commands or tray functions, then compare the calls the fakes recorded and
 * the exact stderr text. Work a command sends to the main thread stays queued in the fake
 * application until drain() runs it. A case that needs another monitor or no main window builds
 * its own context. The last test starts a real recording on a fake audio input and checks what
 * quitting leaves on disk.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "platform/fake/fake_app.h"
#include "platform/fake/fake_audio_input.h"
#include "platform/fake/fake_hotkeys.h"
#include "platform/fake/fake_panels.h"
#include "platform/fake/fake_tray.h"
#include "shell/floating_panel.h"
#include "shell/tray.h"
#include "shell/windows.h"
#include "state/app_state.h"
#include "testing/fake_context.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using platform::RunEvent;
using platform::TrayIconEvent;
using platform::fake::FakeApp;
using platform::fake::FakePanels;
using platform::fake::FakeWindow;
using Strings = std::vector<std::string>;

// Expected log lines are compared as whole strings, so the address must be spelled as the log
// spells it: 0x and lower-case digits without padding. A 64-bit address needs 2 + 16 characters
// and the terminator, which fits the 32 bytes.
std::string hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return buf;
}

// Only the main window comes from the configuration; the overlay and chip exist once their create
// functions have run. The icon is 2 by 1 pixels at four bytes each, hence the 8 bytes, which the
// tray test later compares.
platform::FrameworkConfig config_with_main() {
  platform::FrameworkConfig c;
  platform::WindowOptions main;
  main.label = "main";
  main.page = "index.html";
  c.windows.push_back(main);
  c.default_window_icon = {2, 1, std::vector<uint8_t>(8, 0xff)};
  return c;
}

// Each test gets a fresh context that has a main window but no overlay or chip. The overlay() and
// chip() accessors dereference the lookup, so a test must create those windows before it uses
// them.
class ShellWindowsTest : public ::testing::Test {
 protected:
  // The constructor body runs after both members are initialised, so panels_ is already set here
  // although it is declared after fx_.
  ShellWindowsTest() { fx_.panels = panels_; }
  Context& ctx() { return fx_.context(); }
  FakeWindow& main() { return *fx_.app.fake_window("main"); }
  FakeWindow& overlay() { return *fx_.app.fake_window("overlay"); }
  FakeWindow& chip() { return *fx_.app.fake_window("chip"); }
  // The lines a conversion of `w` writes after a full conversion.
  static std::string panel_lines(FakeWindow& w) {
    // The fake's native handle is the address of native_tag, and the class is expected 0x10 bytes
    // further on: a handle at 0x1000 is logged with class 0x1010. The cast to const char* makes
    // the addition count bytes.
    const void* native = &w.native_tag;
    return "[overlay] configuring GTK window at " + hex(native) +
           "\n[overlay] window made a notification panel (class " +
           hex(static_cast<const char*>(native) + 0x10) +
           ")\n[overlay] applied: above full-screen windows, on every workspace, no taskbar entry, "
           "never focused\n";
  }
  // A failed ASSERT returns from this helper only, not from the test that called it. The main
  // window's calls are cleared at the end so that later comparisons start from an empty list;
  // those of the overlay and chip are kept, and a test that counts them clears them itself.
  void create_both() {
    ASSERT_TRUE(windows::create_overlay(ctx()));
    ASSERT_TRUE(windows::create_chip(ctx()));
    main().calls.clear();
  }

  fakes::FakeContext fx_{config_with_main()};
  // The test and the context share the same object, so a test can change how the panels behave, or
  // read their calls, after the context has been set up.
  std::shared_ptr<FakePanels> panels_ = std::make_shared<FakePanels>();
};

TEST_F(ShellWindowsTest, OverlayAndChipAreCreatedHiddenFloatingAndPlacedOnThePrimaryMonitor) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(windows::create_overlay(ctx()));
  ASSERT_TRUE(windows::create_chip(ctx()));
  const std::string log = testing::internal::GetCapturedStderr();
  // The comparison is exact, so it also fixes the order: for each window first the conversion,
  // then the configured line, then the created line, with nothing in between.
  EXPECT_EQ(log, panel_lines(overlay()) +
                     "[overlay] configured for fullscreen overlay\n"
                     "[overlay] window created: overlay\n" +
                     panel_lines(chip()) +
                     "[chip] configured for fullscreen overlay\n"
                     "[chip] window created: chip\n");
  for (FakeWindow* w : {&overlay(), &chip()}) {
    const auto& o = w->options_;
    EXPECT_FALSE(w->visible) << o.label;
    // The flags are joined so that one failure covers the group; the label tells which of the two
    // windows broke it.
    EXPECT_FALSE(o.decorations || o.resizable || o.focused || o.visible || o.shadow) << o.label;
    EXPECT_TRUE(o.transparent && o.always_on_top && o.all_workspaces) << o.label;
    EXPECT_EQ(o.corner_radius, 24) << o.label;  // the pages' rounded panel
  }
  EXPECT_EQ(overlay().options_.page, "overlay.html");
  EXPECT_EQ(overlay().options_.title, "ТАВРИН");
  EXPECT_EQ(overlay().options_.width, 460);
  EXPECT_EQ(overlay().options_.height, 122);
  EXPECT_EQ(chip().options_.page, "chip-overlay.html");
  EXPECT_EQ(chip().options_.title, "ТАВРИН Queue");
  EXPECT_EQ(chip().options_.width, 330);
  EXPECT_EQ(chip().options_.height, 52);
  // On an area 1440 points wide the centred overlay starts at (1440 - 460) / 2 = 490, and the chip
  // at 1440 - 330 - 8 = 1102. Being at index 0, the placement must be the first call recorded on
  // each window.
  EXPECT_EQ(overlay().calls[0], "set_position 490,16");
  EXPECT_EQ(chip().calls[0], "set_position 1102,8");
}

TEST_F(ShellWindowsTest, PositionsAreInLogicalPointsOfAScaledMonitor) {
  // 2880 pixels at scale 2.0 are 1440 points, so the positions must equal those of an unscaled
  // monitor 1440 pixels wide. Centring in raw pixels would give 1210 for the overlay instead of
  // 490.
  fx_.app.monitor = platform::Monitor{0, 0, 2880, 1800, 2.0};
  create_both();
  EXPECT_EQ(overlay().options_.position->x, 490);
  EXPECT_EQ(chip().options_.position->x, 1102);
}

TEST_F(ShellWindowsTest, PositionsStartAtThePrimaryMonitorsOrigin) {
  // The primary monitor right of (or below) another one, the window's whole
  // width inside it.
  struct Case {
    platform::Monitor primary;
    double overlay_x, chip_x, overlay_y, chip_y;
  };
  // The origin is divided by the scale factor just as the size is. A monitor left of the primary
  // origin gives negative positions: the overlay goes to -1440 + 490 = -950 and the chip to -338,
  // whose right edge at -8 is still inside.
  const Case cases[] = {
      {{1920, 0, 1440, 900, 1.0}, 1920 + 490, 1920 + 1102, 16, 8},
      {{3840, 0, 2880, 1800, 2.0}, 1920 + 490, 1920 + 1102, 16, 8},  // logical origin 1920
      {{0, 1080, 1440, 900, 1.0}, 490, 1102, 1080 + 16, 1080 + 8},
      {{-1440, 0, 1440, 900, 1.0}, -1440 + 490, -1440 + 1102, 16, 8},
  };
  for (const auto& c : cases) {
    // The position is worked out when a window is created, so each case sets its monitor on a new
    // context before it calls the create functions.
    fakes::FakeContext fx{config_with_main()};
    fx.app.monitor = c.primary;
    ASSERT_TRUE(windows::create_overlay(fx.context()));
    ASSERT_TRUE(windows::create_chip(fx.context()));
    const auto& m = c.primary;
    const double left = m.x_px / m.scale_factor;
    const double right = left + m.width_px / m.scale_factor;
    const auto overlay = *fx.app.fake_window("overlay")->options_.position;
    const auto chip = *fx.app.fake_window("chip")->options_.position;
    EXPECT_EQ(overlay.x, c.overlay_x) << m.x_px;
    EXPECT_EQ(chip.x, c.chip_x) << m.x_px;
    EXPECT_EQ(overlay.y, c.overlay_y) << m.y_px;
    EXPECT_EQ(chip.y, c.chip_y) << m.y_px;
    // Checks containment apart from the exact numbers, with the window widths 460 and 330. For the
    // first case the monitor spans 1920 to 3360 and the chip spans 3022 to 3352.
    EXPECT_TRUE(overlay.x >= left && overlay.x + 460 <= right) << m.x_px;
    EXPECT_TRUE(chip.x >= left && chip.x + 330 <= right) << m.x_px;
  }
}

TEST_F(ShellWindowsTest, PositionsAreCountedFromTheWorkAreaOfThePrimaryMonitor) {
  // The work area is the monitor less the desktop's panels; the chip keeps
  // 8 points from its top right corner, the overlay is centred in it 16
  // points below its top.
  struct Case {
    const char* desktop;
    platform::Monitor primary;
    platform::Point overlay, chip;
  };
  // The areas are in pixels and the expected points are logical, so 72 pixels at scale 2.0 push
  // both windows down by 36. A left panel of 48 moves the overlay to 48 + (1392 - 460) / 2 = 514
  // but leaves the chip at 1102, because the right edge is still 1440. A right panel moves the
  // chip by the full 48 and the overlay by half of it, to 466. An empty area falls back to the
  // whole monitor.
  const Case cases[] = {
      {"no panel",
       {0, 0, 1440, 900, 1.0, platform::PixelRect{0, 0, 1440, 900}},
       {490, 16},
       {1102, 8}},
      {"a top panel of 36 px",
       {0, 0, 1440, 900, 1.0, platform::PixelRect{0, 36, 1440, 864}},
       {490, 36 + 16},
       {1102, 36 + 8}},
      {"a top panel on a scaled monitor",
       {0, 0, 2880, 1800, 2.0, platform::PixelRect{0, 72, 2880, 1728}},
       {490, 36 + 16},
       {1102, 36 + 8}},
      {"a left panel of 48 px",
       {0, 0, 1440, 900, 1.0, platform::PixelRect{48, 0, 1392, 900}},
       {48 + 466, 16},
       {1102, 8}},
      {"a right panel of 48 px",
       {0, 0, 1440, 900, 1.0, platform::PixelRect{0, 0, 1392, 900}},
       {466, 16},
       {1102 - 48, 8}},
      {"a top panel on the other monitor",  // the primary's area is whole
       {1920, 0, 1440, 900, 1.0, platform::PixelRect{1920, 0, 1440, 900}},
       {1920 + 490, 16},
       {1920 + 1102, 8}},
      {"a top panel on a primary right of another",
       {1920, 0, 1440, 900, 1.0, platform::PixelRect{1920, 36, 1440, 864}},
       {1920 + 490, 36 + 16},
       {1920 + 1102, 36 + 8}},
      {"an empty work area (ignored)",
       {0, 0, 1440, 900, 1.0, platform::PixelRect{0, 0, 0, 0}},
       {490, 16},
       {1102, 8}},
  };
  for (const auto& c : cases) {
    fakes::FakeContext fx{config_with_main()};
    fx.app.monitor = c.primary;
    ASSERT_TRUE(windows::create_overlay(fx.context()));
    ASSERT_TRUE(windows::create_chip(fx.context()));
    const auto overlay = *fx.app.fake_window("overlay")->options_.position;
    const auto chip = *fx.app.fake_window("chip")->options_.position;
    // Comparing pairs checks both coordinates in one expectation, and the desktop's description
    // names the failing case.
    EXPECT_EQ(std::pair(overlay.x, overlay.y), std::pair(c.overlay.x, c.overlay.y)) << c.desktop;
    EXPECT_EQ(std::pair(chip.x, chip.y), std::pair(c.chip.x, c.chip.y)) << c.desktop;
  }
}

TEST_F(ShellWindowsTest, BothWindowsFollowChangesOfTheWorkArea) {
  create_both();
  // Creation already recorded a set_position on each window; clearing it lets the counts below
  // stand for moves caused by monitor changes alone.
  overlay().calls.clear();
  chip().calls.clear();
  // A top panel comes: both move below it, shown or not.
  chip().visible = true;
  // Only the work area changes here, not the monitor's size. The new tops are 36 + 16 = 52 for the
  // overlay and 36 + 8 = 44 for the chip, while x stays the same.
  fx_.app.monitor->work_area_px = platform::PixelRect{0, 36, 1440, 864};
  testing::internal::CaptureStderr();
  fx_.app.monitors_changed();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[overlay] work area changed: placed at 490,52\n"
            "[chip] work area changed: placed at 1102,44\n");
  // The whole list is compared, so following the work area must neither show, focus nor hide a
  // window.
  ASSERT_EQ(overlay().calls, Strings{"set_position 490,52"});
  ASSERT_EQ(chip().calls, Strings{"set_position 1102,44"});
  // A change elsewhere (another monitor) leaves them where they are.
  fx_.app.monitors_changed();
  EXPECT_EQ(chip().calls.size(), 1u);
  // The panel goes; then the monitor cannot be read: they stay put.
  fx_.app.monitor->work_area_px.reset();
  // Without a work area the whole monitor counts again, so both windows return to their first
  // places. That is the second and last move the final size checks allow.
  fx_.app.monitors_changed();
  EXPECT_EQ(chip().calls.back(), "set_position 1102,8");
  EXPECT_EQ(overlay().calls.back(), "set_position 490,16");
  // A failing monitor query and a query that finds no monitor are tried one after the other.
  // Neither may move a window to some default place, so both counts stay at 2.
  fx_.app.monitor_error = "no display";
  fx_.app.monitors_changed();
  fx_.app.monitor_error.reset();
  fx_.app.monitor.reset();
  fx_.app.monitors_changed();
  EXPECT_EQ(chip().calls.size(), 2u);
  EXPECT_EQ(overlay().calls.size(), 2u);
}

TEST_F(ShellWindowsTest, WithoutAMonitorOnlyTheOverlaySaysSoAndBothKeepTheDefaultPosition) {
  fx_.app.monitor.reset();
  testing::internal::CaptureStderr();
  create_both();
  const std::string log = testing::internal::GetCapturedStderr();
  // A find result of 0 means the message comes first, before any line of the conversion.
  EXPECT_EQ(log.find("[overlay] primary_monitor unavailable; using default position\n"), 0u);
  EXPECT_EQ(log.find("[chip] primary_monitor"), std::string::npos);
  EXPECT_FALSE(overlay().options_.position);
  EXPECT_FALSE(chip().options_.position);

  // The failing query gets its own context because the overlay already exists in fx_. An error is
  // treated like a missing monitor: creation succeeds and the same message is written.
  fakes::FakeContext other{config_with_main()};
  other.app.monitor_error = "no display";
  testing::internal::CaptureStderr();
  ASSERT_TRUE(windows::create_overlay(other.context()));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("primary_monitor unavailable"),
            std::string::npos);
}

TEST_F(ShellWindowsTest, WithoutANativeWindowTheOverlayLogsAndTheChipIsSilent) {
  fx_.app.native_handles_available = false;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(windows::create_overlay(ctx()));
  ASSERT_TRUE(windows::create_chip(ctx()));
  // Creation still succeeds without a native handle. The configured line is absent for both
  // windows because no conversion took place, and only the overlay explains why.
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "[overlay] native window unavailable \u2014 overlay may not show over full-screen windows\n"
      "[overlay] window created: overlay\n"
      "[chip] window created: chip\n");
  EXPECT_TRUE(panels_->calls.empty());  // both left as created
}

TEST_F(ShellWindowsTest, AMissingPanelClassIsLoggedAndTheOtherSettingsStillApply) {
  // The failed conversion to a panel must not end the sequence. The text searched for spans both
  // lines, so the applied line has to follow the warning directly.
  panels_->panel_class_exists = false;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(windows::create_overlay(ctx()));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      log.find(
          "[overlay] WARN: the window cannot become a panel\n[overlay] applied: above full-screen "
          "windows, on every workspace, no taskbar entry, never focused\n"),
      std::string::npos);
}

TEST(FloatingPanel, TheAppliedLineSaysWhatTheReadBackValuesMean) {
  using platform::PanelReadback;
  // Each part of the sentence follows from its own value. The first value decides the stacking: 0
  // is usual, 3 is kept above and 1000 is above full-screen windows. The behaviour flags decide
  // workspaces and taskbar separately, so having one does not imply the other. The style 0x8 of
  // the second case still reads as focusable; the nonactivating style reads as never focused.
  const std::pair<PanelReadback, std::string> cases[] = {
      {{}, "stacked as usual, on one workspace, in the taskbar, focusable"},
      {{3, platform::kBehaviorCanJoinAllSpaces, 0x8},
       "kept above, on every workspace, in the taskbar, focusable"},
      {{1000, platform::kBehaviorIgnoresCycle, platform::kStyleNonactivatingPanel},
       "above full-screen windows, on one workspace, no taskbar entry, never focused"},
  };
  for (const auto& [back, line] : cases) EXPECT_EQ(panels::describe(back), line);
}

TEST_F(ShellWindowsTest, AWindowBuildErrorIsTheStepsError) {
  fx_.app.create_window_error = "no web context";
  // The platform's message reaches the caller unchanged, with no window name or prefix added.
  EXPECT_EQ(windows::create_overlay(ctx()).error(), "no web context");
  EXPECT_EQ(windows::create_chip(ctx()).error(), "no web context");
}

TEST_F(ShellWindowsTest, ConfigureOverlayConvertsAndFrontsOnTheMainThreadWithoutShowing) {
  // A missing window is reported at once by the command, so this check has to come before
  // create_both().
  EXPECT_EQ(commands::configure_overlay(ctx()).error(), "overlay window not found");
  create_both();
  overlay().calls.clear();
  panels_->calls.clear();
  EXPECT_EQ(commands::configure_overlay(ctx()).value(), "null");
  EXPECT_TRUE(panels_->calls.empty());  // queued, not run inside the command
  testing::internal::CaptureStderr();
  fx_.app.drain();
  // The conversion lines appear alone: the configured and created lines belong to creation and
  // must not be repeated when the command runs.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), panel_lines(overlay()));
  // The order matters: the window becomes a panel before the settings are applied, the values are
  // read back after that for the log, and only then is the window brought to the front.
  EXPECT_EQ(panels_->calls, (Strings{"become_panel", "apply", "read_back", "order_front"}));
  EXPECT_EQ(panels_->fronted, (std::vector<void*>{&overlay().native_tag}));
  for (const auto& call : overlay().calls) EXPECT_NE(call, "show");

  fx_.app.main_thread_dispatch_fails = true;
  EXPECT_EQ(commands::configure_overlay(ctx()).error(), "main thread unavailable");
  fx_.app.main_thread_dispatch_fails = false;
  // Here a missing native handle is an error of the command, whereas create_overlay only logs it
  // and succeeds.
  overlay().native_handle_available = false;
  EXPECT_EQ(commands::configure_overlay(ctx()).error(), "native handle unavailable");
}

TEST_F(ShellWindowsTest, SetChipVisibleHidesPlainlyAndShowsWithTheConversionAgain) {
  EXPECT_EQ(commands::set_chip_visible(ctx(), true).error(), "chip window not found");
  create_both();
  panels_->calls.clear();
  // Showing goes through the full panel conversion each time, not only at creation; hiding below
  // must leave the panels alone.
  ASSERT_EQ(commands::set_chip_visible(ctx(), true).value(), "null");
  fx_.app.drain();
  EXPECT_TRUE(chip().visible);
  EXPECT_EQ(panels_->calls, (Strings{"become_panel", "apply", "read_back", "order_front"}));

  panels_->calls.clear();
  ASSERT_EQ(commands::set_chip_visible(ctx(), false).value(), "null");
  fx_.app.drain();
  EXPECT_FALSE(chip().visible);
  EXPECT_TRUE(panels_->calls.empty());

  // Calls named in failing return an error. The command itself reports it before any drain(), so
  // show and hide are carried out inside the command and only the panel work is queued.
  chip().failing = {"show"};
  EXPECT_EQ(commands::set_chip_visible(ctx(), true).error(), "show failed");
  chip().failing = {"hide"};
  EXPECT_EQ(commands::set_chip_visible(ctx(), false).error(), "hide failed");
  chip().failing.clear();

  // Unlike configure_overlay, showing the chip tolerates a missing native handle: the window is
  // shown and the conversion is skipped without an error.
  chip().native_handle_available = false;
  EXPECT_EQ(commands::set_chip_visible(ctx(), true).value(), "null");
  fx_.app.drain();
  EXPECT_TRUE(panels_->calls.empty());
  EXPECT_TRUE(chip().visible);
}

TEST_F(ShellWindowsTest, ToggleHidesAVisibleMainWindowAndShowsAHiddenOneFocused) {
  main().visible = true;
  windows::toggle_main_window(ctx());
  // A visible window is only hidden; the exact list rules out a stray focus change.
  EXPECT_EQ(main().calls, (Strings{"is_visible", "hide"}));
  main().calls.clear();
  windows::toggle_main_window(ctx());
  EXPECT_EQ(main().calls, (Strings{"is_visible", "show", "unminimize", "set_focus"}));
  main().calls.clear();
  // The previous toggle left the window visible, so a working query would lead to hide here. The
  // failing show also proves that unminimize and set_focus still follow.
  main().failing = {"is_visible", "show"};  // a failed query counts as hidden
  windows::toggle_main_window(ctx());
  EXPECT_EQ(main().calls, (Strings{"is_visible", "show", "unminimize", "set_focus"}));
}

TEST_F(ShellWindowsTest, BringToFrontShowsUnminimizesAndFocusesWhateverFails) {
  // Failed calls are recorded too, so the full list shows that each step is tried whatever the one
  // before it returned.
  main().failing = {"show", "unminimize"};
  windows::bring_main_to_front(ctx());
  EXPECT_EQ(main().calls, (Strings{"show", "unminimize", "set_focus"}));
  main().calls.clear();
  // The arguments of the second launch do not alter the window calls: the same three steps follow
  // as for a plain bring_main_to_front.
  windows::on_second_launch(ctx(), {"--x", "tavrin://auth?token=t"}, "/");
  EXPECT_EQ(main().calls, (Strings{"show", "unminimize", "set_focus"}));
  fakes::FakeContext empty;
  windows::bring_main_to_front(empty.context());  // no main window: nothing
  windows::toggle_main_window(empty.context());
}

// Turning to the client binds again a hotkey the desktop ended.
TEST_F(ShellWindowsTest, BringToFrontBindsAgainAHotkeyTheDesktopEnded) {
  auto hotkeys = std::make_shared<platform::fake::FakeHotkeys>();
  fx_.hotkeys = hotkeys;
  windows::on_second_launch(ctx(), {}, "/");
  windows::bring_main_to_front(ctx());
  // Two entries for two calls: each way to the front asks for the hotkey exactly once, so a second
  // launch must not ask twice.
  EXPECT_EQ(hotkeys->calls, (Strings{"bind again if lost", "bind again if lost"}));
}

TEST_F(ShellWindowsTest, ClosingMainHidesItAndOtherClosesAreNotIntercepted) {
  main().visible = true;
  RunEvent close_main(RunEvent::Kind::kCloseRequested, "main", true);
  testing::internal::CaptureStderr();
  // The handler has to do two things: prevent the close, or the framework would go on to close the
  // window, and hide it so that the tray can show it again.
  windows::on_run_event(ctx(), close_main);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[lifecycle] main window hidden (still in tray)\n");
  EXPECT_TRUE(close_main.close_prevented());
  EXPECT_FALSE(main().visible);

  // Closing the overlay passes through untouched: no log line and no prevention, so the
  // framework's own handling goes on.
  RunEvent close_other(RunEvent::Kind::kCloseRequested, "overlay", true);
  testing::internal::CaptureStderr();
  windows::on_run_event(ctx(), close_other);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(close_other.close_prevented());
}

TEST_F(ShellWindowsTest, AReopenRestoresMainOnlyWhileNoWindowIsVisible) {
  // The last argument says whether a window is visible. With true the handler must leave the main
  // window alone, not even querying it.
  RunEvent busy(RunEvent::Kind::kReopen, "", true);
  windows::on_run_event(ctx(), busy);
  EXPECT_TRUE(main().calls.empty());
  RunEvent idle(RunEvent::Kind::kReopen, "", false);
  testing::internal::CaptureStderr();
  windows::on_run_event(ctx(), idle);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[lifecycle] main window restored on reopen\n");
  // The order differs from bring_main_to_front, which calls unminimize before set_focus. Sending
  // the reopen through that function would break this expectation.
  EXPECT_EQ(main().calls, (Strings{"show", "set_focus", "unminimize"}));
}

// Adds a fake tray to the window fixture. It keeps the options tray::create handed over, so tests
// can read the items and call the menu handler as the desktop would.
class TrayTest : public ShellWindowsTest {
 protected:
  TrayTest() { fx_.tray = tray_; }
  std::shared_ptr<platform::fake::FakeTray> tray_ = std::make_shared<platform::fake::FakeTray>();
};

TEST_F(TrayTest, TheTrayHasTheThreeItemsInOrderAndTheDefaultIcon) {
  ASSERT_TRUE(tray::create(ctx()));
  const auto& options = *tray_->options;
  EXPECT_EQ(options.id, "main");
  ASSERT_EQ(options.items.size(), 3u);
  const std::pair<const char*, const char*> want[] = {
      {"tray_show", "Открыть ТАВРИН"}, {"tray_history", "История"}, {"tray_quit", "Выход"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(options.items[i].id, want[i].first);
    EXPECT_EQ(options.items[i].label, want[i].second);
  }
  // A left click is kept for toggling the main window, so it must not open the menu as well.
  EXPECT_FALSE(options.menu_on_left_click);
  EXPECT_EQ(options.icon.rgba, fx_.app.config().default_window_icon.rgba);
  // The tray's own error text must come back from create unchanged.
  tray_->fail = "tray: menu item `tray_history` cannot be created";
  EXPECT_EQ(tray::create(ctx()).error(), "tray: menu item `tray_history` cannot be created");
}

TEST_F(TrayTest, TheMenuFollowsTheInterfaceLanguage) {
  using Labels = std::vector<std::pair<std::string, std::string>>;
  // Reads the tray's options anew on each call, so it sees the labels after a language change.
  // There are no options before tray::create, so it may be called only after that.
  const auto labels = [&] {
    Labels out;
    for (const auto& it : tray_->options->items) out.emplace_back(it.id, it.label);
    return out;
  };
  const Labels russian{
      {"tray_show", "Открыть ТАВРИН"}, {"tray_history", "История"}, {"tray_quit", "Выход"}};
  const Labels english{
      {"tray_show", "Open ТАВРИН"}, {"tray_history", "History"}, {"tray_quit", "Quit"}};

  // The language can only be changed on an existing tray, and a tray starts with Russian labels,
  // as the check after create shows.
  EXPECT_EQ(commands::set_tray_language(ctx(), "en").error(), "tray: no tray was created");
  ASSERT_TRUE(tray::create(ctx()));
  EXPECT_EQ(labels(), russian);
  EXPECT_EQ(commands::set_tray_language(ctx(), "en").value(), "null");
  EXPECT_EQ(labels(), english);
  // Only the exact codes match: case is not folded and blanks are not trimmed. The rejected text
  // is quoted in the error, but the 8 << 20 = 8388608 byte argument is cut to 64 characters, an
  // ellipsis and its size.
  for (const char* other : {"", "EN", "de", "en "})
    EXPECT_EQ(commands::set_tray_language(ctx(), other).error(),
              "invalid language '" + std::string(other) + "'");
  // A huge argument is quoted by its first bytes only.
  EXPECT_EQ(commands::set_tray_language(ctx(), std::string(8 << 20, 'e')).error(),
            "invalid language '" + std::string(64, 'e') + "\u2026 (8388608 bytes)'");
  // None of the rejected values may have touched the menu, so it is still in English.
  EXPECT_EQ(labels(), english);
  EXPECT_EQ(commands::set_tray_language(ctx(), "ru").value(), "null");
  EXPECT_EQ(labels(), russian);

  // The items keep their ids, so the handler acts on them in either language.
  tray_->options->on_menu("tray_show");
  EXPECT_EQ(main().calls, (Strings{"show", "unminimize", "set_focus"}));
}

TEST_F(TrayTest, MenuItemsRaiseOpenTheHistoryOrQuit) {
  tray::on_menu(ctx(), "tray_show");
  EXPECT_EQ(main().calls, (Strings{"show", "unminimize", "set_focus"}));
  EXPECT_TRUE(fx_.app.events().empty());

  main().calls.clear();
  tray::on_menu(ctx(), "tray_history");
  EXPECT_EQ(main().calls, (Strings{"show", "unminimize", "set_focus"}));
  // Besides raising the window, the history item emits exactly one event, with the payload null
  // and an empty target. The show item above emits none.
  ASSERT_EQ(fx_.app.events().size(), 1u);
  EXPECT_EQ(fx_.app.events()[0].event, "open-history-panel");
  EXPECT_EQ(fx_.app.events()[0].payload, "null");
  EXPECT_EQ(fx_.app.events()[0].target, "");

  main().calls.clear();
  // Ids are compared exactly, so a different case, a trailing blank, an empty id or an unknown one
  // does nothing: no window call and no exit.
  for (const char* other : {"Tray_show", "tray_show ", "", "tray_exit"})
    tray::on_menu(ctx(), other);
  EXPECT_TRUE(main().calls.empty());
  EXPECT_FALSE(fx_.app.exit_status);

  testing::internal::CaptureStderr();
  tray::on_menu(ctx(), "tray_quit");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[lifecycle] quit requested via tray\n");
  // The fake application records the requested status instead of ending the process, so it can be
  // read back here.
  EXPECT_EQ(fx_.app.exit_status, 0);
}

TEST_F(TrayTest, OnlyTheReleaseOfALeftClickTogglesTheMainWindow) {
  using E = TrayIconEvent;
  // A click arrives as a press and a release. Acting on both would show the window and hide it
  // again at once, so the press is ignored, as are other buttons, double clicks and pointer
  // movement.
  const TrayIconEvent ignored[] = {
      {E::Kind::kClick, E::Button::kLeft, E::ButtonState::kDown},
      {E::Kind::kClick, E::Button::kRight, E::ButtonState::kUp},
      {E::Kind::kClick, E::Button::kMiddle, E::ButtonState::kUp},
      {E::Kind::kDoubleClick, E::Button::kLeft, E::ButtonState::kUp},
      {E::Kind::kEnter, E::Button::kNone, E::ButtonState::kNone},
      {E::Kind::kMove, E::Button::kNone, E::ButtonState::kNone},
      {E::Kind::kLeave, E::Button::kNone, E::ButtonState::kNone},
  };
  main().visible = false;
  for (const auto& e : ignored) tray::on_icon(ctx(), e);
  EXPECT_TRUE(main().calls.empty());
  // The window starts hidden, so the first release shows it and the second hides it, which proves
  // that one release is one toggle.
  tray::on_icon(ctx(), {E::Kind::kClick, E::Button::kLeft, E::ButtonState::kUp});
  EXPECT_TRUE(main().visible);
  tray::on_icon(ctx(), {E::Kind::kClick, E::Button::kLeft, E::ButtonState::kUp});
  EXPECT_FALSE(main().visible);
}

// The tray's Quit and an exit request (Ctrl+Q, a signal) alike leave a
// running recording in its live file for the next start to stage.
TEST(QuitApp, TheTrayQuitAndAnExitRequestLeaveARunningRecordingForTheNextStart) {
  // The ticker thread of the recording holds the application until its next check.
  static fakes::FakeContext fx;
  // Each entry is a way to quit with the stderr text and exit status it should leave. The tray
  // path logs a line and asks for status 0; an exit request logs nothing, sets no status and is
  // not prevented, so the framework carries on with its own exit.
  const struct {
    const char* way;
    std::function<void()> quit;
    const char* line;
    std::optional<int> status;  // the exit status asked for; none: the framework's own
  } ways[] = {
      {"tray", [] { windows::quit_app(fx.context()); }, "[lifecycle] quit requested via tray\n", 0},
      {"exit request",
       [] {
         RunEvent exit(RunEvent::Kind::kExitRequested, "", true);
         windows::on_run_event(fx.context(), exit);
         EXPECT_FALSE(exit.close_prevented());
       },
       "", std::nullopt},
  };
  for (const auto& w : ways) {
    // mkdtemp writes the chosen name over the six X characters, so the template must be a writable
    // array. Each pass gets a directory of its own.
    char tmpl[] = "/tmp/tavrin-quit-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    fx.app.data_dir = dir / "data";
    // The context is shared by both passes. Without the reset, the 0 left by the tray pass would
    // fail the exit request's expectation of no status.
    fx.app.exit_status.reset();
    auto state = std::make_shared<AppState>();
    auto input = std::make_shared<platform::fake::FakeAudioInput>();
    fx.state = state;
    fx.audio = input;
    ASSERT_EQ(commands::start_recording(fx.context(), false).value(), "null") << w.way;
    ASSERT_TRUE(input->deliver(std::vector<float>(48000, 0.25f)));
    const fs::path live = dir / "data" / "pending" / "recording.live";
    ASSERT_TRUE(fs::exists(live));

    testing::internal::CaptureStderr();
    w.quit();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), w.line) << w.way;
    EXPECT_EQ(fx.app.exit_status, w.status) << w.way;
    // Quitting must not stop the recorder: it is still recording, its one input stream is open and
    // the live file is in place.
    EXPECT_TRUE(state->recorder.lock().value()->is_recording()) << w.way << ": not stopped";
    EXPECT_EQ(input->streams_open(), 1) << w.way;
    EXPECT_TRUE(fs::exists(live)) << w.way << ": the live file stays";
    // Exactly one entry in the directory means that quitting neither staged the recording nor left
    // a temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(live.parent_path()), fs::directory_iterator{}),
              1)
        << w.way << ": nothing but the live file";

    {  // the end of the process, here
      // The scope releases the recorder's lock before the wait below. The audio is dropped before
      // stop(), as the test has no use for the recording.
      auto recorder = state->recorder.lock().value();
      recorder->drop_audio();
      (void)recorder->stop();
    }
    // Waits up to five seconds for the stream to close before the directory is removed and the
    // next pass installs a new state and input.
    EXPECT_TRUE(input->wait_all_closed(std::chrono::seconds(5)));
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace tavrin
