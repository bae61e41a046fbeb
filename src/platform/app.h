// The web-view application framework the client runs on: an application
// object with shared state, windows that each host one embedded page, the
// command bridge, named events, framework services and run events.
//
// Threads: everything here is main-thread only unless it says "any thread".
// The backend (platform/gtk) implements App and Window; platform/fake has a
// scripted implementation for unit tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavrin::platform {

class App;

// ---- windows -------------------------------------------------------------

struct Point {
  double x = 0;
  double y = 0;
};

// An opaque colour.
struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
};

// Creation settings of a window. Sizes and positions are logical points.
struct WindowOptions {
  std::string label;
  std::string page;  // asset key without the leading "/", e.g. "index.html"
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<Point> position;  // none: placed by the system
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;  // window and web view, background rgba(0,0,0,0)
  bool always_on_top = false;
  bool focused = true;  // focused when created
  bool visible = true;  // shown when created, on screen once its page has loaded
  bool focusable = true;
  bool skip_taskbar = false;
  bool all_workspaces = false;
  bool shadow = true;
  // Drawn where the page has not drawn yet; none: the toolkit's own.
  std::optional<Rgb> background;
  // A transparent window's page is a rounded rectangle of this radius
  // (points): where the desktop cannot show transparency, the window is cut
  // to that shape. 0: the whole rectangle.
  double corner_radius = 0;
};

// A rectangle of the screen in physical pixels.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct Monitor {
  int x_px = 0;
  int y_px = 0;
  int width_px = 0;
  int height_px = 0;
  double scale_factor = 1.0;
  // The part of the monitor left to windows once the desktop's panels (and,
  // on macOS, the menu bar) are taken off; none: the whole monitor.
  std::optional<PixelRect> work_area_px = std::nullopt;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status set_position(Point logical) = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Status set_decorations(bool on) = 0;
  virtual Status set_always_on_top(bool on) = 0;
  virtual Status set_skip_taskbar(bool on) = 0;
  virtual Status set_focusable(bool on) = 0;
  virtual Status set_all_workspaces(bool on) = 0;
  // The toolkit's window object (GtkWindow* in the GTK backend).
  virtual Result<void*> native_handle() = 0;
};

// ---- bridge --------------------------------------------------------------

// The bridge's binary path: byte arrays that travel as bytes beside a call's
// JSON text instead of as JSON arrays of integers in it.
struct BinaryPath {
  // Arguments given as bytes, by key; their keys are not in `args_json`. A
  // handler may move them out.
  std::map<std::string, std::vector<uint8_t>, std::less<>> args;
  // The caller takes byte answers as bytes: a handler may put the byte array
  // of its answer in `answer` and answer `null` (the bytes are the whole
  // answer) or a JSON array whose first item, `null`, stands for them.
  bool answers = false;
  std::optional<std::vector<uint8_t>> answer;
  // Set by a platform that can wait for a byte answer made off the main
  // thread. A handler that answers `null` may then leave in `later` what
  // makes its bytes: it runs once, on another thread, after the handler has
  // returned, and the call is answered with its bytes or its error.
  bool answers_later = false;
  std::function<Result<std::vector<uint8_t>>()> later;
};

// A deferred answer to a call or a framework operation: called exactly
// once, from any thread, with the answer's JSON text or the rejection text.
using DeferredReply = std::function<void(Result<std::string>)>;

// One call from a page. `args_json` is the JSON text of the argument object
// exactly as the page sent it. `binary` is null for a caller that sends and
// takes byte arrays only as JSON arrays of integers.
struct CommandCall {
  std::string_view name;
  std::string_view args_json;
  std::string_view window;  // label of the calling window
  BinaryPath* binary = nullptr;
  // Set by a platform that can answer a call after its handler returned. A
  // handler that calls it (once, on the main thread) answers the call only
  // through the reply it gets; what the handler returns is dropped.
  std::function<DeferredReply()> answer_later = nullptr;
};

// nullopt: the name is not a command (the bridge rejects the call with its
// own text). Otherwise the JSON text of the answer, or the rejection text.
using CommandOutcome = std::optional<Result<std::string>>;
using CommandHandler = std::function<CommandOutcome(App&, const CommandCall&)>;

// ---- run events ----------------------------------------------------------

