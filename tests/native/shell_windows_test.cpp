#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "platform/fake/fake_app.h"
#include "platform/fake/fake_audio_input.h"
#include "platform/fake/fake_hotkeys.h"
#include "platform/fake/fake_panels.h"
#include "platform/fake/fake_tray.h"
#include "shell/tray.h"
#include "shell/windows.h"
#include "state/app_state.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using platform::RunEvent;
using platform::TrayIconEvent;
using platform::fake::FakeApp;
using platform::fake::FakePanels;
using platform::fake::FakeWindow;
using Strings = std::vector<std::string>;

std::string hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return buf;
}

platform::FrameworkConfig config_with_main() {
  platform::FrameworkConfig c;
  platform::WindowOptions main;
  main.label = "main";
  main.page = "index.html";
  c.windows.push_back(main);
  c.default_window_icon = {2, 1, std::vector<uint8_t>(8, 0xff)};
  return c;
}

class ShellWindowsTest : public ::testing::Test {
 protected:
  ShellWindowsTest() { app_.manage<platform::PanelLayer>(panels_); }
  FakeWindow& main() { return *app_.fake_window("main"); }
  FakeWindow& overlay() { return *app_.fake_window("overlay"); }
  FakeWindow& chip() { return *app_.fake_window("chip"); }
  // The lines a conversion of `w` writes after a full conversion.
  static std::string panel_lines(FakeWindow& w) {
    const void* native = &w.native_tag;
    return "[overlay] configuring NSWindow at " + hex(native) +
           "\n[overlay] class-swapped NSWindow \u2192 NSPanel (prev: " +
           hex(static_cast<const char*>(native) + 0x10) +
           ")\n[overlay] applied: level=1000 behavior=0x141 styleMask=0x80\n";
  }
  void create_both() {
    ASSERT_TRUE(windows::create_overlay(app_));
    ASSERT_TRUE(windows::create_chip(app_));
    main().calls.clear();
  }

  FakeApp app_{config_with_main()};
  std::shared_ptr<FakePanels> panels_ = std::make_shared<FakePanels>();
};

TEST_F(ShellWindowsTest, OverlayAndChipAreCreatedHiddenFloatingAndPlacedOnThePrimaryMonitor) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(windows::create_overlay(app_));
  ASSERT_TRUE(windows::create_chip(app_));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, panel_lines(overlay()) +
                     "[overlay] configured for fullscreen overlay\n"
                     "[overlay] window created: overlay\n" +
                     panel_lines(chip()) +
                     "[chip] configured for fullscreen overlay\n"
                     "[chip] window created: chip\n");
  for (FakeWindow* w : {&overlay(), &chip()}) {
    const auto& o = w->options_;
    EXPECT_FALSE(w->visible) << o.label;
    EXPECT_FALSE(o.decorations || o.resizable || o.focused || o.visible || o.shadow) << o.label;
    EXPECT_TRUE(o.transparent && o.always_on_top && o.all_workspaces) << o.label;
  }
  EXPECT_EQ(overlay().options_.page, "overlay.html");
  EXPECT_EQ(overlay().options_.title, "ТАВРИН");
  EXPECT_EQ(overlay().options_.width, 460);
  EXPECT_EQ(overlay().options_.height, 122);
  EXPECT_EQ(chip().options_.page, "chip-overlay.html");
  EXPECT_EQ(chip().options_.title, "ТАВРИН Queue");
  EXPECT_EQ(chip().options_.width, 330);
  EXPECT_EQ(chip().options_.height, 52);
  EXPECT_EQ(overlay().calls[0], "set_position 490,16");
  EXPECT_EQ(chip().calls[0], "set_position 1102,8");
}

