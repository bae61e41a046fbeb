/*
 * Simulates the application and its windows in memory. Window operations go through a common step
 * that logs the call and applies scripted failures. Events and main-thread work end up in one
 * queue, which runs only when drain() is called, on the caller's thread and in the order queued.
 * The mutex covers the queue, the listeners and the recorded events, but not the windows or the
 * monitor watchers, which are used without locking.
 */
#include "platform/fake/fake_app.h"

#include <algorithm>

namespace tavrin::platform::fake {

FakeWindow::FakeWindow(WindowOptions options) : options_(std::move(options)) {
  visible = options_.visible;
  // A window created hidden never starts focused, whatever its options ask for.
  focused = options_.focused && options_.visible;
}

Status FakeWindow::op(const std::string& name) {
  calls.push_back(name);
  // Only the part before the first space is looked up, so "set_position 490,16" fails when
  // `failing` holds "set_position". The call is logged before this check, so failed attempts
  // appear in `calls` too.
  if (failing.count(name.substr(0, name.find(' '))) != 0) return Err(name + " failed");
  return {};
}

Status FakeWindow::show() {
  auto r = op("show");
  if (r) visible = true;
  return r;
}
Status FakeWindow::hide() {
  auto r = op("hide");
  if (r) visible = false;
  return r;
}
Status FakeWindow::unminimize() {
  auto r = op("unminimize");
  if (r) minimized = false;
  return r;
}
Status FakeWindow::set_focus() {
  auto r = op("set_focus");
  if (r) focused = true;
  return r;
}
Status FakeWindow::set_position(Point p) {
  auto r = op("set_position " + std::to_string(static_cast<long long>(p.x)) + "," +
              std::to_string(static_cast<long long>(p.y)));
  if (r) options_.position = p;
  return r;
}
Result<bool> FakeWindow::is_visible() {
  if (auto r = op("is_visible"); !r) return Err(r.error());
  return visible;
}
Status FakeWindow::set_decorations(bool on) {
  // Stored before op(), so a scripted failure still leaves the new value in options_. The on/off
  // setters below work the same way, while show() and set_position() change state only on success.
  options_.decorations = on;
  return op(std::string("set_decorations ") + (on ? "1" : "0"));
}
Status FakeWindow::set_always_on_top(bool on) {
  options_.always_on_top = on;
  return op(std::string("set_always_on_top ") + (on ? "1" : "0"));
}
Status FakeWindow::set_skip_taskbar(bool on) {
  options_.skip_taskbar = on;
  return op(std::string("set_skip_taskbar ") + (on ? "1" : "0"));
}
Status FakeWindow::set_focusable(bool on) {
  options_.focusable = on;
  return op(std::string("set_focusable ") + (on ? "1" : "0"));
}
Status FakeWindow::set_all_workspaces(bool on) {
  options_.all_workspaces = on;
  return op(std::string("set_all_workspaces ") + (on ? "1" : "0"));
}
Result<void*> FakeWindow::native_handle() {
  // Logged directly rather than through op(), so `failing` has no effect here;
  // native_handle_available decides instead.
  calls.push_back("native_handle");
  if (!native_handle_available) return Err("native handle unavailable");
  return static_cast<void*>(&native_tag);
}

FakeApp::FakeApp(FrameworkConfig config) : config_(std::move(config)) {
  for (const auto& w : config_.windows) windows_.push_back(std::make_unique<FakeWindow>(w));
}

Window* FakeApp::window(std::string_view label) { return fake_window(label); }

FakeWindow* FakeApp::fake_window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

std::vector<Window*> FakeApp::windows() {
  std::vector<Window*> out;
  for (auto& w : windows_) out.push_back(w.get());
  return out;
}

Result<Window*> FakeApp::create_window(const WindowOptions& options) {
  if (create_window_error) return Err(*create_window_error);
  // Labels must stay unique, because fake_window() returns the first match.
  if (fake_window(options.label) != nullptr)
    return Err("a window with the label `" + options.label + "` already exists");
  windows_.push_back(std::make_unique<FakeWindow>(options));
  windows_.back()->native_handle_available = native_handles_available;
  return windows_.back().get();
}

Result<std::optional<Monitor>> FakeApp::primary_monitor() {
  if (monitor_error) return Err(*monitor_error);
  return monitor;
}

void FakeApp::watch_monitors(std::function<void()> changed) {
  monitor_watchers_.push_back(std::move(changed));
}

void FakeApp::monitors_changed() {
  for (auto& watcher : monitor_watchers_) watcher();
}

Status FakeApp::emit(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(mu_);
  events_.push_back({"", std::string(event), std::string(payload_json)});
  // One queue item per matching listener, each with its own copy of handler and payload. An item
  // already queued therefore still runs if its listener is removed before drain().
  for (auto& [id, entry] : listeners_) {
    if (entry.first != event) continue;
    auto handler = entry.second;
    queue_.push_back([handler, p = std::string(payload_json)] { handler(p); });
  }
  return {};
}

Status FakeApp::emit_to(std::string_view label, std::string_view event,
                        std::string_view payload_json) {
  // Only recorded: native listeners registered through listen() are not queued for targeted
  // events.
  std::lock_guard lock(mu_);
  events_.push_back({std::string(label), std::string(event), std::string(payload_json)});
  return {};
}

ListenerId FakeApp::listen(std::string event, EventHandler handler) {
  std::lock_guard lock(mu_);
  ListenerId id = next_listener_++;
  listeners_[id] = {std::move(event), std::move(handler)};
  return id;
}

void FakeApp::unlisten(ListenerId id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

Status FakeApp::run_on_main_thread(std::function<void()> work) {
  std::lock_guard lock(mu_);
  if (main_thread_dispatch_fails) return Err("main thread unavailable");
  queue_.push_back(std::move(work));
  return {};
}

void FakeApp::exit(int status) {
  std::lock_guard lock(mu_);
  // The first status is kept: exit(3) followed by exit(0) leaves 3.
  if (!exit_status) exit_status = status;
}

Status FakeApp::restart() {
  std::lock_guard lock(mu_);
  ++restarts;
  return {};
}

size_t FakeApp::drain() {
  size_t n = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return n;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run without the lock, because work may call emit(), listen() or run_on_main_thread(), which
    // take it. Anything it queues is run by this same drain: one item that emits to one listener
    // makes the result 2.
    work();
    ++n;
  }
}

std::vector<EmittedEvent> FakeApp::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

}  // namespace tavrin::platform::fake
