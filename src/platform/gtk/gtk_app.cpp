/*
 * Runs a GTK and WebKit application on one main loop. `build` creates the application, lets its
 * services stop the start, then calls `prepare` for the web context, which must exist before `run`
 * opens the windows. A page message enters at `on_message` and goes on to `answer`, waiting in
 * `parked_` while its bytes are still on their way; the reply leaves at once, through a deferred
 * reply, or after a worker thread has made it. Other threads reach the loop through `post`. `mu_`
 * guards the state they share with it, such as queued jobs, window labels, native listeners and
 * the exit status.
 */
#include "platform/gtk/gtk_app.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/log_text.h"
#include "base/os_error_text.h"
#include "base/safe_file.h"
#include "platform/command_line.h"
#include "platform/file_mask.h"
#include "platform/framework/permissions.h"
#include "platform/gtk/asset_scheme.h"
#include "platform/gtk/bridge_wire.h"
#include "platform/gtk/framework_ops.h"
#include "platform/gtk/gtk_app_impl.h"
#include "platform/gtk/gtk_clipboard.h"
#include "platform/gtk/ipc_script.h"
#include "platform/gtk/sealed_bytes.h"
#include "platform/gtk/web_extension.h"

namespace tavrin::platform::gtk {
namespace {

// The kernel's link to the running image. It serves both as the program name when the command line
// has none and as the path to start when the real one cannot be read.
constexpr char kExePath[] = "/proc/self/exe";

// What a restart runs: the program name alone. The links this process was
// started with are taken; running them again would sign in again, and put
// their tokens back on a command line.
std::vector<std::string> restart_arguments() {
  // Started as `app link1 link2`, this gives {"app"}. An empty command line or an empty first
  // argument gives the link above, so the result has exactly one non-empty element, which
  // `exec_again` passes on as argv[0].
  auto args = command_line();
  if (args.empty() || args.front().empty()) return {kExePath};
  return {args.front()};
}

// The file a restart starts: the executable's path as it is now, at
// start-up, so that a restart after an update starts the file installed
// under that name rather than this image's (then deleted) one.
std::string restart_executable() {
  std::string path = executable_path();
  if (path.empty()) {
    std::fprintf(stderr, "[lifecycle] cannot read the executable's path; a restart starts %s\n",
                 kExePath);
    // The link leads to the image now running, so this fallback can still start the program when
    // its path is unknown.
    return kExePath;
  }
  return path;
}

// GDK reports geometry in logical points, and each value is multiplied by the monitor's own
// whole-number scale: 1920x1080 at scale 2 becomes 3840x2160, and an origin of x = 1920 becomes
// 3840. The work area is converted the same way, so both rectangles can be compared directly.
Monitor to_monitor(GdkMonitor* m) {
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  GdkRectangle work;
  gdk_monitor_get_workarea(m, &work);
  const int scale = gdk_monitor_get_scale_factor(m);
  return {g.x * scale,
          g.y * scale,
          g.width * scale,
          g.height * scale,
          static_cast<double>(scale),
          PixelRect{work.x * scale, work.y * scale, work.width * scale, work.height * scale}};
}

// Works on single bytes and accepts ASCII only, whatever the locale, so every byte of a multi-byte
// UTF-8 character is refused.
bool label_char(char c) {
  return g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
}

// Expects tightly packed RGBA, four bytes a pixel: a 32x32 icon must have 4096 bytes. An icon
// without size or with another byte count is ignored, and the default icon stays as it was.
void set_default_icon(const Image& icon) {
  const size_t expected = static_cast<size_t>(icon.width) * icon.height * 4;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != expected) return;
  // The pixels are copied here, so the pixbuf does not depend on `icon` afterwards. It takes its
  // own reference to `bytes`, which is why this function's reference can be dropped right after.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  auto pixbuf = adopt(
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(pixbuf.get());
}

// A termination signal watched while the main loop runs.
struct SignalWatch {
  int number;
  const char* quit_line;  // how the quit is logged
  GtkApp* app = nullptr;
  // Id of the GLib source, kept so that `run` can remove the watch before the array holding this
  // struct goes out of scope.
  guint source = 0;
};

// Hands the built application out behind the runner interface and owns it: the teardown happens
// when the runner is destroyed, not when `run` returns.
class GtkRunner final : public AppRunner {
 public:
  explicit GtkRunner(std::unique_ptr<GtkApp> app) : app_(std::move(app)) {}
  Result<int> run(RunEventHandler on_event) override { return app_->run(std::move(on_event)); }

 private:
  std::unique_ptr<GtkApp> app_;
};

}  // namespace

// ---- construction -----------------------------------------------------------

GtkApp::GtkApp(AppPlan plan, std::vector<std::string> argv, std::string executable)
    : plan_(std::move(plan)),
      argv_(std::move(argv)),
      executable_(std::move(executable)),
      loop_(g_main_loop_new(nullptr, FALSE)) {}