TEST_F(ShellWindowsTest, PositionsAreInLogicalPointsOfAScaledMonitor) {
  app_.monitor = platform::Monitor{0, 0, 2880, 1800, 2.0};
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
  const Case cases[] = {
      {{1920, 0, 1440, 900, 1.0}, 1920 + 490, 1920 + 1102, 16, 8},
      {{3840, 0, 2880, 1800, 2.0}, 1920 + 490, 1920 + 1102, 16, 8},  // logical origin 1920
      {{0, 1080, 1440, 900, 1.0}, 490, 1102, 1080 + 16, 1080 + 8},
      {{-1440, 0, 1440, 900, 1.0}, -1440 + 490, -1440 + 1102, 16, 8},
  };
  for (const auto& c : cases) {
    FakeApp app{config_with_main()};
    app.monitor = c.primary;
    ASSERT_TRUE(windows::create_overlay(app));
    ASSERT_TRUE(windows::create_chip(app));
    const auto& m = c.primary;
    const double left = m.x_px / m.scale_factor;
    const double right = left + m.width_px / m.scale_factor;
    const auto overlay = *app.fake_window("overlay")->options_.position;
    const auto chip = *app.fake_window("chip")->options_.position;
    EXPECT_EQ(overlay.x, c.overlay_x) << m.x_px;
    EXPECT_EQ(chip.x, c.chip_x) << m.x_px;
    EXPECT_EQ(overlay.y, c.overlay_y) << m.y_px;
    EXPECT_EQ(chip.y, c.chip_y) << m.y_px;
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
    FakeApp app{config_with_main()};
    app.monitor = c.primary;
    ASSERT_TRUE(windows::create_overlay(app));
    ASSERT_TRUE(windows::create_chip(app));
    const auto overlay = *app.fake_window("overlay")->options_.position;
    const auto chip = *app.fake_window("chip")->options_.position;
    EXPECT_EQ(std::pair(overlay.x, overlay.y), std::pair(c.overlay.x, c.overlay.y)) << c.desktop;
    EXPECT_EQ(std::pair(chip.x, chip.y), std::pair(c.chip.x, c.chip.y)) << c.desktop;
  }
}

TEST_F(ShellWindowsTest, BothWindowsFollowChangesOfTheWorkArea) {
  create_both();
  overlay().calls.clear();
  chip().calls.clear();
  // A top panel comes: both move below it, shown or not.
  chip().visible = true;
  app_.monitor->work_area_px = platform::PixelRect{0, 36, 1440, 864};
  testing::internal::CaptureStderr();
  app_.monitors_changed();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[overlay] work area changed: placed at 490,52\n"
            "[chip] work area changed: placed at 1102,44\n");
  ASSERT_EQ(overlay().calls, Strings{"set_position 490,52"});
  ASSERT_EQ(chip().calls, Strings{"set_position 1102,44"});
  // A change elsewhere (another monitor) leaves them where they are.
  app_.monitors_changed();
  EXPECT_EQ(chip().calls.size(), 1u);
  // The panel goes; then the monitor cannot be read: they stay put.
  app_.monitor->work_area_px.reset();
  app_.monitors_changed();
  EXPECT_EQ(chip().calls.back(), "set_position 1102,8");
  EXPECT_EQ(overlay().calls.back(), "set_position 490,16");
  app_.monitor_error = "no display";
  app_.monitors_changed();
  app_.monitor_error.reset();
  app_.monitor.reset();
  app_.monitors_changed();
  EXPECT_EQ(chip().calls.size(), 2u);
  EXPECT_EQ(overlay().calls.size(), 2u);
}

TEST_F(ShellWindowsTest, WithoutAMonitorOnlyTheOverlaySaysSoAndBothKeepTheDefaultPosition) {
  app_.monitor.reset();
  testing::internal::CaptureStderr();
  create_both();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("[overlay] primary_monitor unavailable; using default position\n"), 0u);
  EXPECT_EQ(log.find("[chip] primary_monitor"), std::string::npos);
  EXPECT_FALSE(overlay().options_.position);
  EXPECT_FALSE(chip().options_.position);

  FakeApp other{config_with_main()};
  other.monitor_error = "no display";
  testing::internal::CaptureStderr();
  ASSERT_TRUE(windows::create_overlay(other));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("primary_monitor unavailable"),
            std::string::npos);
}

TEST_F(ShellWindowsTest, WithoutANativeWindowTheOverlayLogsAndTheChipIsSilent) {
  FakeApp bare{config_with_main()};  // no panel layer: nothing to convert with
  testing::internal::CaptureStderr();
  ASSERT_TRUE(windows::create_overlay(bare));
  ASSERT_TRUE(windows::create_chip(bare));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[overlay] ns_window unavailable \u2014 overlay may not show over fullscreen apps\n"
            "[overlay] window created: overlay\n"
            "[chip] window created: chip\n");
}

TEST_F(ShellWindowsTest, AMissingPanelClassIsLoggedAndTheOtherSettingsStillApply) {
  panels_->panel_class_exists = false;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(windows::create_overlay(app_));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[overlay] WARN: NSPanel class not found\n[overlay] applied: level=1000 "
                     "behavior=0x141 styleMask=0x80\n"),
            std::string::npos);
}

