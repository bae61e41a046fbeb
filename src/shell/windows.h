// The overlay and chip windows, the main window's toggling and raising, the
// quit of the tray, the run events and the second launch.
//
// Main thread. A window whose native handle is unavailable is left as it
// was created.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "state/context.h"

namespace tavrin::windows {

inline constexpr std::string_view kMain = "main";
inline constexpr std::string_view kOverlay = "overlay";
inline constexpr std::string_view kChip = "chip";

// Creation settings of the overlay and chip (hidden, floating, undecorated).
platform::WindowOptions overlay_options();
platform::WindowOptions chip_options();

// Set-up steps 6 and 7: a window build error is the step's error. Each
// window is placed in the primary monitor's work area (the monitor less the
// desktop's panels), the overlay centred 16 points below its top, the chip
// 8 points in from its top right corner, and is placed again whenever the
// work area changes.
Status create_overlay(Context& ctx);
Status create_chip(Context& ctx);

// Commands: "overlay window not found" / "chip window not found", or the
// framework's error text.
Status configure_overlay(Context& ctx);
Status set_chip_visible(Context& ctx, bool visible);

// Errors are ignored.
void toggle_main_window(Context& ctx);
// Shows and focuses the main window, and binds again a hotkey whose binding
// the desktop ended.
void bring_main_to_front(Context& ctx);
// The tray's Quit. The recordings the page holds in memory (held.h) are
// tried on disk once more; where the disk still refuses some, the main page
// is asked ("quit-confirm" {lost, kept}: how many would be lost, and the
// held ids the queue took, with their pending ids) and the client runs on
// until quit_anyway. Otherwise it exits with status 0, as an exit request
// does: a running recording is left to the next start, which stages it
// from its live file (from its stopped file when the live file lacks
// samples: the recording is then stopped, and the disk tried once more).
void quit_app(Context& ctx);
// The page's "quit anyway": the held recordings tried once more, one line
// per recording not kept, then the exit as above.
void quit_anyway(Context& ctx);

// A close request for `main` hides it. An exit request (the application
// menu's Quit, a termination signal) is let through after the last tries of
// quit_anyway (bounded by held::kQuitBudget and a 1 s final flush): a
// running recording is left as it is, and its live file is restored at the
// next start. When the main page's process ends, its recordings are kept on
// disk and staged once the page has loaded again (rescue.h), and its held
// recordings are tried on disk.
void on_run_event(Context& ctx, platform::RunEvent& event);
// The single-instance guard's callback: raises the main window.
void on_second_launch(Context& ctx, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace tavrin::windows