// Takes things down in order of dependence: worker threads first, since they post to this object,
// then parked calls and queued jobs, which hold replies and contexts, then windows, and the web
// context and loop last. The workers are joined without holding `mu_`, because a finishing worker
// needs it in `post` and would otherwise wait for ever.
GtkApp::~GtkApp() {
  // Answers still being made are posted, then dropped with the pending work.
  for (auto& [id, worker] : workers_) worker.join();
  workers_.clear();
  // A parked call does not free its own references, so each one is released by hand before the
  // list is cleared.
  for (auto& parked : parked_) release(*parked);
  parked_.clear();
  std::set<GSource*> pending;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the swap: a concurrent `post` has either put its source into the
    // set taken here, or sees the flag and is refused. No source can slip in between.
    closing_ = true;
    pending.swap(pending_);
  }
  for (GSource* source : pending) {
    // Destroying the source deletes its job and all that the work captured, without running it.
    // This is done outside the lock because the destructors of captured objects may run code that
    // needs `mu_`. The unref then drops the creation reference kept by `post`.
    g_source_destroy(source);
    g_source_unref(source);
  }
  monitor_watch_.reset();
  windows_.clear();
  closed_.clear();
  for (WebKitUserScript* script : scripts_) webkit_user_script_unref(script);
  context_.reset();
  g_main_loop_unref(loop_);
}

// Asks the services in plan order. The first one to return a status ends the start, later ones are
// not asked, and `build` passes that status on without a runner. An empty result means go on.
std::optional<int> GtkApp::build_services() {
  for (auto& service : plan_.services)
    if (auto status = service->on_build(*this)) return status;
  return std::nullopt;
}

// Trouble with the data directory or the page extension is logged and the start goes on; a web
// context that cannot be created is the one error returned.
Status GtkApp::prepare() {
  GObjectPtr<WebKitWebsiteDataManager> data;
  if (auto dir = app_data_dir()) {
    // Private to the user, and so everything in it, also what earlier
    // versions left readable by others; before anything in it is opened.
    if (auto made = files::make_dirs(*dir); !made)
      std::fprintf(stderr, "[data] cannot create %s: %s\n", dir->c_str(),
                   made.error().text.c_str());
    if (auto mended = files::make_tree_private(*dir); !mended)
      std::fprintf(stderr, "[data] cannot make %s private: %s\n", mended.error().path.c_str(),
                   mended.error().error.text.c_str());
    // The cache is placed below the same private directory, so the web engine's files all fall
    // under the application's own data.
    const auto base = *dir / "webview";
    data = adopt(webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                 "base-cache-directory", (base / "cache").c_str(),
                                                 nullptr));
  } else {
    // With neither a usable XDG_DATA_HOME nor a HOME there is nowhere to store data, so the web
    // engine keeps it in memory and it is gone when the process ends.
    data = adopt(webkit_website_data_manager_new_ephemeral());
  }
  context_ = adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  if (context_ == nullptr) return Err("webview: the web context cannot be created");
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_asset_scheme(context_.get(), plan_.config.assets);
  // The pages' byte carrier; without it byte arrays cross the bridge as
  // Base64 text.
  if (auto dir = install_web_extension(web_extension_library(), plan_.config.identifier)) {
    // The directory and the start-up data must be set before the first web process starts. That
    // holds because windows are refused until the context exists and are opened later, by `run`.
    webkit_web_context_set_web_extensions_directory(context_.get(), dir->c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        context_.get(), g_variant_new_string(std::string(kOriginPrefix).c_str()));
    // Says only that the extension is in place on disk. Whether it loaded shows later, when
    // `on_message` sees a call with byte arrays.
    extension_ = Extension::kWritten;
  } else {
    std::fprintf(stderr,
                 "[webview] the page extension cannot be written: %s; byte arrays cross the "
                 "bridge as text\n",
                 dir.error().c_str());
  }

  // Each script runs in the top frame alone, before the page's own scripts, and on every address,
  // since both URI lists are null. `scripts_` holds the references, which the destructor gives
  // back.
  auto add_script = [this](const char* source) {
    scripts_.push_back(webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                              nullptr));
  };
  // Added first, so that the configured scripts after it run with the bridge already set up. The
  // source is read up to a NUL, so the script's data must end with one.
  add_script(reinterpret_cast<const char*>(ipc_script().data()));
  for (const auto& script : plan_.config.init_scripts) add_script(script.c_str());

#ifdef TAVRIN_TEST_AUTOMATION
  webkit_web_context_set_automation_allowed(context_.get(), TRUE);
  g_signal_connect(context_.get(), "automation-started", G_CALLBACK(on_automation_started), this);
#endif
  set_default_icon(plan_.config.default_window_icon);
  return {};
}

// ---- windows ---------------------------------------------------------------

GtkWindowImpl* GtkApp::find_window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

Window* GtkApp::window(std::string_view label) { return find_window(label); }

// The pointers are borrowed: the application keeps ownership, and one held past the closing of its
// window dangles.
std::vector<Window*> GtkApp::windows() {
  std::vector<Window*> out;
  for (auto& w : windows_) out.push_back(w.get());
  return out;
}