TEST_F(ShellWindowsTest, AWindowBuildErrorIsTheStepsError) {
  app_.create_window_error = "no web context";
  EXPECT_EQ(windows::create_overlay(app_).error(), "no web context");
  EXPECT_EQ(windows::create_chip(app_).error(), "no web context");
}

TEST_F(ShellWindowsTest, ConfigureOverlayConvertsAndFrontsOnTheMainThreadWithoutShowing) {
  EXPECT_EQ(commands::configure_overlay(app_).error(), "overlay window not found");
  create_both();
  overlay().calls.clear();
  panels_->calls.clear();
  EXPECT_EQ(commands::configure_overlay(app_).value(), "null");
  EXPECT_TRUE(panels_->calls.empty());  // queued, not run inside the command
  testing::internal::CaptureStderr();
  app_.drain();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), panel_lines(overlay()));
  EXPECT_EQ(panels_->calls, (Strings{"become_panel", "apply", "read_back", "order_front"}));
  EXPECT_EQ(panels_->fronted, (std::vector<void*>{&overlay().native_tag}));
  for (const auto& call : overlay().calls) EXPECT_NE(call, "show");

  app_.main_thread_dispatch_fails = true;
  EXPECT_EQ(commands::configure_overlay(app_).error(), "main thread unavailable");
  app_.main_thread_dispatch_fails = false;
  overlay().native_handle_available = false;
  EXPECT_EQ(commands::configure_overlay(app_).error(), "native handle unavailable");
}

TEST_F(ShellWindowsTest, SetChipVisibleHidesPlainlyAndShowsWithTheConversionAgain) {
  EXPECT_EQ(commands::set_chip_visible(app_, true).error(), "chip window not found");
  create_both();
  panels_->calls.clear();
  ASSERT_EQ(commands::set_chip_visible(app_, true).value(), "null");
  app_.drain();
  EXPECT_TRUE(chip().visible);
  EXPECT_EQ(panels_->calls, (Strings{"become_panel", "apply", "read_back", "order_front"}));

  panels_->calls.clear();
  ASSERT_EQ(commands::set_chip_visible(app_, false).value(), "null");
  app_.drain();
  EXPECT_FALSE(chip().visible);
  EXPECT_TRUE(panels_->calls.empty());

  chip().failing = {"show"};
  EXPECT_EQ(commands::set_chip_visible(app_, true).error(), "show failed");
  chip().failing = {"hide"};
  EXPECT_EQ(commands::set_chip_visible(app_, false).error(), "hide failed");
  chip().failing.clear();

  chip().native_handle_available = false;
  EXPECT_EQ(commands::set_chip_visible(app_, true).value(), "null");
  app_.drain();
  EXPECT_TRUE(panels_->calls.empty());
  EXPECT_TRUE(chip().visible);
}

TEST_F(ShellWindowsTest, ToggleHidesAVisibleMainWindowAndShowsAHiddenOneFocused) {
  main().visible = true;
  windows::toggle_main_window(app_);
  EXPECT_EQ(main().calls, (Strings{"is_visible", "hide"}));
  main().calls.clear();
  windows::toggle_main_window(app_);
  EXPECT_EQ(main().calls, (Strings{"is_visible", "show", "unminimize", "set_focus"}));
  main().calls.clear();
  main().failing = {"is_visible", "show"};  // a failed query counts as hidden
  windows::toggle_main_window(app_);
  EXPECT_EQ(main().calls, (Strings{"is_visible", "show", "unminimize", "set_focus"}));
}

TEST_F(ShellWindowsTest, BringToFrontShowsUnminimizesAndFocusesWhateverFails) {
  main().failing = {"show", "unminimize"};
  windows::bring_main_to_front(app_);
  EXPECT_EQ(main().calls, (Strings{"show", "unminimize", "set_focus"}));
  main().calls.clear();
  windows::on_second_launch(app_, {"--x", "tavrin://auth?token=t"}, "/");
  EXPECT_EQ(main().calls, (Strings{"show", "unminimize", "set_focus"}));
  FakeApp empty;
  windows::bring_main_to_front(empty);  // no main window: nothing
  windows::toggle_main_window(empty);
}