class RunEvent {
 public:
  // kExitRequested: the last window is gone, or the application menu's Quit
  // (Ctrl+Q) or a termination signal (SIGTERM, SIGINT, SIGHUP) asks to end
  // the run. Unless the handler prevents it, the run ends with status 0 and
  // leaves whatever was running as it is.
  // kPageEnded: the page process of `window()` ended (it crashed, was
  // killed or ran out of memory); the page is loaded again unless it ended
  // moments before too. kPageReloaded: that page has loaded again.
  enum class Kind { kCloseRequested, kReopen, kExitRequested, kPageEnded, kPageReloaded };
  RunEvent(Kind kind, std::string window, bool has_visible_windows)
      : kind_(kind), window_(std::move(window)), has_visible_windows_(has_visible_windows) {}
  Kind kind() const { return kind_; }
  // Label of the window a close request or a page event is for.
  const std::string& window() const { return window_; }
  // For a reopen: whether any window was visible.
  bool has_visible_windows() const { return has_visible_windows_; }
  // Keeps a window open, or the application running.
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  Kind kind_;
  std::string window_;
  bool has_visible_windows_;
  bool prevented_ = false;
};

using RunEventHandler = std::function<void(App&, RunEvent&)>;

// ---- services ------------------------------------------------------------

// A framework service (opener, process, updater, ...). Registered on the
// plan in order; each sees the application while it is built and may serve
// framework operations "group.op" whose group is its name.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string_view name() const = 0;
  // While the application is built, before any window exists. An exit
  // status ends the process there without creating a window.
  virtual std::optional<int> on_build(App&) { return std::nullopt; }
  // A framework operation of this service's group called by a page that is
  // allowed to call it. `op` is the part after the group's dot.
  virtual CommandOutcome handle(App&, std::string_view /*op*/, std::string_view /*args_json*/,
                                std::string_view /*window*/) {
    return std::nullopt;
  }
  // For operations that wait (network, large files): takes the call and
  // answers later through `reply`, so the main thread is not held. False
  // leaves the call to handle().
  virtual bool handle_deferred(App&, std::string_view /*op*/, std::string_view /*args_json*/,
                               std::string_view /*window*/, DeferredReply& /*reply*/) {
    return false;
  }
};

// ---- configuration handed to the framework --------------------------------

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

// Framework operations a set of windows may call ("window.show", ...).
struct Capability {
  std::vector<std::string> windows;  // label glob patterns ("*", "?", "[...]")
  std::vector<std::string> operations;
};

// Source of the embedded pages. Any thread.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // Plain bytes of an exact key such as "/index.html"; nullopt if absent.
  virtual std::optional<std::vector<uint8_t>> get(std::string_view key) const = 0;
};

struct FrameworkConfig {
  std::string product_name;
  std::string version;                 // semantic version text
  std::string identifier;              // also the application data directory's name
  std::vector<WindowOptions> windows;  // created before set-up runs
  std::vector<std::string> url_schemes;
  std::vector<Capability> capabilities;
  std::shared_ptr<const AssetSource> assets;
  Image default_window_icon;
  std::vector<std::string> init_scripts;  // run ahead of every page's scripts
};

// What the application is built from.
struct AppPlan {
  FrameworkConfig config;
  std::vector<std::unique_ptr<Service>> services;
  std::function<Status(App&)> setup;
  CommandHandler commands;
};

// ---- the application -----------------------------------------------------

class AppRunner;

// Outcome of building the application: a runner, or (runner null) a status
// to exit with at once because a service ended the start (second instance).
struct Built {
  std::unique_ptr<AppRunner> runner;
  int exit_status = 0;
};

using ListenerId = uint64_t;
using EventHandler = std::function<void(std::string_view payload_json)>;

class App {
 public:
  virtual ~App() = default;

  virtual const FrameworkConfig& config() const = 0;

  virtual Window* window(std::string_view label) = 0;
  virtual std::vector<Window*> windows() = 0;
  virtual Result<Window*> create_window(const WindowOptions& options) = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  // `changed` runs on the main thread after a monitor came, went or changed
  // its geometry or work area (a panel was added, moved or resized), for as
  // long as the application runs.
  virtual void watch_monitors(std::function<void()> changed) = 0;

  // $XDG_DATA_HOME/<identifier>, else ~/.local/share/<identifier>.
  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;

  // Events with a JSON payload. Any thread; delivered on the main thread.
  // `emit` reaches every page and native listener, `emit_to` one window.
  virtual Status emit(std::string_view event, std::string_view payload_json) = 0;
  virtual Status emit_to(std::string_view label, std::string_view event,
                         std::string_view payload_json) = 0;
  virtual ListenerId listen(std::string event, EventHandler handler) = 0;
  virtual void unlisten(ListenerId id) = 0;

  // Queue work on the main thread. Any thread.
  virtual Status run_on_main_thread(std::function<void()> work) = 0;

  // End the event loop; the process exits with `status`. Any thread.
  virtual void exit(int status) = 0;
  // Start the executable again and exit this process with status 0.
  virtual Status restart() = 0;
};

class AppRunner {
 public:
  virtual ~AppRunner() = default;
  // Creates the configured windows, calls the set-up, runs the event loop
  // and returns the exit status. A set-up error is returned as its text.
  virtual Result<int> run(RunEventHandler on_event) = 0;
};

}  // namespace tavrin::platform