Result<Window*> GtkApp::create_window(const WindowOptions& options) {
  // Services are built before `prepare` makes the context, so a window asked for in `on_build` is
  // refused here.
  if (context_ == nullptr) return Err("windows can be created only once the application is built");
  // The empty label needs its own test, because `all_of` is true for an empty range.
  if (options.label.empty() || !std::all_of(options.label.begin(), options.label.end(), label_char))
    return Err("window label `" + options.label +
               "` must be non-empty and use only letters, digits, `-`, `/`, `:` and `_`");
  if (find_window(options.label) != nullptr)
    return Err("a window with the label `" + options.label + "` already exists");

  // In an automation build this is true for the first configured window alone, the same one that
  // `on_automation_view` hands to the session.
  const bool automated =
#ifdef TAVRIN_TEST_AUTOMATION
      !plan_.config.windows.empty() && options.label == plan_.config.windows.front().label;
#else
      false;
#endif
  // Every page runs in one web process: the views are related to the first
  // live one.
  WebKitWebView* related = nullptr;
  // Windows already destroyed are passed over, as their view must not be used. When none is left,
  // `related` stays null and the new view is created without a relative.
  for (auto& other : windows_)
    if (!other->destroyed() && other->web_view() != nullptr) {
      related = other->web_view();
      break;
    }
  auto w = std::make_unique<GtkWindowImpl>(*this, options);
  if (auto s = w->create({context_.get(), scripts_, automated, related}); !s) return Err(s.error());
  {
    std::lock_guard lock(mu_);
    // A copy of the label under `mu_` lets `emit_to` check a target from any thread without
    // touching `windows_`. Label and window are recorded only after `create` succeeded, so a
    // failed creation leaves neither behind and the label can be tried again.
    labels_.insert(options.label);
  }
  windows_.push_back(std::move(w));
  return windows_.back().get();
}

// A destroyed window is sorted out before its widget is asked anything; a hidden one counts as not
// visible. The run events carry this result to the application's handler.
bool GtkApp::any_window_visible() const {
  return std::any_of(windows_.begin(), windows_.end(), [](const auto& w) {
    return !w->destroyed() && gtk_widget_get_visible(GTK_WIDGET(w->gtk_window()));
  });
}

// Has three outcomes: an error without a display, an empty value for a display with no monitor at
// all, and otherwise a monitor.
Result<std::optional<Monitor>> GtkApp::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return Err("no display");
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // Displays that mark none as primary (Wayland, some X servers): the first.
  if (m == nullptr && gdk_display_get_n_monitors(display) > 0)
    m = gdk_display_get_monitor(display, 0);
  if (m == nullptr) return std::optional<Monitor>();
  return std::optional<Monitor>(to_monitor(m));
}

// The first call creates the one `MonitorWatch`, and later calls only add to the list it walks.
// The callback is kept from then on, so whatever it captures must stay valid while monitors are
// watched.
void GtkApp::watch_monitors(std::function<void()> changed) {
  monitor_watchers_.push_back(std::move(changed));
  if (monitor_watch_ == nullptr)
    monitor_watch_ = std::make_unique<MonitorWatch>([this] {
      // A watcher may add another: walk by index.
      for (size_t i = 0; i < monitor_watchers_.size(); ++i) monitor_watchers_[i]();
    });
}

std::optional<std::filesystem::path> GtkApp::app_data_dir() const {
  return app_data_dir_of(plan_.config.identifier);
}

// Returns the first service of that name, or null. The plan keeps ownership.
Service* GtkApp::service(std::string_view name) {
  for (auto& s : plan_.services)
    if (s->name() == name) return s.get();
  return nullptr;
}

void GtkApp::register_page_listener(std::string event) { page_listeners_.insert(std::move(event)); }

void GtkApp::remove_page_listener(std::string_view event) {
  auto it = page_listeners_.find(event);
  if (it != page_listeners_.end()) page_listeners_.erase(it);
}

// ---- main-thread work ----------------------------------------------------------

struct GtkApp::Job {
  GtkApp* app;
  // The key of this job in `pending_`, and not a reference of its own.
  GSource* source;
  std::function<void()> work;
};

// Takes the source out of `pending_` before the work runs, so the destructor cannot drop the
// creation reference a second time; GLib keeps the source alive during the dispatch. The lock is
// released before the work, which may itself call `post`, `emit` or `exit`. Exceptions stop here
// because they must not unwind through GLib's C frames. GLib deletes the job afterwards, through
// the function given in `post`.
gboolean GtkApp::run_job(gpointer data) {
  auto* job = static_cast<Job*>(data);
  {
    std::lock_guard lock(job->app->mu_);
    if (job->app->pending_.erase(job->source) != 0) g_source_unref(job->source);
  }
  try {
    job->work();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[platform] main-thread work failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[platform] main-thread work failed\n");
  }
  return G_SOURCE_REMOVE;
}

// Always queued, also from the main thread, so that work never runs inside
// its caller and runs in the order it was posted.
Status GtkApp::post(std::function<void()> work) {
  GSource* source = g_idle_source_new();
  // An idle source would by default wait behind input and redraws, and a busy loop could hold it
  // back for long. With one priority for all jobs, GLib runs them in the order they were attached.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  auto* job = new Job{this, source, std::move(work)};
  g_source_set_callback(source, &GtkApp::run_job, job,
                        [](gpointer p) { delete static_cast<Job*>(p); });
  {
    std::lock_guard lock(mu_);
    if (closing_) {
      // This is the only reference at this point, so dropping it frees the source and, with it,
      // the job and its work.
      g_source_unref(source);
      return Err("the application is shutting down");
    }
    pending_.insert(source);  // keeps the creation reference
    // Attached while the lock is held, so the destructor cannot take and destroy the source
    // between the two steps. The null context is the default one, which is also the one `loop_`
    // runs.
    g_source_attach(source, nullptr);
  }
  return {};
}

