/*
 * Creates the two floating windows, overlay and chip, and handles the show, hide, focus and quit
 * actions of the main window. Both floating windows go through one path: build the options, create
 * the window, place it on the primary monitor, then hand its native handle to the panel layer.
 * Windows are looked up by label in the application on each call, so nothing here keeps a window
 * pointer between calls. The panel layer, the hotkeys and the recorder come from the application's
 * managed state, and a missing one skips its step.
 */
#include "lib/windows.h"

#include <cstdio>

#include "lib/app_state.h"
#include "perms/panel.h"
#include "platform/global_hotkey.h"
#include "platform/panels.h"

namespace tavrin::windows {
namespace {

// The window starts hidden and without focus, so creating it changes nothing on screen until
// something shows it. Width and height are in points, as are the offsets that create_floating
// adds.
platform::WindowOptions floating(std::string label, std::string page, std::string title,
                                 double width, double height) {
  platform::WindowOptions o;
  o.label = std::move(label);
  o.page = std::move(page);
  o.title = std::move(title);
  o.width = width;
  o.height = height;
  o.decorations = false;
  o.transparent = true;
  o.always_on_top = true;
  o.resizable = false;
  o.focused = false;
  o.visible = false;
  o.all_workspaces = true;
  o.shadow = false;
  return o;
}

// The native window, or null when it cannot be had.
void* native_of(platform::Window& window) {
  auto handle = window.native_handle();
  return handle ? *handle : nullptr;
}

// Creation shared by the overlay and the chip. `tag` names the lines;
// `quiet` leaves out the lines of a missing monitor or native handle.
Status create_floating(platform::App& app, const platform::WindowOptions& options,
                       double (*x_of)(double width_points), double y, const char* tag, bool quiet) {
  auto created = app.create_window(options);
  if (!created) return Err(created.error());
  platform::Window& window = **created;

  auto monitor = app.primary_monitor();
  if (monitor && *monitor) {
    // The offsets are taken from the monitor's own origin: the primary one
    // need not be the left-most or top-most.
    const auto& m = **monitor;
    // Monitor values are in pixels and are divided by the scale before the offsets are added. For
    // the overlay on a 3840 px wide monitor at scale 2 whose origin is x = 1920 px, this gives 960
    // + (1920 - 460) * 0.5 = 1690 points.
    const platform::Point at{m.x_px / m.scale_factor + x_of(m.width_px / m.scale_factor),
                             m.y_px / m.scale_factor + y};
    (void)window.set_position(at);  // failure ignored
  } else if (!quiet) {
    std::fprintf(stderr, "[%s] primary_monitor unavailable; using default position\n", tag);
  }

  // From here on nothing fails the creation: without a layer or a native handle the window stays
  // an ordinary one and the result is still success.
  auto* layer = app.find_state<platform::PanelLayer>();
  void* native = layer != nullptr ? native_of(window) : nullptr;
  if (native != nullptr) {
    perms::make_overlay_floating_over_fullscreen(*layer, native);
    std::fprintf(stderr, "[%s] configured for fullscreen overlay\n", tag);
  } else if (!quiet) {
    std::fprintf(stderr,
                 "[%s] ns_window unavailable \u2014 overlay may not show over fullscreen apps\n",
                 tag);
  }
  std::fprintf(stderr, "[%s] window created: %s\n", tag, window.label().c_str());
  return {};
}

// On the main thread: the panel conversion of the window `label`, then
// putting it in front without activating it.
Status float_in_front(platform::App& app, std::string_view label) {
  // The task takes its own copy of the label, since the caller's view may be gone when it runs,
  // and looks the window up again because it may have closed meanwhile. The returned status covers
  // only the hand-over to the main thread, as the task itself returns nothing.
  return app.run_on_main_thread([&app, label = std::string(label)] {
    auto* layer = app.find_state<platform::PanelLayer>();
    platform::Window* window = app.window(label);
    if (layer == nullptr || window == nullptr) return;
    void* native = native_of(*window);
    perms::make_overlay_floating_over_fullscreen(*layer, native);
    if (native != nullptr) (void)layer->order_front_regardless(native);
  });
}

void show_focused(platform::Window& w) {
  (void)w.show();
  (void)w.unminimize();
  (void)w.set_focus();
}

}  // namespace

platform::WindowOptions overlay_options() {
  return floating(std::string(kOverlay), "overlay.html", "ТАВРИН", 460, 122);
}

platform::WindowOptions chip_options() {
  return floating(std::string(kChip), "chip-overlay.html", "ТАВРИН Queue", 330, 52);
}

Status create_overlay(platform::App& app) {
  // The 460 here repeats the width in overlay_options; change both together or the overlay is no
  // longer centred.
  return create_floating(
      app, overlay_options(), [](double w) { return (w - 460) * 0.5; }, 16, "overlay", false);
}

Status create_chip(platform::App& app) {
  // Puts the right edge 8 points from the monitor's right edge. The 330 must match the width in
  // chip_options.
  return create_floating(
      app, chip_options(), [](double w) { return w - 330 - 8; }, 8, "chip", true);
}

Status configure_overlay(platform::App& app) {
  platform::Window* window = app.window(kOverlay);
  if (window == nullptr) return Err("overlay window not found");
  // Checked up front so that the caller gets the error; inside the queued task a lost handle would
  // go unreported.
  if (auto handle = window->native_handle(); !handle) return Err(handle.error());
  return float_in_front(app, kOverlay);
}

Status set_chip_visible(platform::App& app, bool visible) {
  platform::Window* window = app.window(kChip);
  if (window == nullptr) return Err("chip window not found");
  if (!visible) return window->hide();
  if (auto shown = window->show(); !shown) return shown;
  // The chip is already shown here, so a missing native handle counts as success and only the
  // raising is skipped.
  if (!window->native_handle()) return {};
  return float_in_front(app, kChip);
}

void toggle_main_window(platform::App& app) {
  platform::Window* main = app.window(kMain);
  if (main == nullptr) return;
  // A failed visibility query is treated as hidden, so the window is shown.
  auto visible = main->is_visible();
  if (visible && *visible)
    (void)main->hide();
  else
    show_focused(*main);
}

void bring_main_to_front(platform::App& app) {
  if (platform::Window* main = app.window(kMain)) show_focused(*main);
  // The user turns to the client, perhaps because the hotkey stopped: a
  // binding the desktop ended is made again.
  if (auto* hotkeys = app.find_state<platform::GlobalHotkeys>()) hotkeys->bind_again_if_lost();
}

void quit_app(platform::App& app) {
  std::fprintf(stderr, "[lifecycle] quit requested via tray\n");
  if (auto* state = app.find_state<AppState>()) {
    // The lock lasts to the end of this block and is thus released before the exit is requested.
    auto recorder = lock_or_die(state->recorder);
    // The audio is dropped; the stop removes the live file.
    if (recorder->is_recording()) {
      recorder->drop_audio();
      (void)recorder->stop();
    }
  }
  app.exit(0);
}

void on_run_event(platform::App& app, platform::RunEvent& event) {
  using Kind = platform::RunEvent::Kind;
  if (event.kind() == Kind::kCloseRequested && event.window() == kMain) {
    // Closing the main window only hides it, so the process and its tray keep running. Close
    // requests of other windows pass through unchanged.
    event.prevent_close();
    if (platform::Window* main = app.window(kMain)) (void)main->hide();
    std::fprintf(stderr, "[lifecycle] main window hidden (still in tray)\n");
  } else if (event.kind() == Kind::kReopen && !event.has_visible_windows()) {
    platform::Window* main = app.window(kMain);
    if (main == nullptr) return;
    (void)main->show();
    (void)main->set_focus();
    (void)main->unminimize();
    std::fprintf(stderr, "[lifecycle] main window restored from Dock click\n");
  }
}

// The arguments are ignored here; the caller in run.cpp offers them to the link delivery after
// this returns.
void on_second_launch(platform::App& app, const std::vector<std::string>&, const std::string&) {
  bring_main_to_front(app);
}

}  // namespace tavrin::windows