// Turning to the client binds again a hotkey the desktop ended.
TEST_F(ShellWindowsTest, BringToFrontBindsAgainAHotkeyTheDesktopEnded) {
  auto hotkeys = std::make_shared<platform::fake::FakeHotkeys>();
  app_.manage(std::static_pointer_cast<platform::GlobalHotkeys>(hotkeys));
  windows::on_second_launch(app_, {}, "/");
  windows::bring_main_to_front(app_);
  EXPECT_EQ(hotkeys->calls, (Strings{"bind again if lost", "bind again if lost"}));
}

TEST_F(ShellWindowsTest, ClosingMainHidesItAndOtherClosesAreNotIntercepted) {
  main().visible = true;
  RunEvent close_main(RunEvent::Kind::kCloseRequested, "main", true);
  testing::internal::CaptureStderr();
  windows::on_run_event(app_, close_main);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[lifecycle] main window hidden (still in tray)\n");
  EXPECT_TRUE(close_main.close_prevented());
  EXPECT_FALSE(main().visible);

  RunEvent close_other(RunEvent::Kind::kCloseRequested, "overlay", true);
  testing::internal::CaptureStderr();
  windows::on_run_event(app_, close_other);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(close_other.close_prevented());
}

TEST_F(ShellWindowsTest, AReopenRestoresMainOnlyWhileNoWindowIsVisible) {
  RunEvent busy(RunEvent::Kind::kReopen, "", true);
  windows::on_run_event(app_, busy);
  EXPECT_TRUE(main().calls.empty());
  RunEvent idle(RunEvent::Kind::kReopen, "", false);
  testing::internal::CaptureStderr();
  windows::on_run_event(app_, idle);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[lifecycle] main window restored from Dock click\n");
  EXPECT_EQ(main().calls, (Strings{"show", "set_focus", "unminimize"}));
}

class TrayTest : public ShellWindowsTest {
 protected:
  TrayTest() { app_.manage<platform::Tray>(tray_); }
  std::shared_ptr<platform::fake::FakeTray> tray_ = std::make_shared<platform::fake::FakeTray>();
};