Status GtkApp::run_on_main_thread(std::function<void()> work) {
  // An empty function would throw only once the loop called it, where the failure is merely
  // logged; refusing it here tells the caller.
  if (!work) return Err("no work to run on the main thread");
  return post(std::move(work));
}

// ---- events --------------------------------------------------------------------

Status GtkApp::emit(std::string_view event, std::string_view payload_json) {
  // Name and payload are checked on the calling thread, so their errors come back at once. Success
  // means that the event is queued, not that anyone has received it.
  if (auto s = check_event_name(event); !s) return s;
  auto payload = normalize_payload(payload_json);
  if (!payload) return Err(payload.error());
  return post_event(std::nullopt, std::string(event), std::move(*payload));
}

Status GtkApp::emit_to(std::string_view label, std::string_view event,
                       std::string_view payload_json) {
  if (auto s = check_event_name(event); !s) return s;
  auto payload = normalize_payload(payload_json);
  if (!payload) return Err(payload.error());
  {
    // Catches a wrong label early, but gives no promise: if the window closes before the job runs,
    // `deliver` finds no match and the event is dropped silently.
    std::lock_guard lock(mu_);
    if (labels_.find(label) == labels_.end())
      return Err("window `" + std::string(label) + "` not found");
  }
  return post_event(std::string(label), std::string(event), std::move(*payload));
}

Status GtkApp::post_event(std::optional<std::string> target, std::string event,
                          std::string payload) {
  // The job owns its strings, because the views given to `emit` may be gone by the time it runs.
  return post([this, target = std::move(target), event = std::move(event),
               payload = std::move(payload)] { deliver(target, event, payload); });
}

void GtkApp::deliver(const std::optional<std::string>& target, const std::string& event,
                     const std::string& payload) {
  // The name was checked: it needs no escaping inside quotes.
  const std::string event_json = "\"" + event + "\"";
  for (auto& w : windows_) {
    if (target && w->label() != *target) continue;
    if (w->listens(event)) w->dispatch_event(event_json, payload);
  }
  // An event for one window ends here; native listeners are told only of events sent to all.
  if (target) return;
  // The handlers are copied out and called without the lock, so that they may listen, unlisten or
  // emit themselves. In return, a handler that an earlier one has just removed is still called in
  // this round.
  std::vector<EventHandler> handlers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : listeners_)
      if (entry.first == event) handlers.push_back(entry.second);
  }
  for (auto& handler : handlers) handler(payload);
}

ListenerId GtkApp::listen(std::string event, EventHandler handler) {
  std::lock_guard lock(mu_);
  // Ids come from a rising counter, so a late `unlisten` with an old id does not hit a newer
  // listener.
  const ListenerId id = next_listener_++;
  listeners_[id] = {std::move(event), std::move(handler)};
  return id;
}

