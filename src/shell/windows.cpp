#include "shell/windows.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "bridge/names.h"
#include "platform/global_hotkey.h"
#include "platform/panels.h"
#include "shell/floating_panel.h"
#include "shell/held.h"
#include "shell/rescue.h"
#include "state/app_state.h"

namespace tavrin::windows {
namespace {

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
  o.corner_radius = 24;  // the border radius of the pages' panels (chip.css, overlay.css)
  return o;
}

// The native window, or null when it cannot be had.
void* native_of(platform::Window& window) {
  auto handle = window.native_handle();
  return handle ? *handle : nullptr;
}

// Where a floating window goes: its x from the left edge of the primary
// monitor's work area, given the work area's width, and its y from the work
// area's top, in logical points.
struct Spot {
  double (*x_of)(double width_points);
  double y;
};

// The spot on the monitor `m`. The offsets are taken from the work area's
// own origin: the primary monitor need not be the left-most or top-most, and
// a top panel (or a left one) takes its strip off the area.
platform::Point spot_on(const platform::Monitor& m, Spot spot) {
  platform::PixelRect area{m.x_px, m.y_px, m.width_px, m.height_px};
  if (m.work_area_px && m.work_area_px->width > 0 && m.work_area_px->height > 0)
    area = *m.work_area_px;
  const double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
  return {area.x / scale + spot.x_of(area.width / scale), area.y / scale + spot.y};
}

// Moves the window `label` to its spot on the primary monitor as it is now;
// nothing when the window or the monitor is unknown, or it is there already.
void follow_work_area(Context& ctx, const std::string& label, Spot spot, const char* tag,
                      std::optional<platform::Point>& placed) {
  platform::Window* window = ctx.app.window(label);
  auto monitor = ctx.app.primary_monitor();
  if (window == nullptr || !monitor || !*monitor) return;
  const platform::Point at = spot_on(**monitor, spot);
  if (placed && placed->x == at.x && placed->y == at.y) return;
  if (!window->set_position(at)) return;
  placed = at;
  std::fprintf(stderr, "[%s] work area changed: placed at %g,%g\n", tag, at.x, at.y);
}

// Creation shared by the overlay and the chip. `tag` names the lines;
// `quiet` leaves out the lines of a missing monitor or native handle.
Status create_floating(Context& ctx, const platform::WindowOptions& options, Spot spot,
                       const char* tag, bool quiet) {
  auto created = ctx.app.create_window(options);
  if (!created) return Err(created.error());
  platform::Window& window = **created;

  // Where the window was put last; shared with the monitor watcher.
  auto placed = std::make_shared<std::optional<platform::Point>>();
  auto monitor = ctx.app.primary_monitor();
  if (monitor && *monitor) {
    const platform::Point at = spot_on(**monitor, spot);
    if (window.set_position(at)) *placed = at;  // failure ignored
  } else if (!quiet) {
    std::fprintf(stderr, "[%s] primary_monitor unavailable; using default position\n", tag);
  }
  // Panels come, go and change size while the client runs.
  ctx.app.watch_monitors([&ctx, label = options.label, spot, tag, placed] {
    follow_work_area(ctx, label, spot, tag, *placed);
  });

  void* native = native_of(window);
  if (native != nullptr) {
    panels::make_overlay_floating_over_fullscreen(ctx.panels, native);
    std::fprintf(stderr, "[%s] configured for fullscreen overlay\n", tag);
  } else if (!quiet) {
    std::fprintf(
        stderr,
        "[%s] native window unavailable \u2014 overlay may not show over full-screen windows\n",
        tag);
  }
  std::fprintf(stderr, "[%s] window created: %s\n", tag, window.label().c_str());
  return {};
}

// On the main thread: the panel conversion of the window `label`, then
// putting it in front without activating it.
Status float_in_front(Context& ctx, std::string_view label) {
  return ctx.app.run_on_main_thread([&ctx, label = std::string(label)] {
    platform::Window* window = ctx.app.window(label);
    if (window == nullptr) return;
    void* native = native_of(*window);
    panels::make_overlay_floating_over_fullscreen(ctx.panels, native);
    if (native != nullptr) (void)ctx.panels.order_front_regardless(native);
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

Status create_overlay(Context& ctx) {
  return create_floating(ctx, overlay_options(), {[](double w) { return (w - 460) * 0.5; }, 16},
                         "overlay", false);
}

Status create_chip(Context& ctx) {
  return create_floating(ctx, chip_options(), {[](double w) { return w - 330 - 8; }, 8}, "chip",
                         true);
}

Status configure_overlay(Context& ctx) {
  platform::Window* window = ctx.app.window(kOverlay);
  if (window == nullptr) return Err("overlay window not found");
  if (auto handle = window->native_handle(); !handle) return Err(handle.error());
  return float_in_front(ctx, kOverlay);
}

Status set_chip_visible(Context& ctx, bool visible) {
  platform::Window* window = ctx.app.window(kChip);
  if (window == nullptr) return Err("chip window not found");
  if (!visible) return window->hide();
  if (auto shown = window->show(); !shown) return shown;
  if (!window->native_handle()) return {};
  return float_in_front(ctx, kChip);
}

void toggle_main_window(Context& ctx) {
  platform::Window* main = ctx.app.window(kMain);
  if (main == nullptr) return;
  auto visible = main->is_visible();
  if (visible && *visible)
    (void)main->hide();
  else
    show_focused(*main);
}

void bring_main_to_front(Context& ctx) {
  if (platform::Window* main = ctx.app.window(kMain)) show_focused(*main);
  // The user turns to the client, perhaps because the hotkey stopped: a
  // binding the desktop ended is made again.
  ctx.hotkeys.bind_again_if_lost();
}

namespace {

// Whether the running recording's live file lacks samples its buffer holds:
// it fell more than two flush periods behind (the disk refused writes), or a
// refused write left a hole in it.
bool live_falls_short(const audio::Recorder& recorder) {
  if (!recorder.live) return false;
  struct stat st {};
  if (::lstat(recorder.live->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  auto buffer = recorder.samples->lock();
  if (!buffer) return false;
  const uint64_t samples = (*buffer)->size();
  const uint64_t lag = uint64_t{2} * recorder.sample_rate * 2 *
                       static_cast<uint64_t>(recorder.timeouts.flush_period.count()) / 1000;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size + lag < audio::kLiveHeaderBytes + 2 * samples) return true;
  return static_cast<uint64_t>(st.st_blocks) * 512 + 16 * 1024 < size;
}

// Keeps the running recording whole for the next start when its live file
// would not: it is stopped into its stopped file, which gets every sample
// the disk takes now (what it refuses stays a piece, staged as incomplete).
void keep_running_recording(Context& ctx) {
  auto recorder = lock_or_die(ctx.state.recorder);
  if (!recorder->is_recording()) return;
  if (!recorder->live) {
    std::fprintf(stderr, "[lifecycle] the running recording is not kept: it has no live file\n");
    return;
  }
  if (!live_falls_short(*recorder)) return;
  std::fprintf(stderr,
               "[lifecycle] the live file lacks samples: the recording is kept by its stop\n");
  recorder->timeouts.final_flush =
      std::min(recorder->timeouts.final_flush, std::chrono::milliseconds{1000});
  (void)or_die(*recorder, recorder->stop_audio());
}

// The last tries of every quit: the held recordings, then the running one.
void last_tries(Context& ctx) {
  held::log_lost(held::keep_on_disk(ctx, ctx.clock.now() + held::kQuitBudget));
  keep_running_recording(ctx);
}

}  // namespace

void quit_app(Context& ctx) {
  std::fprintf(stderr, "[lifecycle] quit requested via tray\n");
  if (held::count(ctx) > 0) {
    auto outcome = held::keep_on_disk(ctx, ctx.clock.now() + held::kQuitBudget);
    // Where the disk still refuses some, the user decides; the page says how
    // many would be lost, and which it need not hold any more.
    if (!outcome.lost.empty() &&
        ctx.app.emit_to(kMain, bridge::event("quit-confirm"), held::outcome_json(outcome))) {
      std::fprintf(stderr, "[lifecycle] quit waits: %zu held recording(s) not kept on disk\n",
                   outcome.lost.size());
      bring_main_to_front(ctx);
      return;
    }
    held::log_lost(outcome);
  }
  // As Ctrl+Q: a running recording is left in its live file, which the next
  // start stages; what the user said is never dropped by a click.
  keep_running_recording(ctx);
  ctx.app.exit(0);
}

void quit_anyway(Context& ctx) {
  std::fprintf(stderr, "[lifecycle] quit confirmed\n");
  last_tries(ctx);
  ctx.app.exit(0);
}

void on_run_event(Context& ctx, platform::RunEvent& event) {
  using Kind = platform::RunEvent::Kind;
  if (event.kind() == Kind::kCloseRequested && event.window() == kMain) {
    event.prevent_close();
    if (platform::Window* main = ctx.app.window(kMain)) (void)main->hide();
    std::fprintf(stderr, "[lifecycle] main window hidden (still in tray)\n");
  } else if (event.kind() == Kind::kExitRequested) {
    last_tries(ctx);
  } else if (event.kind() == Kind::kPageEnded && event.window() == kMain) {
    rescue::keep_of_ended_page(ctx);
    // The page's memory went with it: its held recordings live on only here.
    held::log_lost(held::keep_on_disk(ctx, ctx.clock.now() + held::kQuitBudget));
  } else if (event.kind() == Kind::kPageReloaded && event.window() == kMain) {
    rescue::stage_of_ended_page(ctx);
  } else if (event.kind() == Kind::kReopen && !event.has_visible_windows()) {
    platform::Window* main = ctx.app.window(kMain);
    if (main == nullptr) return;
    (void)main->show();
    (void)main->set_focus();
    (void)main->unminimize();
    std::fprintf(stderr, "[lifecycle] main window restored on reopen\n");
  }
}

void on_second_launch(Context& ctx, const std::vector<std::string>&, const std::string&) {
  bring_main_to_front(ctx);
}

}  // namespace tavrin::windows
