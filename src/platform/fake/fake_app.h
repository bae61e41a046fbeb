// Scripted application for unit tests: windows that record what was done to
// them, emitted events kept in order, work for the main thread run on demand,
// and failures injectable per operation.
#pragma once

#include <deque>
#include <mutex>
#include <set>

#include "platform/app.h"

namespace tavrin::platform::fake {

class FakeWindow final : public Window {
 public:
  explicit FakeWindow(WindowOptions options);
  const std::string& label() const override { return options_.label; }
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Status set_position(Point logical) override;
  Result<bool> is_visible() override;
  Status set_decorations(bool on) override;
  Status set_always_on_top(bool on) override;
  Status set_skip_taskbar(bool on) override;
  Status set_focusable(bool on) override;
  Status set_all_workspaces(bool on) override;
  Result<void*> native_handle() override;

  WindowOptions options_;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  std::vector<std::string> calls;  // "show", "hide", "set_position 490,16", ...
  std::set<std::string> failing;   // operation names that answer an error
  bool native_handle_available = true;
  int native_tag = 0;  // the handle is &native_tag

 private:
  Status op(const std::string& name);
};

struct EmittedEvent {
  std::string target;  // "" for every window
  std::string event;
  std::string payload;
};

class FakeApp final : public App {
 public:
  explicit FakeApp(FrameworkConfig config = {});

  const FrameworkConfig& config() const override { return config_; }
  Window* window(std::string_view label) override;
  std::vector<Window*> windows() override;
  Result<Window*> create_window(const WindowOptions& options) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  void watch_monitors(std::function<void()> changed) override;
  std::optional<std::filesystem::path> app_data_dir() const override { return data_dir; }
  Status emit(std::string_view event, std::string_view payload_json) override;
  Status emit_to(std::string_view label, std::string_view event,
                 std::string_view payload_json) override;
  ListenerId listen(std::string event, EventHandler handler) override;
  void unlisten(ListenerId id) override;
  Status run_on_main_thread(std::function<void()> work) override;
  void exit(int status) override;
  Status restart() override;

  FakeWindow* fake_window(std::string_view label);
  // Tells the monitor watchers that `monitor` changed, as the desktop does.
  void monitors_changed();
  // Runs queued main-thread work and delivers events to native listeners.
  // Returns the number of items run.
  size_t drain();
  std::vector<EmittedEvent> events() const;

  FrameworkConfig config_;
  std::optional<std::filesystem::path> data_dir;
  std::optional<Monitor> monitor = Monitor{0, 0, 1440, 900, 1.0};
  std::optional<std::string> monitor_error;
  std::optional<std::string> create_window_error;
  bool native_handles_available = true;  // copied into each window made later
  bool main_thread_dispatch_fails = false;
  std::optional<int> exit_status;
  int restarts = 0;

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<FakeWindow>> windows_;
  std::vector<std::function<void()>> monitor_watchers_;
  std::vector<EmittedEvent> events_;
  std::deque<std::function<void()>> queue_;
  std::map<ListenerId, std::pair<std::string, EventHandler>> listeners_;
  ListenerId next_listener_ = 1;
};

}  // namespace tavrin::platform::fake