void GtkApp::unlisten(ListenerId id) {
  // An unknown id is ignored. A delivery that has already copied the handler may still call it
  // once.
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

// ---- exit and restart ---------------------------------------------------------

void GtkApp::exit(int status) {
  {
    std::lock_guard lock(mu_);
    // The first status wins: after exit(3), a later exit(0) still quits the loop, but `run`
    // returns 3. Quitting is posted rather than done here, because a quit issued before the loop
    // starts would be lost.
    if (!exit_status_) exit_status_ = status;
  }
  (void)post([this] { g_main_loop_quit(loop_); });
}

// Asks the application's handler before ending. A handler that prevents the event keeps the loop
// running; without a handler the exit goes ahead with status 0.
void GtkApp::request_quit(const char* how) {
  std::fprintf(stderr, "[lifecycle] quit requested %s\n", how);
  RunEvent event(RunEvent::Kind::kExitRequested, "", any_window_visible());
  if (on_event_) on_event_(*this, event);
  if (!event.close_prevented()) exit(0);
}

// GLib calls this from the main loop and not inside the signal handler itself, so it may take
// locks and run application code. The watch stays installed: a prevented quit can be asked for
// again, and `run` still has a source to remove.
gboolean GtkApp::on_signal(gpointer data) {
  auto* watch = static_cast<SignalWatch*>(data);
  watch->app->request_quit(watch->quit_line);
  return G_SOURCE_CONTINUE;
}

// Only notes the wish and asks for the exit; the new image is started at the end of `run`. The
// flag is separate from the status, so a restart still happens when an earlier `exit` has already
// set one.
Status GtkApp::restart() {
  {
    std::lock_guard lock(mu_);
    restart_requested_ = true;
  }
  exit(0);
  return {};
}

// Replaces the process image and comes back only on failure. On success no destructor of this
// image runs.
void GtkApp::exec_again() {
  // Text still in stdio buffers would vanish with this image, so every output stream is written
  // out first.
  std::fflush(nullptr);
  // Nothing of this image stays open in the next one (the instance guard's
  // socket, the display connection, the web processes' channels).
  if (DIR* fds = opendir("/proc/self/fd")) {
    const int own = dirfd(fds);
    while (dirent* entry = readdir(fds)) {
      const int fd = std::atoi(entry->d_name);
      // The descriptors are marked rather than closed, so they go on working if `execv` fails.
      // Standard input, output and error stay open for the next image, and the entries `.` and
      // `..` are read as 0 and drop out by the same test.
      if (fd > 2 && fd != own) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    closedir(fds);
  }
  std::vector<char*> args;
  // `execv` wants an array of writable pointers ended by a null one. They point into `argv_`,
  // which must stay unchanged until the call.
  for (auto& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);
  // The next image starts as this one did and makes its files private itself.
  ::umask(user_file_mask());
  execv(executable_.c_str(), args.data());
  std::fprintf(stderr, "[lifecycle] restart failed: cannot start %s: %s\n", executable_.c_str(),
               os_error_text(errno).c_str());
}

// ---- the run ----------------------------------------------------------------------

Result<int> GtkApp::run(RunEventHandler on_event) {
  // The handler is stored first, so that events raised while windows open already reach it. The
  // configured windows come before the set-up, which can therefore look them up. An error in
  // either ends the run before the loop starts.
  on_event_ = std::move(on_event);
  for (const auto& options : plan_.config.windows)
    if (auto w = create_window(options); !w) return Err(w.error());
  if (plan_.setup)
    if (auto s = plan_.setup(*this); !s) return Err(s.error());

  // Termination signals end the run as the Quit shortcut does, on this loop
  // (a signal during the set-up above still ends the process at once).
  SignalWatch signals[] = {{SIGTERM, "by SIGTERM"}, {SIGINT, "by SIGINT"}, {SIGHUP, "by SIGHUP"}};
  // Taken by reference because GLib is given the address of each element; a copy would be gone
  // when the signal came.
  for (auto& watch : signals) {
    watch.app = this;
    watch.source = g_unix_signal_add(watch.number, &GtkApp::on_signal, &watch);
  }

  // An exit asked for meanwhile is a queued job like the work before it: the
  // loop runs that work first, then quits.
  g_main_loop_run(loop_);
  // As a toolkit's own main loop does when it ends: the text this process
  // serves on the clipboard outlives it.
  hand_over_clipboard();
  // The watches point into the local array, so they must be removed before this function returns.
  for (auto& watch : signals) g_source_remove(watch.source);

  int status = 0;
  bool restart = false;
  {
    std::lock_guard lock(mu_);
    status = exit_status_.value_or(0);
    restart = restart_requested_;
  }
  // If the new image cannot be started, the call returns and the run ends as a normal exit with
  // this status.
  if (restart) exec_again();
  return status;
}

// ---- window events -------------------------------------------------------------------

void GtkApp::on_message(GtkWindowImpl& window, JSCValue* message, WebKitScriptMessageReply* reply) {
  // Every way out of this method either sends the reply or hands it on to `park` or `answer`. The
  // page's address is checked before the message is read, so a page from elsewhere gets an error
  // without its call being parsed.
  JSCContext* context = jsc_value_get_context(message);
  const char* uri = webkit_web_view_get_uri(window.web_view());
  if (uri == nullptr || !is_own_page(uri)) {
    send_reply(context, reply,
               Err("bridge: calls are accepted only from the application's own pages"));
    return;
  }
  auto page_call = read_call(message);
  if (!page_call) {
    send_reply(context, reply, Err(std::move(page_call.error())));
    return;
  }
  // A call with byte arrays but no carrier shows that the extension is not working in the page.
  // The state changes to `kMissing`, so the line is logged once and not for each such call.
  if (page_call->uses_binary && !page_call->carrier && extension_ == Extension::kWritten) {
    extension_ = Extension::kMissing;
    std::fprintf(stderr,
                 "[webview] the page extension did not load: byte arrays cross the "
                 "bridge as text\n");
  }
  if (!claim_transfers(window.label(), *page_call)) {
    park(window.label(), std::move(*page_call), context, reply);
    return;
  }
  answer(window, std::move(*page_call), context, reply);
}

// Moves each array that has arrived into the call under its argument name and strikes it off the
// list; true means nothing is outstanding. With `a` and `b` expected and only `a` here, `a` is
// moved, `b` stays listed and the result is false; a later call takes `b` and returns true. A call
// without transfers is complete at once.
bool GtkApp::claim_transfers(std::string_view window, PageCall& call) {
  std::erase_if(call.transfers, [&](auto& transfer) {
    auto bytes = carrier_.take(window, transfer.second);
    if (!bytes) return false;
    call.binary.args[transfer.first] = std::move(*bytes);
    return true;
  });
  return call.transfers.empty();
}

// A call whose bytes are still on their way: it waits for them, at most
// sealed::kWaitMs.
struct GtkApp::Parked {
  GtkApp* app;
  std::string window;
  PageCall call;
  // `park` takes references on the context and the reply, and `release` gives them back. There is
  // no destructor to do it, so whoever takes a call out of `parked_` must release it exactly once.
  JSCContext* context;
  WebKitScriptMessageReply* reply;
  // Zero when no timeout is running, so that an ended source is not removed again.
  guint timer = 0;
};

void GtkApp::park(std::string_view window, PageCall call, JSCContext* context,
                  WebKitScriptMessageReply* reply) {
  // The reply and its context would otherwise end with the message handler, long before the bytes
  // arrive.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  auto parked = std::make_unique<Parked>(
      Parked{this, std::string(window), std::move(call), context, reply, 0});
  // The timer gets a raw pointer. It stays good when the owner moves into the list, since only the
  // `unique_ptr` moves and not the object.
  parked->timer = g_timeout_add(sealed::kWaitMs, &GtkApp::on_parked_timeout, parked.get());
  parked_.push_back(std::move(parked));
}

void GtkApp::release(Parked& parked) {
  if (parked.timer != 0) g_source_remove(parked.timer);
  parked.timer = 0;
  webkit_script_message_reply_unref(parked.reply);
  g_object_unref(parked.context);
}

// Runs when the bytes did not come in time: takes the call out of the list, answers it with an
// error and frees it. The message can name the first missing argument because a call stays parked
// only while at least one transfer is outstanding.
gboolean GtkApp::on_parked_timeout(gpointer data) {
  auto* parked = static_cast<Parked*>(data);
  GtkApp* app = parked->app;
  parked->timer = 0;  // this source ends with the return
  auto it = std::find_if(app->parked_.begin(), app->parked_.end(),
                         [&](const auto& p) { return p.get() == parked; });
  if (it == app->parked_.end()) return G_SOURCE_REMOVE;
  auto owned = std::move(*it);
  app->parked_.erase(it);
  send_reply(owned->context, owned->reply,
             Err("bridge: the bytes of `" + owned->call.transfers.front().first +
                 "` did not arrive within " + std::to_string(sealed::kWaitMs) + " ms"));
  release(*owned);
  return G_SOURCE_REMOVE;
}

bool GtkApp::on_user_message(GtkWindowImpl& window, WebKitUserMessage* message) {
  // A message the carrier does not take is reported as not handled, and no parked call is looked
  // at.
  if (!carrier_.receive(window.label(), message)) return false;
  for (auto it = parked_.begin(); it != parked_.end();) {
    // The window is compared first, so calls of other windows are not touched. A call may gain
    // some of its bytes here and still go on waiting for the rest.
    if ((*it)->window != window.label() || !claim_transfers(window.label(), (*it)->call)) {
      ++it;
      continue;
    }
    // Taken out of the list and its timer stopped before the answer, so that the timeout cannot
    // answer the same call a second time. Setting the timer to zero keeps `release` from removing
    // it again.
    auto owned = std::move(*it);
    it = parked_.erase(it);
    if (owned->timer != 0) g_source_remove(owned->timer);
    owned->timer = 0;
    answer(window, std::move(owned->call), owned->context, owned->reply);
    release(*owned);
  }
  return true;
}

// Sends the reply in exactly one of several ways: a service takes it over, the command asks for a
// deferred reply, a worker makes the bytes, or it goes out directly at the end.
void GtkApp::answer(GtkWindowImpl& window, PageCall page_call, JSCContext* context,
                    WebKitScriptMessageReply* reply) {
  std::string& text = page_call.text;
  BinaryPath& binary = page_call.binary;
  const bool framework = std::string_view(text).starts_with("fw:");
  if (framework) {
    // Framework operations take their byte arrays as JSON text.
    if (auto ok = splice(text, std::move(binary.args)); !ok) {
      send_reply(context, reply, Err(std::move(ok.error())));
      return;
    }
    binary.args.clear();
  }
  // The text is the name, a newline and the JSON arguments: "fw:a.b", newline, "{}" gives the name
  // "fw:a.b" and the arguments "{}". The views point into `text`, so the splice above, which may
  // change it, has to come first.
  const std::string_view call_view = text;
  const size_t newline = call_view.find('\n');
  const std::string_view name = call_view.substr(0, newline);
  const std::string_view args = call_view.substr(newline + 1);
  if (defer_to_service(window, name, args, context, reply)) return;
  bool deferred = false;
  // Asking for a deferred reply moves the duty to answer to the command, and the flag stops this
  // method from replying too. The function refers to local variables, so the command may call it
  // only before it returns.
  auto later = [&]() -> DeferredReply {
    deferred = true;
    return deferred_reply(context, reply);
  };
  auto outcome =
      call(window, name, args, page_call.uses_binary && !framework ? &binary : nullptr, later);
  if (deferred) return;
  // The command succeeded but left the making of its bytes for later, so they are made on a thread
  // of their own and the loop stays free.
  if (outcome && binary.later) {
    answer_later(window, std::move(binary.later), page_call.carrier, context, reply);
    return;
  }
  send_reply(context, reply, std::move(outcome), std::move(binary.answer),
             page_call.carrier ? &carrier_ : nullptr, window.web_view());
}

// What an answer made off the main thread holds on to until it is sent, or
// dropped with the application.
struct GtkApp::Later {
  // Takes its own references, given back by the destructor. The view is held as well, because the
  // reply needs it even if its window has closed by then.
  Later(GtkApp* app, uint64_t id, bool carrier, JSCContext* context,
        WebKitScriptMessageReply* reply, WebKitWebView* view)
      : app(app),
        id(id),
        carrier(carrier),
        context(JSC_CONTEXT(g_object_ref(context))),
        reply(webkit_script_message_reply_ref(reply)),
        view(WEBKIT_WEB_VIEW(g_object_ref(view))) {}
  Later(const Later&) = delete;
  Later& operator=(const Later&) = delete;
  ~Later() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
    g_object_unref(view);
  }
  GtkApp* app;
  uint64_t id;
  bool carrier;
  JSCContext* context;
  WebKitScriptMessageReply* reply;
  WebKitWebView* view;
  // Written by the worker before it posts and read by the posted job after the join, so it needs
  // no lock.
  Result<std::vector<uint8_t>> bytes = Err("not made");
};