TEST_F(TrayTest, TheTrayHasTheThreeItemsInOrderAndTheDefaultIcon) {
  ASSERT_TRUE(tray::create(app_));
  const auto& options = *tray_->options;
  EXPECT_EQ(options.id, "main");
  ASSERT_EQ(options.items.size(), 3u);
  const std::pair<const char*, const char*> want[] = {
      {"tray_show", "Открыть ТАВРИН"}, {"tray_history", "История"}, {"tray_quit", "Выход"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(options.items[i].id, want[i].first);
    EXPECT_EQ(options.items[i].label, want[i].second);
  }
  EXPECT_FALSE(options.menu_on_left_click);
  EXPECT_EQ(options.icon.rgba, app_.config().default_window_icon.rgba);
  tray_->fail = "tray: menu item `tray_history` cannot be created";
  EXPECT_EQ(tray::create(app_).error(), "tray: menu item `tray_history` cannot be created");
}

TEST_F(TrayTest, TheMenuFollowsTheInterfaceLanguage) {
  using Labels = std::vector<std::pair<std::string, std::string>>;
  const auto labels = [&] {
    Labels out;
    for (const auto& it : tray_->options->items) out.emplace_back(it.id, it.label);
    return out;
  };
  const Labels russian{
      {"tray_show", "Открыть ТАВРИН"}, {"tray_history", "История"}, {"tray_quit", "Выход"}};
  const Labels english{
      {"tray_show", "Open ТАВРИН"}, {"tray_history", "History"}, {"tray_quit", "Quit"}};

  EXPECT_EQ(commands::set_tray_language(app_, "en").error(), "tray: no tray was created");
  ASSERT_TRUE(tray::create(app_));
  EXPECT_EQ(labels(), russian);
  EXPECT_EQ(commands::set_tray_language(app_, "en").value(), "null");
  EXPECT_EQ(labels(), english);
  for (const char* other : {"", "EN", "de", "en "})
    EXPECT_EQ(commands::set_tray_language(app_, other).error(),
              "invalid language '" + std::string(other) + "'");
  EXPECT_EQ(labels(), english);
  EXPECT_EQ(commands::set_tray_language(app_, "ru").value(), "null");
  EXPECT_EQ(labels(), russian);

  // The items keep their ids, so the handler acts on them in either language.
  tray_->options->on_menu("tray_show");
  EXPECT_EQ(main().calls, (Strings{"show", "unminimize", "set_focus"}));
}

TEST_F(TrayTest, MenuItemsRaiseOpenTheHistoryOrQuit) {
  tray::on_menu(app_, "tray_show");
  EXPECT_EQ(main().calls, (Strings{"show", "unminimize", "set_focus"}));
  EXPECT_TRUE(app_.events().empty());

  main().calls.clear();
  tray::on_menu(app_, "tray_history");
  EXPECT_EQ(main().calls, (Strings{"show", "unminimize", "set_focus"}));
  ASSERT_EQ(app_.events().size(), 1u);
  EXPECT_EQ(app_.events()[0].event, "open-history-panel");
  EXPECT_EQ(app_.events()[0].payload, "null");
  EXPECT_EQ(app_.events()[0].target, "");

  main().calls.clear();
  for (const char* other : {"Tray_show", "tray_show ", "", "tray_exit"}) tray::on_menu(app_, other);
  EXPECT_TRUE(main().calls.empty());
  EXPECT_FALSE(app_.exit_status);

  testing::internal::CaptureStderr();
  tray::on_menu(app_, "tray_quit");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[lifecycle] quit requested via tray\n");
  EXPECT_EQ(app_.exit_status, 0);
}

TEST_F(TrayTest, OnlyTheReleaseOfALeftClickTogglesTheMainWindow) {
  using E = TrayIconEvent;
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
  for (const auto& e : ignored) tray::on_icon(app_, e);
  EXPECT_TRUE(main().calls.empty());
  tray::on_icon(app_, {E::Kind::kClick, E::Button::kLeft, E::ButtonState::kUp});
  EXPECT_TRUE(main().visible);
  tray::on_icon(app_, {E::Kind::kClick, E::Button::kLeft, E::ButtonState::kUp});
  EXPECT_FALSE(main().visible);
}

TEST(QuitApp, ARunningRecordingIsStoppedAndDroppedBeforeTheExit) {
  // The ticker thread of the recording holds the application until its next check.
  static FakeApp app;
  char tmpl[] = "/tmp/tavrin-quit-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  app.data_dir = dir / "data";
  auto state = std::make_shared<AppState>();
  auto input = std::make_shared<platform::fake::FakeAudioInput>();
  app.manage(state);
  app.manage<platform::AudioInput>(input);
  ASSERT_EQ(commands::start_recording(app, false).value(), "null");
  ASSERT_TRUE(input->deliver(std::vector<float>(48000, 0.25f)));
  const fs::path pending = dir / "data" / "pending";
  ASSERT_TRUE(fs::exists(pending / "recording.live"));

  testing::internal::CaptureStderr();
  windows::quit_app(app);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.rfind("[lifecycle] quit requested via tray\n", 0), 0u) << log;
  EXPECT_EQ(app.exit_status, 0);
  EXPECT_FALSE(state->recorder.lock().value()->is_recording());
  EXPECT_TRUE(fs::is_empty(pending)) << "no live file and no pending item";
  EXPECT_TRUE(input->wait_all_closed(std::chrono::seconds(5)));
  fs::remove_all(dir);
}

TEST(QuitApp, AnExitRequestLeavesARunningRecordingAndItsLiveFileForTheNextStart) {
  static FakeApp app;  // held by the recording's ticker thread, as above
  char tmpl[] = "/tmp/tavrin-quit-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  app.data_dir = dir / "data";
  auto state = std::make_shared<AppState>();
  auto input = std::make_shared<platform::fake::FakeAudioInput>();
  app.manage(state);
  app.manage<platform::AudioInput>(input);
  ASSERT_EQ(commands::start_recording(app, false).value(), "null");
  ASSERT_TRUE(input->deliver(std::vector<float>(48000, 0.25f)));
  const fs::path live = dir / "data" / "pending" / "recording.live";

  RunEvent exit(RunEvent::Kind::kExitRequested, "", true);
  windows::on_run_event(app, exit);
  EXPECT_FALSE(exit.close_prevented());
  EXPECT_FALSE(app.exit_status) << "the framework ends the run itself";
  EXPECT_TRUE(state->recorder.lock().value()->is_recording());
  EXPECT_TRUE(fs::exists(live));
  EXPECT_EQ(input->streams_open(), 1);

  windows::quit_app(app);
  EXPECT_TRUE(input->wait_all_closed(std::chrono::seconds(5)));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavrin
