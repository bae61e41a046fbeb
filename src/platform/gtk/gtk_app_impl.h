// The application object of the GTK backend (see gtk_app.h for the start).
// Internal to platform/gtk.
//
// Threads: the App methods marked "any thread" in platform/app.h may be
// called from any thread; everything else here is main-thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/app.h"
#include "platform/glib/owners.h"
#include "platform/gtk/byte_carrier.h"
#include "platform/gtk/gtk_window.h"
#include "platform/gtk/monitor_watch.h"

namespace tavrin::platform::gtk {

// Version of this framework layer, answered by app.framework_version.
inline constexpr char kFrameworkVersion[] = "1.0.0";

struct PageCall;

class GtkApp final : public App, public WindowHost {
 public:
  // A restart starts `executable` (a path resolved at start-up) with `argv`.
  GtkApp(AppPlan plan, std::vector<std::string> argv, std::string executable);
  ~GtkApp() override;
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

  // ---- App ----
  const FrameworkConfig& config() const override { return plan_.config; }
  Window* window(std::string_view label) override;
  std::vector<Window*> windows() override;
  Result<Window*> create_window(const WindowOptions& options) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  void watch_monitors(std::function<void()> changed) override;
  std::optional<std::filesystem::path> app_data_dir() const override;
  Status emit(std::string_view event, std::string_view payload_json) override;
  Status emit_to(std::string_view label, std::string_view event,
                 std::string_view payload_json) override;
  ListenerId listen(std::string event, EventHandler handler) override;
  void unlisten(ListenerId id) override;
  Status run_on_main_thread(std::function<void()> work) override;
  void exit(int status) override;
  Status restart() override;

  // ---- backend ----
  // Runs the services' on_build; an exit status they return.
  std::optional<int> build_services();
  // The shared web context, the asset scheme and the page scripts.
  Status prepare();
  // Windows, set-up, main loop; the exit status.
  Result<int> run(RunEventHandler on_event);

  // The interface language the pages tell (app.set_dialog_language): the
  // buttons of the script dialogs. "ru" or "en".
  Status set_dialog_language(std::string_view lang);

  GtkWindowImpl* find_window(std::string_view label);
  const std::vector<std::unique_ptr<GtkWindowImpl>>& window_list() const { return windows_; }
  Service* service(std::string_view name);
  // App-level listener bookkeeping of the pages (app.register_listener).
  void register_page_listener(std::string event);
  void remove_page_listener(std::string_view event);

  // Queues an event for delivery on the main thread: to the windows whose
  // pages listen (only `target` when given) and, without a target, to the
  // native listeners. `payload` must be normalised JSON text.
  Status post_event(std::optional<std::string> target, std::string event, std::string payload);

  // One call from a page: a framework operation ("fw:group.op") or a
  // command; the JSON text of the answer or the rejection text. A command
  // sees `binary` (null for a call that does not use the binary path) and
  // `answer_later` (empty: the call is answered by what it returns).
  Result<std::string> call(GtkWindowImpl& caller, std::string_view name, std::string_view args_json,
                           BinaryPath* binary = nullptr,
                           std::function<DeferredReply()> answer_later = {});

 private:
  struct Job;
  static gboolean run_job(gpointer job);
  Status post(std::function<void()> work);
  void deliver(const std::optional<std::string>& target, const std::string& event,
               const std::string& payload);
  bool any_window_visible() const;
  void exec_again();
  // The application menu's Quit and the termination signals: an exit
  // request that the run-event handler may prevent; otherwise status 0.
  void request_quit(const char* how);
  static gboolean on_signal(gpointer watch);  // a SignalWatch

  // ---- WindowHost ----
  // Hands a framework operation to a service that answers later; false when
  // none takes it.
  bool defer_to_service(GtkWindowImpl& caller, std::string_view name, std::string_view args_json,
                        JSCContext* context, WebKitScriptMessageReply* reply);
  // A reply to `reply` that may be called once from any thread; it holds
  // the reply and its context until the answer is sent on the main thread.
  DeferredReply deferred_reply(JSCContext* context, WebKitScriptMessageReply* reply);
  void on_message(GtkWindowImpl& window, JSCValue* message,
                  WebKitScriptMessageReply* reply) override;
  bool on_user_message(GtkWindowImpl& window, WebKitUserMessage* message) override;
  // Moves the transfers of `call` that have arrived into its byte
  // arguments; true when none is missing any more.
  bool claim_transfers(std::string_view window, PageCall& call);
  // Runs a call whose bytes are all there and answers it.
  void answer(GtkWindowImpl& window, PageCall call, JSCContext* context,
              WebKitScriptMessageReply* reply);
  struct Parked;
  void park(std::string_view window, PageCall call, JSCContext* context,
            WebKitScriptMessageReply* reply);
  static void release(Parked& parked);
  // Answers a call whose byte answer `make` makes on a thread of its own.
  struct Later;
  void answer_later(GtkWindowImpl& window, std::function<Result<std::vector<uint8_t>>()> make,
                    bool carrier, JSCContext* context, WebKitScriptMessageReply* reply);
  static gboolean on_parked_timeout(gpointer parked);
  bool on_close_request(GtkWindowImpl& window) override;
  void on_destroyed(GtkWindowImpl& window) override;
  void on_external_link(GtkWindowImpl& window, const std::string& uri) override;
  void on_quit_shortcut(GtkWindowImpl& window) override;
  void on_page_ended(GtkWindowImpl& window) override;
  void on_page_reloaded(GtkWindowImpl& window) override;
  std::string_view dialog_language() const override { return dialog_language_; }

#ifdef TAVRIN_TEST_AUTOMATION
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);
#endif

  AppPlan plan_;
  std::vector<std::string> argv_;
  std::string executable_;
  GMainLoop* loop_ = nullptr;
  RunEventHandler on_event_;
  GObjectPtr<WebKitWebContext> context_;
  std::vector<WebKitUserScript*> scripts_;
  std::vector<std::unique_ptr<GtkWindowImpl>> windows_;
  std::vector<std::unique_ptr<GtkWindowImpl>> closed_;  // released on the next loop pass
  std::multiset<std::string, std::less<>> page_listeners_;
  ByteCarrier carrier_;
  std::string dialog_language_ = "ru";  // the markup's own until a page tells
  std::vector<std::function<void()>> monitor_watchers_;
  std::unique_ptr<MonitorWatch> monitor_watch_;  // made at the first watcher
  std::list<std::unique_ptr<Parked>> parked_;    // calls waiting for their bytes
  std::map<uint64_t, std::thread> workers_;      // making answers, by id
  uint64_t next_later_ = 0;
  // The page extension: not written, written (pages should have it), or
  // written but a page showed it missing (said once on stderr).
  enum class Extension { kNone, kWritten, kMissing } extension_ = Extension::kNone;

  mutable std::mutex mu_;  // guards everything below
  std::set<GSource*> pending_;
  bool closing_ = false;
  std::set<std::string, std::less<>> labels_;
  std::map<ListenerId, std::pair<std::string, EventHandler>> listeners_;
  ListenerId next_listener_ = 1;
  std::optional<int> exit_status_;
  bool restart_requested_ = false;
};

}  // namespace tavrin::platform::gtk