// Makes the bytes on a new thread and replies from the main one. The id is the key under which the
// posted job finds that thread in `workers_`.
void GtkApp::answer_later(GtkWindowImpl& window, std::function<Result<std::vector<uint8_t>>()> make,
                          bool carrier, JSCContext* context, WebKitScriptMessageReply* reply) {
  auto later =
      std::make_shared<Later>(this, ++next_later_, carrier, context, reply, window.web_view());
  auto work = [later, make = std::move(make)] {
    // An exception that left the thread's function would end the whole process; caught here, it
    // becomes the page's error.
    try {
      later->bytes = make();
    } catch (const std::exception& e) {
      later->bytes = Err(std::string("bridge: the answer failed: ") + e.what());
    }
    // Answered on the main thread, which also joins this thread; when the
    // application is closing, the answer goes with it.
    (void)later->app->post([later] {
      GtkApp& app = *later->app;
      // The entry exists even if the worker finishes at once, because the job cannot run before
      // the main thread has returned from adding it. After the join the worker's share of `later`
      // is gone, so its references are dropped on the main thread.
      if (auto it = app.workers_.find(later->id); it != app.workers_.end()) {
        it->second.join();
        app.workers_.erase(it);
      }
      // The JSON part of a successful answer is null; the content travels as the bytes.
      if (later->bytes)
        send_reply(later->context, later->reply, std::string("null"), std::move(*later->bytes),
                   later->carrier ? &app.carrier_ : nullptr, later->view);
      else
        send_reply(later->context, later->reply, Err(std::move(later->bytes.error())));
    });
  };
  try {
    // If no thread can be started, nothing is added to the map and the page gets an error straight
    // away.
    workers_.emplace(later->id, std::thread(std::move(work)));
  } catch (const std::system_error& e) {
    send_reply(context, reply, Err(std::string("bridge: no thread for the answer: ") + e.what()));
  }
}

// True means that a service has taken the call and will answer it. Each false sends the call down
// the ordinary path, so a refused or unknown operation gets its error text there.
bool GtkApp::defer_to_service(GtkWindowImpl& caller, std::string_view name,
                              std::string_view args_json, JSCContext* context,
                              WebKitScriptMessageReply* reply) {
  if (!name.starts_with("fw:")) return false;
  const std::string_view operation = name.substr(3);
  // The permission is checked here because a service that takes the call bypasses
  // `run_framework_operation`, which does its own check.
  if (!is_allowed(config().capabilities, caller.label(), operation)) return false;
  const size_t dot = operation.find('.');
  if (dot == std::string_view::npos) return false;
  // For "fw:opener.open_url" the service is "opener" and the operation it receives is "open_url".
  Service* target = service(operation.substr(0, dot));
  if (target == nullptr) return false;
  DeferredReply answer = deferred_reply(context, reply);
  return target->handle_deferred(*this, operation.substr(dot + 1), args_json, caller.label(),
                                 answer);
}

DeferredReply GtkApp::deferred_reply(JSCContext* context, WebKitScriptMessageReply* reply) {
  // The reply and its context stay alive until the answer is sent from the
  // main thread; a reply never called lets them go with it.
  struct Held {
    JSCContext* context;
    WebKitScriptMessageReply* reply;
    ~Held() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
  };
  auto held = std::make_shared<Held>(JSC_CONTEXT(g_object_ref(context)),
                                     webkit_script_message_reply_ref(reply));
  // Copies of the returned function share one `Held`, and the last copy to go frees it. It may be
  // called from any thread since it only posts, but the application must still exist at that
  // moment.
  return [this, held](Result<std::string> outcome) {
    (void)post([held, outcome = std::move(outcome)]() mutable {
      send_reply(held->context, held->reply, std::move(outcome));
    });
  };
}

// Names starting with "fw:" go to the framework operations and can never reach the application's
// commands. Any other name goes to the plan's command function.
Result<std::string> GtkApp::call(GtkWindowImpl& caller, std::string_view name,
                                 std::string_view args_json, BinaryPath* binary,
                                 std::function<DeferredReply()> answer_later) {
  // Exceptions must not unwind into the toolkit's C frames.
  try {
    if (name.starts_with("fw:"))
      return run_framework_operation(*this, caller, name.substr(3), args_json);
    // An empty outcome means that nobody knew the name, which is also what a plan without commands
    // gives for every call. An error made by a command is an outcome and is returned as it is.
    CommandOutcome outcome;
    if (plan_.commands)
      outcome = plan_.commands(
          *this, CommandCall{name, args_json, caller.label(), binary, std::move(answer_later)});
    if (!outcome) return Err("unknown command `" + log_text::excerpt(name) + "`");
    return std::move(*outcome);
  } catch (const std::exception& e) {
    return Err("bridge: `" + std::string(name) + "` failed: " + e.what());
  } catch (...) {
    return Err("bridge: `" + std::string(name) + "` failed");
  }
}

// True means that the handler wants the window kept open. Without a handler the close goes ahead.
bool GtkApp::on_close_request(GtkWindowImpl& window) {
  RunEvent event(RunEvent::Kind::kCloseRequested, window.label(), any_window_visible());
  if (on_event_) on_event_(*this, event);
  return event.close_prevented();
}

void GtkApp::on_destroyed(GtkWindowImpl& window) {
  {
    std::lock_guard lock(mu_);
    // Removed first, so that `emit_to` refuses the label from now on.
    labels_.erase(window.label());
  }
  auto it = std::find_if(windows_.begin(), windows_.end(),
                         [&](const auto& w) { return w.get() == &window; });
  if (it == windows_.end()) return;
  // The window is still in the middle of its own call here, so it is set aside and deleted by a
  // posted job once that call has returned.
  closed_.push_back(std::move(*it));
  windows_.erase(it);
  (void)post([this] { closed_.clear(); });
  if (!windows_.empty()) return;
  // The last window is gone: the application ends unless the handler keeps
  // it (a tray icon, say).
  RunEvent event(RunEvent::Kind::kExitRequested, "", false);
  if (on_event_) on_event_(*this, event);
  if (!event.close_prevented()) exit(0);
}

// Passes a link that leaves the application's pages to the "opener" service. Without such a
// service the navigation is just logged and nothing opens.
void GtkApp::on_external_link(GtkWindowImpl& window, const std::string& uri) {
  Service* opener = service("opener");
  if (opener == nullptr) {
    std::fprintf(stderr, "[webview] blocked navigation of window `%s` to %s\n",
                 window.label().c_str(), uri.c_str());
    return;
  }
  // Building the arguments with the JSON library escapes quotes in the address, and bytes that are
  // not valid UTF-8 are replaced instead of raising an exception.
  const std::string args =
      nlohmann::json{{"url", uri}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Two things can go wrong: an empty outcome means the service did not handle the operation, and
  // an outcome with an error means the opening failed.
  auto outcome = opener->handle(*this, "open_url", args, window.label());
  if (!outcome || !*outcome)
    std::fprintf(stderr, "[webview] link of window `%s` not opened: %s\n", window.label().c_str(),
                 outcome ? outcome->error().c_str() : "no opener");
}

void GtkApp::on_quit_shortcut(GtkWindowImpl&) { request_quit("via Ctrl+Q"); }

// Purely a notice to the handler: unlike a close or an exit, whether it prevents the event is not
// looked at.
void GtkApp::on_page_ended(GtkWindowImpl& window) {
  RunEvent event(RunEvent::Kind::kPageEnded, window.label(), any_window_visible());
  if (on_event_) on_event_(*this, event);
}

void GtkApp::on_page_reloaded(GtkWindowImpl& window) {
  RunEvent event(RunEvent::Kind::kPageReloaded, window.label(), any_window_visible());
  if (on_event_) on_event_(*this, event);
}

// Any other value is refused and leaves the current language in place.
Status GtkApp::set_dialog_language(std::string_view lang) {
  if (lang != "ru" && lang != "en") return Err("the dialog language must be \"ru\" or \"en\"");
  dialog_language_ = lang;
  return {};
}

#ifdef TAVRIN_TEST_AUTOMATION
void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                   gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->plan_.config.product_name.c_str());
  // Start at zero because `sscanf` fills only the parts it finds: "1.4" is reported as 1.4.0, and
  // "1.4.2-beta" as 1.4.2.
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(app->plan_.config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), app);
}

// Gives the session the view of the first configured window instead of a new one, or null when
// there is none or it has closed.
WebKitWebView* GtkApp::on_automation_view(WebKitAutomationSession*, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  if (app->plan_.config.windows.empty()) return nullptr;
  GtkWindowImpl* main = app->find_window(app->plan_.config.windows.front().label);
  return main != nullptr ? main->web_view() : nullptr;
}
#endif

// ---- build -------------------------------------------------------------------------

void use_x11_windows() { gdk_set_allowed_backends("x11"); }

// With XDG_DATA_HOME=/data and the identifier x.y the result is /data/x.y. A relative
// XDG_DATA_HOME is ignored, and HOME=/home/u then gives /home/u/.local/share/x.y. With neither
// there is no directory, and callers must cope with the empty result.
std::optional<std::filesystem::path> app_data_dir_of(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0')
    return std::filesystem::path(home) / ".local" / "share" / identifier;
  return std::nullopt;
}

// The order matters: the environment is set before GTK and the web engine start and read it, GTK
// is up before the services are built, and the services come before `prepare`, so one that ends
// the start spares the making of a web context.
Result<Built> build(AppPlan plan) {
  keep_created_files_private();
  // The web engine's monitor of the system's memory reads /proc/meminfo in
  // this process every few seconds for as long as it runs; the web
  // processes watch their own size instead. Read once, before the first web
  // context; a value set by the user stays.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  // The pages are painted in software, and the views draw them from shared
  // memory: the DMA-BUF renderer drew them through a GL context of this
  // process (under a software driver, a dozen threads and 6 MB more), and
  // set up its display before the first window could show.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // The checking form reports a display that cannot be opened, where plain `gtk_init` would end
  // the process.
  if (!gtk_init_check(nullptr, nullptr)) return Err("gtk: the display cannot be opened");
  auto app = std::make_unique<GtkApp>(std::move(plan), restart_arguments(), restart_executable());
  // Not an error: the result has no runner, and the caller is to end with the service's status.
  if (auto status = app->build_services()) return Built{nullptr, *status};
  if (auto s = app->prepare(); !s) return Err(s.error());
  return Built{std::make_unique<GtkRunner>(std::move(app)), 0};
}

}  // namespace tavrin::platform::gtk
