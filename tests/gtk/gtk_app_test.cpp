// The GTK backend driven for real: pages served from memory, commands and
// events over the bridge, windows, close requests and the main-thread queue.
// Every run is bounded by a GLib timeout that fails the test.
#include "platform/gtk/gtk_app.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>
// After the test framework and the toolkit: Xlib's macros (None, Status)
// hide their names.
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#undef Status

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "bridge/names.h"
#include "platform/gtk/asset_scheme.h"
#include "platform/gtk/opener_service.h"

namespace tavrin::platform::gtk {
namespace {

using nlohmann::json;

// Three waits use this limit: the watchdog of run_bounded, the wait for the restart probe's
// process and the wait for a program opened through the desktop. The first runs on the main loop,
// the other two compare a steady clock in a plain loop.
constexpr guint kTimeoutSeconds = 40;

// Keys are matched exactly as given and carry a leading slash: make_plan stores "/index.html"
// while the window options name the page "index.html". A key that is not in the map gives nullopt,
// which the tests with `/missing.js` and `missing.html` count on.
class MemoryAssets final : public AssetSource {
 public:
  explicit MemoryAssets(std::map<std::string, std::string, std::less<>> files)
      : files_(std::move(files)) {}
  std::optional<std::vector<uint8_t>> get(std::string_view key) const override {
    auto it = files_.find(key);
    if (it == files_.end()) return std::nullopt;
    // The caller gets a copy, so nothing it does to the bytes reaches the next request for the
    // same key.
    return std::vector<uint8_t>(it->second.begin(), it->second.end());
  }

 private:
  // std::less<> makes the comparison transparent: find takes the string_view of get directly,
  // without building a std::string for each lookup.
  std::map<std::string, std::string, std::less<>> files_;
};

// A page whose module script (so it loads only with a JavaScript type) runs
// `body` with `ipc` bound to the bridge.
std::string module_page(const std::string& body) {
  // `settle` turns a promise into a plain value that can be put in a report: {ok: v} when it
  // resolves, {err: e, type: ...} when it rejects, so a refused call does not stop the script. The
  // body is pasted at the top level of a module, which is why the tests may use `await` there
  // directly.
  return "const ipc = window.__TAVRIN_IPC__;\n"
         "const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e, type: typeof e "
         "}));\n" +
         body;
}

constexpr char kIndexHtml[] =
    "<!doctype html><meta charset=\"utf-8\"><body><script type=\"module\" "
    "src=\"/app.js\"></script></body>";

// The plan the tests start from: one window `main` showing index.html, whose script is `app_js`.
// `operations` are the framework operations granted to that window; with the default empty list it
// is granted none. `files` are further assets served beside the two standard ones.
AppPlan make_plan(std::string app_js, std::vector<std::string> operations = {},
                  std::map<std::string, std::string, std::less<>> files = {}) {
  AppPlan plan;
  plan.config.product_name = "TAVRIN";
  plan.config.version = "2.0.0-75";
  plan.config.identifier = "app.tavrin.test";
  WindowOptions main;
  main.label = "main";
  main.page = "index.html";
  // The dialog test expects this title on each dialog it sees, not only on the window.
  main.title = "ТАВРИН";
  // The page reads these two numbers back through window.inner_size, so a change here must be made
  // in the expected report as well.
  main.width = 640;
  main.height = 560;
  plan.config.windows.push_back(main);
  // The grant names the label `main` alone. A window that a test creates later under another label
  // is not covered by it.
  plan.config.capabilities.push_back({{"main"}, std::move(operations)});
  // emplace keeps an entry that is already there, so a test that passes its own "/index.html" or
  // "/app.js" in `files` would keep that one.
  files.emplace("/index.html", kIndexHtml);
  files.emplace("/app.js", module_page(app_js));
  plan.config.assets = std::make_shared<MemoryAssets>(std::move(files));
  return plan;
}

// ADD_FAILURE marks the test as failed without leaving the function, so the exit below still ends
// the run. The source stays attached on purpose: run_bounded removes it by its id afterwards, and
// GLib complains about removing a source that is already gone.
gboolean on_timeout(gpointer app) {
  ADD_FAILURE() << "the run did not finish within " << kTimeoutSeconds << " s";
  static_cast<App*>(app)->exit(99);
  return G_SOURCE_CONTINUE;
}

// Builds and runs the application; fails the test after kTimeoutSeconds.
Result<int> run_bounded(AppPlan plan, RunEventHandler on_event = {}) {
  // The test's own setup is taken out before plan.setup is replaced by the wrapper, which calls it
  // after arming the timer. The wrapper refers to locals of this function; that holds because the
  // run ends before the function returns.
  auto user_setup = std::move(plan.setup);
  guint watchdog = 0;
  plan.setup = [&](App& app) -> Status {
    // The timer is armed here because setup is the first place in this function that has the App
    // to hand to on_timeout. It fires from the main loop, so it cannot interrupt code that blocks
    // the main thread.
    watchdog = g_timeout_add_seconds(kTimeoutSeconds, on_timeout, &app);
    return user_setup ? user_setup(app) : Status{};
  };
  auto built = build(std::move(plan));
  // The prefix tells a failed build from a failed run. An error returned by setup comes out of run
  // and has no prefix, which SetupErrorsAndBuildStatusesEndTheStart checks.
  if (!built) return Err("build: " + built.error());
  // A build can succeed without a runner: a service ended the start with a status of its own. For
  // a caller that expected a run this is an error.
  if (!built->runner) return Err("build ended with " + std::to_string(built->exit_status));
  auto status = built->runner->run(std::move(on_event));
  // The id is still 0 if setup was not reached. Otherwise the source has to go now: the default
  // main context outlives this run, and a later test in the same process would have the old timer
  // call exit on an App that is gone.
  if (watchdog != 0) g_source_remove(watchdog);
  return status;
}

// Gives nullptr when the window has no native handle. The web view is the direct child of the GTK
// window, and the pointer is borrowed: gtk_bin_get_child adds no reference, so callers must not
// unref it.
WebKitWebView* web_view_of(Window* w) {
  auto handle = w->native_handle();
  if (!handle) return nullptr;
  return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(*handle)));
}

// Gives each test a home and XDG folders of its own below a fresh temporary folder. They are
// passed through the environment of the process, so they must be set before the application is
// built, and tests of this fixture cannot run side by side in one process.
class GtkAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* marker = std::getenv("TAVRIN_RESTART_MARKER")) {
      // The restart probe lives in the folder of the test that started it.
      root_ = std::filesystem::path(marker).parent_path();
    } else {
      // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
      // pointer to the literal.
      char tmpl[] = "/tmp/tavrin-gtk-test-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      root_ = tmpl;
    }
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // The runtime folder is left as it is here. The tests of the page extension point it at a
    // private folder or unset it, and TearDown needs the old value to undo that.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) runtime_ = runtime;
  }
  // The web view's helper processes may still write their caches while the
  // directory goes; a second pass takes what they left.
  void TearDown() override {
    // A variable that was unset before the test is unset again, not set to an empty string. HOME
    // and the folders set in SetUp need no such care, as the next SetUp sets them anew.
    if (runtime_)
      setenv("XDG_RUNTIME_DIR", runtime_->c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    // The overloads with an error code do not throw, so a file that vanishes during the removal
    // cannot fail the test. The loop ends after the first pass if the folder is gone by then.
    for (int pass = 0; pass < 2 && std::filesystem::exists(root_, ec); ++pass)
      std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path root_;
  std::optional<std::string> runtime_;  // the environment's, put back after the test
};

// A command call kept as strings of its own, so that the test can check it after the run has
// ended.
struct Call {
  std::string name, args, window;
};

// The page awaits its calls one after another, so the order of `calls` and `opened` is fixed, and
// it sends everything it collected in one last `report`. The handler keeps that report and ends
// the run; nearly all checks are then made on the stored values.
TEST_F(GtkAppTest, CommandsAndOperationsAnswerThePageOrAreRejected) {
  auto plan = make_plan(
      R"JS(
const r = {};
r.echo = await settle(ipc.invoke('echo', { text: 'Привет «мир»', n: [1, 2, 3] }));
r.failing = await settle(ipc.invoke('failing', {}));
r.unknown = await settle(ipc.invoke('nope'));
r.version = await settle(ipc.invoke('fw:app.version'));
r.framework = await settle(ipc.invoke('fw:app.framework_version'));
r.close = await settle(ipc.invoke('fw:window.close', {}));
r.fly = await settle(ipc.invoke('fw:window.fly'));
r.listed = await settle(ipc.invoke('fw:window.listed_but_missing'));
r.windows = await settle(ipc.invoke('fw:window.all_windows'));
r.size = await settle(ipc.invoke('fw:window.inner_size', { label: 'main' }));
r.ghost = await settle(ipc.invoke('fw:window.inner_size', { label: 'ghost' }));
r.monitor = await settle(ipc.invoke('fw:window.primary_monitor'));
r.ping = await settle(ipc.invoke('fw:testsvc.ping', { x: 1 }));
r.file = await settle(ipc.invoke('fw:opener.open_url', { url: 'file:///etc/passwd' }));
r.https = await settle(ipc.invoke('fw:opener.open_url', { url: 'https://example.com/?q=1' }));
r.reveal = await settle(ipc.invoke('fw:opener.reveal_item_in_dir', { path: '/tmp' }));
r.revealRelative = await settle(ipc.invoke('fw:opener.reveal_item_in_dir', { path: 'tmp' }));
r.a11y = await settle(ipc.invoke('fw:opener.open_accessibility_settings', {}));
r.a11yNone = await settle(ipc.invoke('fw:opener.open_accessibility_settings', {}));
r.fetchMissing = await fetch('/missing.js').then((resp) => 'loaded ' + resp.status, () => 'failed');
r.fetchPage = await fetch('/index.html').then((resp) => resp.headers.get('Content-Type'));
await ipc.invoke('report', r);
)JS",
      {"app.version", "app.framework_version", "window.all_windows", "window.inner_size",
       "window.primary_monitor", "window.listed_but_missing", "testsvc.ping", "opener.open_url",
       "opener.reveal_item_in_dir", "opener.open_accessibility_settings"});

  // Answers with what it was handed, so the page's result shows what the dispatcher passes on: for
  // `fw:testsvc.ping` the operation is "ping" without the service name, and the arguments are the
  // JSON text, not a parsed object.
  class TestService final : public Service {
   public:
    std::string_view name() const override { return "testsvc"; }
    CommandOutcome handle(App&, std::string_view op, std::string_view args,
                          std::string_view window) override {
      return Result<std::string>(json{{"op", op}, {"args", args}, {"window", window}}.dump());
    }
  };
  std::vector<std::string> opened;
  plan.services.push_back(std::make_unique<TestService>());
  DesktopLauncher launcher;
  // Accepts each address it is given. A refusal in the report, such as the one for the file:
  // address, therefore comes from the opener service, and the address is missing from `opened`.
  launcher.open_uri = [&](const std::string& uri) -> Status {
    opened.push_back(uri);
    return {};
  };
  launcher.show_item = [&](const std::string& uri) -> Status {
    opened.push_back("show " + uri);
    return Err("no file manager");  // falls back to opening the folder
  };
  // The first call finds KDE's module after GNOME's entries; the second finds none.
  int settings_calls = 0;
  // The counter runs over both calls of the page. Launches 0 to 3 fail and number 4,
  // `kcm_access.desktop`, succeeds, which ends the first call. The second call makes launches 5 to
  // 11, where the counter does not match again, so the whole list of seven is tried and fails.
  launcher.launch_app = [&](const std::string& id) -> Status {
    opened.push_back("launch " + id);
    if (settings_calls++ == 4) return {};
    return Err(id + " is not installed");
  };
  plan.services.push_back(make_opener_service_with(std::move(launcher)));

  std::vector<Call> calls;
  json report;
  std::optional<Monitor> monitor;
  plan.commands = [&](App& app, const CommandCall& call) -> CommandOutcome {
    calls.push_back(
        {std::string(call.name), std::string(call.args_json), std::string(call.window)});
    if (call.name == "echo") return Result<std::string>(std::string(call.args_json));
    if (call.name == "failing") return Result<std::string>(Err("it failed: on purpose"));
    if (call.name == "report") {
      report = json::parse(call.args_json);
      // The monitor is asked for while the application still runs and compared later with what the
      // page got from window.primary_monitor, so the test does not depend on the size of the
      // display it runs on.
      auto m = app.primary_monitor();
      if (m) monitor = *m;
      app.exit(0);
      return Result<std::string>("null");
    }
    // No value means that the command is not known here; the bridge turns it into the rejection
    // "unknown command `nope`".
    return std::nullopt;
  };

  auto status = run_bounded(std::move(plan));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0);

  // An ASSERT and not an EXPECT: the next lines index into the vector, and must not be reached
  // when it is shorter.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "echo");
  EXPECT_EQ(calls[0].args, R"({"text":"Привет «мир»","n":[1,2,3]})");  // as the page sent it
  EXPECT_EQ(calls[0].window, "main");
  EXPECT_EQ(calls[1].name, "failing");
  EXPECT_EQ(calls[1].args, "{}");

  // These build what `settle` makes of an answer. The `type` in the second one checks that a
  // rejection reaches the page as a plain string and not as an Error object.
  const auto ok = [](json v) { return json{{"ok", std::move(v)}}; };
  const auto err = [](const char* text) { return json{{"err", text}, {"type", "string"}}; };
  EXPECT_EQ(report["echo"], ok({{"text", "Привет «мир»"}, {"n", {1, 2, 3}}}));
  EXPECT_EQ(report["failing"], err("it failed: on purpose"));
  EXPECT_EQ(report["unknown"], err("unknown command `nope`"));
  EXPECT_EQ(report["version"], ok("2.0.0-75"));
  EXPECT_EQ(report["framework"], ok("1.0.0"));
  // The grant is looked at before the operation itself: `window.fly` gets the same refusal as
  // `window.close`, while the name that was granted but is served by nobody gets past that check
  // and fails as an unknown operation.
  EXPECT_EQ(report["close"], err("operation window.close is not allowed for window main"));
  EXPECT_EQ(report["fly"], err("operation window.fly is not allowed for window main"));
  EXPECT_EQ(report["listed"], err("unknown operation window.listed_but_missing"));
  // With nlohmann's initializer lists a list of pairs that begin with a string becomes an object,
  // as for the size below, and a list with one string stays an array. This is the array ["main"].
  EXPECT_EQ(report["windows"], ok({"main"}));
  EXPECT_EQ(report["size"], ok({{"width", 640}, {"height", 560}}));
  EXPECT_EQ(report["ghost"], err("window.inner_size: window `ghost` not found"));
  ASSERT_TRUE(monitor.has_value());
  EXPECT_EQ(report["monitor"]["ok"]["size"],
            json({{"width", monitor->width_px}, {"height", monitor->height_px}}));
  EXPECT_EQ(report["ping"], ok({{"op", "ping"}, {"args", R"({"x":1})"}, {"window", "main"}}));
  EXPECT_EQ(report["file"], err("opener: refusing to open file URL"));
  // Success without a value arrives as null, so the expected form is {"ok": null} and not an empty
  // object.
  EXPECT_EQ(report["https"], ok(nullptr));
  EXPECT_EQ(report["reveal"], ok(nullptr));
  EXPECT_EQ(report["revealRelative"], err("opener: the path must be absolute"));
  EXPECT_EQ(report["a11y"], ok(nullptr));
  EXPECT_EQ(report["a11yNone"], err("opener: no accessibility settings found"));
  // The order matters here: the service tries these ids one by one until a launch succeeds, and
  // the expected log below is built from the same order.
  const std::vector<std::string> settings_ids = {
      "gnome-universal-access-panel.desktop",
      "gnome-accessibility-panel.desktop",
      "org.gnome.Settings-universal-access-panel.desktop",
      "org.gnome.Settings-accessibility-panel.desktop",
      "kcm_access.desktop",
      "xfce4-accessibility-settings.desktop",
      "mate-at-properties.desktop"};
  std::vector<std::string> want = {"https://example.com/?q=1", "show file:///tmp", "file:///"};
  for (size_t i = 0; i < 5; ++i) want.push_back("launch " + settings_ids[i]);
  for (const auto& id : settings_ids) want.push_back("launch " + id);
  EXPECT_EQ(opened, want);
  // A missing asset makes the fetch reject. If it were answered with an error status, the page
  // would have reported "loaded" and that status.
  EXPECT_EQ(report["fetchMissing"], "failed");
  // The character set is added when the page is served: content_type_for gives a bare "text/html"
  // for the same file.
  EXPECT_EQ(report["fetchPage"], "text/html; charset=utf-8");
}

TEST_F(GtkAppTest, EventsReachListeningPagesAndNativeListeners) {
  // The page listens to `ping`; each ping is answered by emitting `pong`
  // with the payload it got. It has a local listener of `unlistened` too but
  // never tells the native side, so that event must not reach it.
  auto plan = make_plan(
      R"JS(
let leaked = false;
ipc.addListener('unlistened', () => { leaked = true; });
ipc.addListener('ping', (payload) => {
  ipc.invoke('fw:event.emit', { event: 'pong', payload: { got: payload, leaked } });
  if (payload === null)
    ipc.invoke('fw:event.emit_to', { target: 'main', event: 'self', payload: [1, 'two'] });
});
ipc.addListener('self', (payload) => {
  ipc.invoke('fw:event.emit', { event: 'pong', payload: { self: payload } });
});
await ipc.invoke('fw:event.listen', { event: 'ping' });
await ipc.invoke('fw:event.listen', { event: 'self' });
await ipc.invoke('ready', {});
)JS",
      {"event.listen", "event.emit", "event.emit_to"});

  std::vector<std::string> pongs;
  std::vector<std::string> checks;
  std::thread worker;
  plan.setup = [&](App& app) -> Status {
    // Three bad event names with a good payload, then a good name with two bad payloads: a cut-off
    // object, and two values where one is allowed. Each must be refused at once by the return
    // value of emit.
    const struct {
      const char* event;
      const char* payload;
    } bad[] = {{"", "{}"}, {"a b", "{}"}, {"x\"y", "{}"}, {"ok", "{"}, {"ok", "1 2"}};
    for (const auto& b : bad) {
      auto s = app.emit(b.event, b.payload);
      checks.push_back(s ? "accepted" : s.error());
    }
    // The name and the payload are fine here, so the error can only be about the missing window.
    auto to_ghost = app.emit_to("ghost", "ok", "{}");
    checks.push_back(to_ghost ? "accepted" : to_ghost.error());
    // Exactly three pongs end the run. The first ping gives one; the second, whose payload is
    // null, gives one and also makes the page emit `self`, whose listener sends the third. With
    // fewer, the run would go on until the watchdog.
    app.listen("pong", [&app, &pongs](std::string_view payload) {
      pongs.emplace_back(payload);
      if (pongs.size() == 3) app.exit(0);
    });
    return {};
  };
  plan.commands = [&](App& app, const CommandCall& call) -> CommandOutcome {
    // The page calls `ready` after both of its `listen` calls were answered, so the worker starts
    // when the native side already knows the listeners and no ping can come too early.
    if (call.name != "ready") return std::nullopt;
    // From a worker thread, as the audio ticker does.
    worker = std::thread([&app] {
      (void)app.emit("unlistened", "{}");
      (void)app.emit("ping", R"( {"n": 1, "s": "</script><script>alert(1)</script>"} )");
      (void)app.emit("ping", "");
    });
    return Result<std::string>("null");
  };

  auto status = run_bounded(std::move(plan));
  // Destroying a std::thread that is still joinable ends the process. The check is there for a run
  // that ended before the page called `ready`, when no thread was started.
  if (worker.joinable()) worker.join();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0);
  const std::string bad_name =
      "` must be non-empty and use only letters, digits, `-`, `/`, `:` and `_`";
  EXPECT_EQ(checks,
            (std::vector<std::string>{"event name `" + bad_name, "event name `a b" + bad_name,
                                      "event name `x\"y" + bad_name, "event payload is not JSON",
                                      "event payload is not JSON", "window `ghost` not found"}));
  // The payload passes through the page as a value, so the spaces around and inside the first one
  // are gone, and the empty payload comes back as null. `leaked` is false in both although
  // `unlistened` was emitted before the pings: the page's listener for it was not called.
  EXPECT_EQ(pongs, (std::vector<std::string>{
                       R"({"got":{"n":1,"s":"</script><script>alert(1)</script>"},"leaked":false})",
                       R"({"got":null,"leaked":false})", R"({"self":[1,"two"]})"}));
}

TEST_F(GtkAppTest, MainThreadWorkRunsQueuedInOrderOnTheMainThread) {
  auto plan = make_plan("");
  // The test's own thread runs the main loop, so its id is the one that queued work has to see.
  const auto main_id = std::this_thread::get_id();
  // The vector has no lock: it is filled by queued work on the main thread and read after the run.
  // `off_main` is atomic because it would be touched from another thread in the very case it is
  // there to catch.
  std::vector<int> order;
  std::atomic<int> off_main{0};
  bool ran = false;
  bool ran_inline = false;
  std::thread worker;
  plan.setup = [&](App& app) -> Status {
    // A refused post ends the start with its error instead of letting the checks below fail
    // without a reason.
    if (auto s = app.run_on_main_thread([&] { ran = true; }); !s) return s;
    ran_inline = ran;  // queued even when posted from the main thread
    worker = std::thread([&] {
      for (int i = 0; i < 50; ++i)
        (void)app.run_on_main_thread([&, i] {
          if (std::this_thread::get_id() != main_id) ++off_main;
          order.push_back(i);
        });
      // The exit is asked for after 50 posts from the same thread. All 50 must still have run, so
      // the test also fails if an exit overtakes work that was queued before it.
      app.exit(7);  // from the worker, after the queued work
    });
    return {};
  };
  auto status = run_bounded(std::move(plan));
  worker.join();
  ASSERT_TRUE(status) << status.error();
  // The status given to exit by the worker is the result of the run.
  EXPECT_EQ(*status, 7);
  EXPECT_FALSE(ran_inline);
  EXPECT_TRUE(ran);
  EXPECT_EQ(off_main.load(), 0);
  ASSERT_EQ(order.size(), 50u);
  // Each task notes its own number, so a lost, doubled or swapped task shows up as a wrong value
  // at some position.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

// Shared by the polling function and the test. Phase 0 waits for the shown window, phase 1 for the
// overlay after it was told to show, and 2 means done. The defaults are the opposite of what the
// test expects or are impossible values, so a field that was not written fails its check.
struct WindowProbe {
  App* app = nullptr;
  int phase = 0;
  bool hidden_mapped = true, hidden_visible = true, hidden_decorated = true;
  bool hidden_skip_taskbar = false, hidden_accepts_focus = true;
  double hidden_bg_alpha = 1;
  GtkAllocation shown{}, hidden_shown_later{};
  int shown_x = -1, shown_y = -1;
  std::string hidden_title;
};

// Polled: records the windows once the shown one is on screen, then shows
// the hidden one and records its size once it is mapped.
gboolean probe_windows(gpointer data) {
  auto& p = *static_cast<WindowProbe*>(data);
  // The timer keeps running after the exit was asked for, because the test removes it by its id.
  // The phase stops it from touching windows that are being closed.
  if (p.phase == 2) return G_SOURCE_CONTINUE;
  Window* overlay = p.app->window("overlay");
  if (p.phase == 0) {
    auto* shown = GTK_WIDGET(*p.app->window("shown")->native_handle());
    auto* view = GTK_WIDGET(web_view_of(p.app->window("shown")));
    // Sizes and positions are read once the view is mapped; before that the allocation need not be
    // the one the user gets.
    if (!gtk_widget_get_mapped(view)) return G_SOURCE_CONTINUE;
    gtk_widget_get_allocation(view, &p.shown);
    // The origin is in coordinates of the screen, so it can be compared with the position in the
    // window options.
    gdk_window_get_origin(gtk_widget_get_window(shown), &p.shown_x, &p.shown_y);
    auto* ow = GTK_WINDOW(*overlay->native_handle());
    // These are read in phase 0, before show is called below: they describe the overlay as it was
    // created, still hidden.
    p.hidden_mapped = gtk_widget_get_mapped(GTK_WIDGET(ow));
    // A failed query counts as visible, which makes the test fail instead of hiding the error.
    p.hidden_visible = overlay->is_visible().value_or(true);
    p.hidden_decorated = gtk_window_get_decorated(ow);
    // One flag stands for both hints: the window must stay out of the taskbar and out of the
    // pager.
    p.hidden_skip_taskbar =
        gtk_window_get_skip_taskbar_hint(ow) && gtk_window_get_skip_pager_hint(ow);
    p.hidden_accepts_focus = gtk_window_get_accept_focus(ow);
    p.hidden_title = gtk_window_get_title(ow);
    GdkRGBA bg;
    webkit_web_view_get_background_color(web_view_of(overlay), &bg);
    p.hidden_bg_alpha = bg.alpha;
    (void)overlay->show();
    // The size of the overlay is not read in this call, as showing a window takes further turns of
    // the main loop. The next ticks wait until its view is mapped.
    p.phase = 1;
    return G_SOURCE_CONTINUE;
  }
  auto* view = GTK_WIDGET(web_view_of(overlay));
  if (!gtk_widget_get_mapped(view)) return G_SOURCE_CONTINUE;
  gtk_widget_get_allocation(view, &p.hidden_shown_later);
  p.phase = 2;
  p.app->exit(0);
  return G_SOURCE_CONTINUE;
}

// Makes one window with nearly every option away from the plain case and one that is shown at a
// fixed position. probe_windows reads both from the main loop; the test compares the values after
// the run.
TEST_F(GtkAppTest, CreatedWindowsHonourTheirOptions) {
  auto plan = make_plan("");
  WindowProbe probe;
  guint timer = 0;
  std::string duplicate;
  plan.setup = [&](App& app) -> Status {
    WindowOptions hidden;
    hidden.label = "overlay";
    hidden.page = "index.html";
    hidden.title = "Скрытое";
    hidden.width = 300;
    hidden.height = 200;
    hidden.visible = false;
    hidden.focused = false;
    hidden.decorations = false;
    hidden.transparent = true;
    hidden.always_on_top = true;
    hidden.skip_taskbar = true;
    hidden.focusable = false;
    hidden.resizable = false;
    hidden.shadow = false;
    if (auto h = app.create_window(hidden); !h) return Err(h.error());

    WindowOptions shown;
    shown.label = "shown";
    shown.page = "index.html";
    shown.width = 320;
    shown.height = 240;
    shown.position = Point{40, 30};
    if (auto s = app.create_window(shown); !s) return Err(s.error());
    // The same options once more: the label is taken, so this must fail. The text is kept and
    // checked after the run; "created" would mean that two windows share a label.
    auto again = app.create_window(shown);
    duplicate = again ? "created" : again.error();

    // The probe needs the App, which is known only from here on, so it is stored before the timer
    // that uses it is started.
    probe.app = &app;
    timer = g_timeout_add(50, probe_windows, &probe);
    return {};
  };
  auto status = run_bounded(std::move(plan));
  // The timer is attached to the default main context and points at a local of this test, so it
  // must be removed before the test returns.
  if (timer != 0) g_source_remove(timer);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(duplicate, "a window with the label `shown` already exists");
  // Measured on the web view and not on the window: the options give the size of the page area.
  EXPECT_EQ(probe.shown.width, 320);
  EXPECT_EQ(probe.shown.height, 240);
  EXPECT_EQ(probe.shown_x, 40);
  EXPECT_EQ(probe.shown_y, 30);
  EXPECT_FALSE(probe.hidden_mapped);
  EXPECT_FALSE(probe.hidden_visible);
  EXPECT_FALSE(probe.hidden_decorated);
  EXPECT_TRUE(probe.hidden_skip_taskbar);
  EXPECT_FALSE(probe.hidden_accepts_focus);
  // A transparent window needs a web view without a background of its own. The comparison is exact
  // because the value is set and not computed.
  EXPECT_EQ(probe.hidden_bg_alpha, 0.0);
  EXPECT_EQ(probe.hidden_title, "Скрытое");
  EXPECT_EQ(probe.hidden_shown_later.width, 300);  // not resizable: exactly its size
  EXPECT_EQ(probe.hidden_shown_later.height, 200);
}

// What the start shows: the main window, a window whose page is missing and
// a rounded transparent window, shaped at its first size and after a resize.
// The run ends once all of it was seen.
struct FirstLook {
  App* app = nullptr;
  // As in WindowProbe, the defaults here and in Cut are the opposite of what is expected:
  // something that was not looked at cannot pass.
  bool mapped_at_setup = true;
  bool main_mapped = false, loading_when_mapped = true, visible_before_load = false;
  bool broken_mapped = false;
  GdkRGBA background{};
  bool composited = true;
  // What the shape of the window says at four points. Two corners must be cut away, while the
  // centre and the middle of the right edge must remain, so a window that is simply empty does not
  // pass either.
  struct Cut {
    bool seen = false, shaped = false, corner = true, far_corner = true, centre = false,
         right_edge = false;
  };
  Cut first, resized;
  void end_when_seen() {
    // The three events come in no fixed order. Each of their handlers calls this, and the last one
    // ends the run. The first cut need not be asked for, as the resize that leads to the second
    // one follows it.
    if (main_mapped && broken_mapped && resized.seen) app->exit(0);
  }
};

// Whether the point (x, y) of the X window is inside its bounding shape;
// `shaped`: whether the window has a shape of its own.
bool in_shape(GtkWidget* w, int x, int y, bool& shaped) {
  GdkWindow* gdk = gtk_widget_get_window(w);
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  Bool bounding = False, clip = False;
  int bx = 0, by = 0, cx = 0, cy = 0;
  unsigned bw = 0, bh = 0, cw = 0, ch = 0;
  // The extents are asked for the flag that tells whether the window has a shape of its own. For a
  // window without one the rectangles below describe the whole window, so each point would count
  // as inside and the flag is needed to tell the cases apart.
  XShapeQueryExtents(display, GDK_WINDOW_XID(gdk), &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy,
                     &cw, &ch);
  shaped = bounding != False;
  int count = 0, ordering = 0;
  // A rounded outline comes as a list of rectangles in the coordinates of the window. The point is
  // inside if one of them holds it; left and top edges belong to a rectangle, right and bottom
  // ones do not.
  XRectangle* rects =
      XShapeGetRectangles(display, GDK_WINDOW_XID(gdk), ShapeBounding, &count, &ordering);
  bool inside = false;
  for (int i = 0; i < count; ++i)
    inside = inside || (x >= rects[i].x && x < rects[i].x + rects[i].width && y >= rects[i].y &&
                        y < rects[i].y + rects[i].height);
  // The list is owned by the caller and comes from Xlib, so it goes back with XFree. It may be
  // null, in which case the loop above had nothing to visit.
  if (rects != nullptr) XFree(rects);
  return inside;
}

// A signal handler gets one data pointer but needs the record and the window. `widget` is filled
// in during setup, before the signal is connected.
struct RoundedProbe {
  FirstLook* look;
  GtkWidget* widget;
};

// Larger than the first size of 330 by 52 in both directions. A shape left over from that size
// would miss the point on the new right edge, (399, 50), and fail `right_edge`.
constexpr int kResizedWidth = 400, kResizedHeight = 100;

// For 330 by 52 the points are (0, 0), (329, 51), (165, 26) and (329, 26). With a radius of 24 the
// rounding ends at row 24 and starts again at row 28, so row 26 lies on the straight part of the
// edge.
FirstLook::Cut read_cut(GtkWidget* w, int width, int height) {
  FirstLook::Cut cut;
  cut.seen = true;
  cut.corner = in_shape(w, 0, 0, cut.shaped);
  cut.far_corner = in_shape(w, width - 1, height - 1, cut.shaped);
  cut.centre = in_shape(w, width / 2, height / 2, cut.shaped);
  cut.right_edge = in_shape(w, width - 1, height / 2, cut.shaped);
  return cut;
}

// The toolkit applies a shape with the window's next paint.
void on_rounded_painted(GdkFrameClock* clock, gpointer data) {
  auto& probe = *static_cast<RoundedProbe*>(data);
  FirstLook& look = *probe.look;
  const int width = gtk_widget_get_allocated_width(probe.widget);
  const int height = gtk_widget_get_allocated_height(probe.widget);
  // The first paint gives the cut at the first size and asks for the new one. The resize takes
  // effect later, so this call ends here and a later paint does the rest.
  if (!look.first.seen) {
    look.first = read_cut(probe.widget, width, height);
    gtk_window_resize(GTK_WINDOW(probe.widget), kResizedWidth, kResizedHeight);
    return;
  }
  // Paints at another size may still come before the resize is done. They are skipped, as reading
  // the shape then would mix the old and the new size.
  if (width != kResizedWidth || height != kResizedHeight) return;
  // The clock goes on painting, so the handler is taken off before the second reading. It is found
  // by its data pointer, as its id was not kept.
  g_signal_handlers_disconnect_by_data(clock, data);
  look.resized = read_cut(probe.widget, width, height);
  look.end_when_seen();
}

// The frame clock belongs to the window on screen, so it is fetched here and not when the window
// is created. FALSE lets the event go on to other handlers.
gboolean on_rounded_mapped(GtkWidget* w, GdkEvent*, gpointer data) {
  g_signal_connect(gtk_widget_get_frame_clock(w), "after-paint", G_CALLBACK(on_rounded_painted),
                   data);
  return FALSE;
}

void on_main_mapped(GtkWidget* w, gpointer data) {
  auto& look = *static_cast<FirstLook*>(data);
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w)));
  // Read at the moment of mapping: a progress below 1 means that the window came on screen before
  // its page was ready.
  look.loading_when_mapped = webkit_web_view_get_estimated_load_progress(view) < 1.0;
  look.main_mapped = true;
  look.end_when_seen();
}

void on_broken_mapped(GtkWidget*, gpointer data) {
  auto& look = *static_cast<FirstLook*>(data);
  look.broken_mapped = true;
  look.end_when_seen();
}

TEST_F(GtkAppTest, WindowsGoOnScreenWithTheirPageAndRoundedOnesLoseTheirCornersWithoutACompositor) {
  auto plan = make_plan("");
  // A colour with three different channels, so that swapped channels would be noticed as well.
  plan.config.windows[0].background = Rgb{0x0b, 0x0d, 0x16};
  FirstLook look;
  RoundedProbe probe{&look, nullptr};
  plan.setup = [&](App& app) -> Status {
    look.app = &app;
    Window* main = app.window("main");
    auto* main_widget = GTK_WIDGET(*main->native_handle());
    look.mapped_at_setup = gtk_widget_get_mapped(main_widget);
    // At this moment the window is not on screen yet, and still is_visible must say yes: it
    // answers whether the window is meant to be shown, not whether it is mapped.
    look.visible_before_load = main->is_visible().value_or(false);
    webkit_web_view_get_background_color(web_view_of(main), &look.background);
    look.composited = gdk_screen_is_composited(gtk_widget_get_screen(main_widget));
    // This can be connected in setup without missing the signal, because the window is not mapped
    // until its page has loaded.
    g_signal_connect(main_widget, "map", G_CALLBACK(on_main_mapped), &look);

    WindowOptions broken;
    broken.label = "broken";
    // No asset has this name, so the load fails. The window must be mapped all the same, or the
    // run does not end before the watchdog.
    broken.page = "missing.html";
    broken.width = 200;
    broken.height = 100;
    auto failing = app.create_window(broken);
    if (!failing) return Err(failing.error());
    g_signal_connect(GTK_WIDGET(*(*failing)->native_handle()), "map", G_CALLBACK(on_broken_mapped),
                     &look);

    WindowOptions rounded;
    rounded.label = "chip";
    rounded.page = "index.html";
    rounded.width = 330;
    rounded.height = 52;
    // Created hidden so that the handler below is connected before the window can be mapped; the
    // show at the end of setup starts the sequence of paint, resize and paint.
    rounded.visible = false;
    rounded.decorations = false;
    rounded.transparent = true;
    rounded.corner_radius = 24;
    auto chip = app.create_window(rounded);
    if (!chip) return Err(chip.error());
    probe.widget = GTK_WIDGET(*(*chip)->native_handle());
    g_signal_connect(probe.widget, "map-event", G_CALLBACK(on_rounded_mapped), &probe);
    return (*chip)->show();
  };
  auto status = run_bounded(std::move(plan));
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(look.mapped_at_setup);  // no empty frame before the page
  EXPECT_TRUE(look.visible_before_load);
  EXPECT_TRUE(look.main_mapped);
  EXPECT_FALSE(look.loading_when_mapped);
  EXPECT_TRUE(look.broken_mapped);  // a page that fails to load still shows its window
  // The toolkit keeps channels as fractions. Rounding is needed: 11/255 times 255 may come out
  // just below 11, and cutting it off would give 10.
  const auto byte = [](double v) { return static_cast<int>(std::lround(v * 255)); };
  EXPECT_EQ((std::vector<int>{byte(look.background.red), byte(look.background.green),
                              byte(look.background.blue), byte(look.background.alpha)}),
            (std::vector<int>{0x0b, 0x0d, 0x16, 255}));
  // A condition of the checks below rather than a result: the corners are cut by a window shape
  // where there is no compositor, so with one the rest would say nothing.
  ASSERT_FALSE(look.composited) << "the virtual display has no compositor";
  for (const auto& [what, cut] : {std::pair{"first size", look.first}, {"resized", look.resized}}) {
    EXPECT_TRUE(cut.seen) << what;
    EXPECT_TRUE(cut.shaped) << what;
    EXPECT_FALSE(cut.corner) << what;  // no black corners
    EXPECT_FALSE(cut.far_corner) << what;
    EXPECT_TRUE(cut.centre) << what;
    EXPECT_TRUE(cut.right_edge) << what;
  }
}

TEST_F(GtkAppTest, WindowsShareLocalStorageKeptUnderTheDataDirectory) {
  // The page writes to the storage first and calls `stored` afterwards. That call creates the
  // second window, so the reader cannot look before the value was written by the first one.
  auto plan = make_plan("localStorage.setItem('device', 'abc-1'); await ipc.invoke('stored');", {},
                        {{"/reader.html",
                          "<!doctype html><script>window.__TAVRIN_IPC__.invoke('read', "
                          "{ device: localStorage.getItem('device') });</script>"}});
  std::string read;
  plan.commands = [&](App& app, const CommandCall& call) -> CommandOutcome {
    if (call.name == "stored") {
      WindowOptions reader;
      reader.label = "reader";
      reader.page = "reader.html";
      reader.visible = false;
      if (auto w = app.create_window(reader); !w) return Result<std::string>(Err(w.error()));
      return Result<std::string>("null");
    }
    if (call.name == "read") {
      EXPECT_EQ(call.window, "reader");
      // The text the second window sent is kept as it came, so a missing item would show up as
      // {"device":null} in the check below.
      read = call.args_json;
      app.exit(0);
      return Result<std::string>("null");
    }
    return std::nullopt;
  };
  auto status = run_bounded(std::move(plan));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(read, R"({"device":"abc-1"})");
  // The folder consists of XDG_DATA_HOME as SetUp set it, the identifier from make_plan and
  // "webview".
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "data" / "app.tavrin.test" / "webview"));
}

TEST_F(GtkAppTest, CloseRequestsCanBePreventedAndTheLastCloseEndsTheRun) {
  auto plan = make_plan("");
  std::vector<std::string> seen;
  // The timer's callback is a plain function pointer without captures, so what it needs is passed
  // in this struct. `id` is set back to 0 when the timer fires, which tells the end of the test
  // that nothing is left to remove.
  struct Later {
    guint id = 0;
    GtkWindow* window = nullptr;
  } second_close;
  plan.setup = [&](App& app) -> Status {
    second_close.window = GTK_WINDOW(*app.window("main")->native_handle());
    gtk_window_close(second_close.window);  // prevented below
    // The second request comes 300 ms later from the main loop, to give the first one time to be
    // handled and prevented. It meets the same window, which must have survived.
    second_close.id = g_timeout_add(
        300,
        [](gpointer p) -> gboolean {
          auto* later = static_cast<Later*>(p);
          later->id = 0;
          gtk_window_close(later->window);
          return G_SOURCE_REMOVE;
        },
        &second_close);
    return {};
  };
  int closes = 0;
  // The handler notes for each event whether the window can still be found. At a close request it
  // must be there, since the close may yet be prevented; at the exit request after the last close
  // it must be gone.
  auto status = run_bounded(std::move(plan), [&](App& app, RunEvent& event) {
    if (event.kind() == RunEvent::Kind::kCloseRequested) {
      seen.push_back("close " + event.window() + (app.window(event.window()) ? " open" : " gone"));
      // The first request alone is prevented. The second goes through, closes the last window and
      // so leads to the exit request.
      if (++closes == 1) event.prevent_close();
    } else if (event.kind() == RunEvent::Kind::kExitRequested) {
      seen.push_back(std::string("exit ") + (app.window("main") ? "main open" : "no window"));
    }
  });
  if (second_close.id != 0) g_source_remove(second_close.id);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"close main open", "close main open", "exit no window"}));
}

// The application menu's Quit (Ctrl+Q in the main window) and each
// termination signal ask the run-event handler for the exit: the first ask
// is prevented and the run goes on, the second ends it with status 0.
TEST_F(GtkAppTest, QuitShortcutAndTerminationSignalsAskToExitAndEndTheRunWithZero) {
  // One way to ask for the exit. `name` is the wording the log line must have, and `main` is set
  // anew in each run, because each run has its own window.
  struct Trigger {
    const char* name;
    int signal;  // 0: Ctrl+Q
    GtkWidget* main = nullptr;
  };
  Trigger triggers[] = {
      {"via Ctrl+Q", 0}, {"by SIGTERM", SIGTERM}, {"by SIGINT", SIGINT}, {"by SIGHUP", SIGHUP}};
  // From the main loop, once the main window is on screen.
  const GSourceFunc fire = [](gpointer p) -> gboolean {
    // The function captures nothing and can be a GSourceFunc; its trigger comes through the
    // pointer. Each scheduling asks once: a signal at once, the key press as soon as the window is
    // on screen, polled every 50 ms until then.
    auto* t = static_cast<Trigger*>(p);
    if (t->signal != 0) {
      raise(t->signal);
      return G_SOURCE_REMOVE;
    }
    if (!gtk_widget_get_mapped(t->main)) return G_SOURCE_CONTINUE;
    // The press as the display would report it, through GDK's own queue.
    GdkDisplay* display = gtk_widget_get_display(t->main);
    GdkKeymapKey* keys = nullptr;
    gint n_keys = 0;
    // The key code for q depends on the keyboard layout, so it is looked up instead of being
    // written down. The array belongs to this function and is freed once the first entry was used.
    if (!gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_q, &keys,
                                           &n_keys)) {
      ADD_FAILURE() << "no key gives q";
      return G_SOURCE_REMOVE;
    }
    GdkEvent* press = gdk_event_new(GDK_KEY_PRESS);
    // gdk_event_free drops a reference to the window, so the event must hold one of its own;
    // without it the window would lose a reference that belongs to somebody else.
    press->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(t->main)));
    press->key.time = GDK_CURRENT_TIME;
    press->key.state = GDK_CONTROL_MASK;
    press->key.keyval = GDK_KEY_q;
    press->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    press->key.group = static_cast<guint8>(keys[0].group);
    g_free(keys);
    // GDK expects an input event to name the device it comes from, and a newly made event has
    // none, so the seat's keyboard is entered.
    gdk_event_set_device(press, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    // gdk_event_put queues a copy, so the event made here can be freed right after it.
    gdk_event_put(press);
    gdk_event_free(press);
    return G_SOURCE_REMOVE;
  };
  // Four complete runs in one process. Each has to install its handlers again and leave nothing
  // behind that would disturb the next one.
  for (auto& trigger : triggers) {
    SCOPED_TRACE(trigger.name);
    auto plan = make_plan("");
    plan.setup = [&](App& app) -> Status {
      trigger.main = GTK_WIDGET(*app.window("main")->native_handle());
      g_timeout_add(50, fire, &trigger);
      return {};
    };
    int asked = 0;
    // The capture spans both asks of this run, as the lines are counted at the end. It is closed
    // before the first ASSERT, which may leave the test.
    testing::internal::CaptureStderr();
    auto status = run_bounded(std::move(plan), [&](App&, RunEvent& event) {
      // prevent_close serves the exit request too. The first ask is prevented and the same trigger
      // is scheduled again; the second is counted and left alone, so the run ends with status 0.
      if (event.kind() != RunEvent::Kind::kExitRequested) return;
      if (++asked > 1) return;
      event.prevent_close();
      g_timeout_add(50, fire, &trigger);
    });
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(asked, 2);
    const std::string line = std::string("[lifecycle] quit requested ") + trigger.name + "\n";
    size_t lines = 0;
    // Counts how often the line occurs by searching on from one place after the last match. Two
    // are expected, since the prevented ask is logged like the one that ended the run.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 2u) << log;
  }
}

TEST_F(GtkAppTest, SetupErrorsAndBuildStatusesEndTheStart) {
  {
    auto plan = make_plan("");
    plan.setup = [](App&) -> Status { return Err("step 3: no hotkey"); };
    // The error must come back word for word, without the "build: " that run_bounded puts before
    // errors of the build.
    auto status = run_bounded(std::move(plan));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "step 3: no hotkey");
  }
  {
    // Logs when it was asked and whether windows existed by then, then answers with its status.
    // nullopt lets the start go on, while a number ends it.
    class Stopper final : public Service {
     public:
      Stopper(std::vector<std::string>& log, std::string name, std::optional<int> status)
          : log_(log), name_(std::move(name)), status_(status) {}
      std::string_view name() const override { return name_; }
      std::optional<int> on_build(App& app) override {
        log_.push_back(name_ + (app.windows().empty() ? " before windows" : " after windows"));
        return status_;
      }

     private:
      // The log is referred to, not copied, so it has to outlive the service. It is declared
      // before the plan that owns the services.
      std::vector<std::string>& log_;
      std::string name_;
      std::optional<int> status_;
    };
    std::vector<std::string> log;
    auto plan = make_plan("");
    plan.services.push_back(std::make_unique<Stopper>(log, "first", std::nullopt));
    plan.services.push_back(std::make_unique<Stopper>(log, "guard", 3));
    plan.services.push_back(std::make_unique<Stopper>(log, "never", std::nullopt));
    // build is called directly: run_bounded would turn a start that ended early into an error, and
    // the test wants to see the status and the missing runner.
    auto built = build(std::move(plan));
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->runner, nullptr);
    EXPECT_EQ(built->exit_status, 3);
    // The services are asked in the order they were added, before a window exists. The third one
    // is missing from the log because the second ended the start.
    EXPECT_EQ(log, (std::vector<std::string>{"first before windows", "guard before windows"}));
  }
}

TEST_F(GtkAppTest, NavigationStaysOnTheOwnOriginAndLinksGoToTheOpener) {
  // A scripted navigation away is blocked silently; a link click is handed
  // to the opener; the page is still ours afterwards.
  auto plan = make_plan(R"JS(
location.href = 'https://elsewhere.example/scripted';
const a = document.createElement('a');
a.href = 'https://example.com/pay?x=1';
document.body.append(a);
a.click();
setTimeout(() => ipc.invoke('where', { href: location.href }), 300);
)JS");
  std::vector<std::string> opened;
  std::string where;
  // The first member of the launcher opens addresses; the other two stay empty, as a link needs
  // neither. The page was granted no operation: the click is handed over by the native side and
  // not by a call of the page.
  plan.services.push_back(make_opener_service_with({[&](const std::string& uri) -> Status {
                                                      opened.push_back(uri);
                                                      return {};
                                                    },
                                                    nullptr, nullptr}));
  plan.commands = [&](App& app, const CommandCall& call) -> CommandOutcome {
    if (call.name != "where") return std::nullopt;
    where = json::parse(call.args_json)["href"];
    app.exit(0);
    return Result<std::string>("null");
  };
  auto status = run_bounded(std::move(plan));
  ASSERT_TRUE(status) << status.error();
  // Exactly one entry: the link arrived with its query unchanged, and the scripted navigation was
  // not passed on to the opener.
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/pay?x=1"});
  // The page asks 300 ms after both attempts, so it would have been left by then if one of them
  // had gone through.
  EXPECT_EQ(where, "tavrin-app://localhost/index.html");
}

// State of probe_foreign between its ticks. `loading` makes sure that the foreign page is loaded
// once, and `title` takes the first title that is not empty.
struct ForeignProbe {
  App* app = nullptr;
  guint timer = 0;
  bool loading = false;
  std::string title;
};

// Polled once the own page has loaded: loads a page of another origin into
// the main view (its navigation guard blocked) and waits for its title.
gboolean probe_foreign(gpointer data) {
  auto& p = *static_cast<ForeignProbe*>(data);
  WebKitWebView* view = web_view_of(p.app->window("main"));
  if (!p.loading) {
    p.loading = true;
    const guint policy = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    // Blocks each handler of the signal in turn. The search skips blocked handlers, so each turn
    // finds the next one, and the loop ends when the search returns 0.
    while (gulong id = g_signal_handler_find(
               view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED), policy, 0,
               nullptr, nullptr, nullptr))
      g_signal_handler_block(view, id);
    // The address passed last becomes the origin of the page, while its text comes from here: the
    // page counts as foreign although nothing is fetched.
    webkit_web_view_load_html(
        view,
        "<script>window.__TAVRIN_IPC__.invoke('secret', {}).then(() => document.title = "
        "'answered', (e) => document.title = e);</script>",
        "https://elsewhere.example/");
    return G_SOURCE_CONTINUE;
  }
  const char* t = webkit_web_view_get_title(view);
  // The page of the application has no title, so a title can only come from the foreign page. It
  // is either the word for an answered call or the text of the rejection.
  if (p.title.empty() && t != nullptr && *t != '\0') {
    p.title = t;
    p.app->exit(0);
  }
  return G_SOURCE_CONTINUE;
}

TEST_F(GtkAppTest, PagesOfOtherOriginsAreNotAnswered) {
  // With the navigation guard out of the way, a foreign page still gets no
  // command through: it shows the rejection in its title.
  auto plan = make_plan("await ipc.invoke('loaded');");
  bool command_ran = false;
  ForeignProbe probe;
  plan.commands = [&](App& app, const CommandCall& call) -> CommandOutcome {
    // The own page reports that it is up, and that starts the polling. The check of the timer
    // keeps a second report from starting another one.
    if (call.name == "loaded") {
      probe.app = &app;
      if (probe.timer == 0) probe.timer = g_timeout_add(50, probe_foreign, &probe);
    } else {
      // A command with another name can only be the foreign page's call. It would be answered like
      // any other, so a gap would show twice: in this flag and in the title "answered".
      command_ran = true;
    }
    return Result<std::string>("null");
  };
  auto status = run_bounded(std::move(plan));
  if (probe.timer != 0) g_source_remove(probe.timer);
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(command_ran);
  EXPECT_EQ(probe.title, "bridge: calls are accepted only from the application's own pages");
}

// This process's file-creation mask as /proc/self/status shows it ("0022"),
// read without changing it.
std::string file_mask_now() {
  // The label takes six characters, so the search for the value starts behind it and skips the
  // tab: "Umask:\t0022" gives "0022". The mask is compared as this text by the tests.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Umask:")) return line.substr(line.find_first_not_of(" \t", 6));
  return "unknown";
}

// The probe run of the restart test (in a process of its own, a copy of the
// test executable): the first start replaces its file by a rename, as an
// update does, and asks for a restart; the image that follows records its
// arguments, its file mask and the file it runs.
[[noreturn]] void restart_probe(const std::string& marker) {
  // The marker tells the two starts apart. It does not exist for the first, which creates it at
  // once; the image started by the restart finds it and takes the lower half of the function.
  if (!std::filesystem::exists(marker)) {
    std::ofstream(marker) << "started";
    auto plan = make_plan("");
    plan.setup = [](App& app) -> Status {
      // The path is read before the file is replaced. Afterwards the link would name the old,
      // deleted file and no longer the plain path.
      const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
      // A running executable cannot be opened for writing, so the new file is written beside it
      // and renamed over it. The running process keeps the old file, while the path leads to the
      // new one.
      std::filesystem::copy_file(self, self.string() + ".new");
      std::filesystem::rename(self.string() + ".new", self);
      return app.restart();
    };
    auto status = run_bounded(std::move(plan));
    // Reached only if the restart did not replace this process. The text takes the place of the
    // expected one, so the comparison in the parent shows the reason.
    std::ofstream(marker) << "not restarted: " << (status ? "ran" : status.error());
    _exit(1);
  }
  // The kernel gives the arguments with a zero byte after each one, hence the binary mode here and
  // the replacement below.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::stringstream args;
  args << cmdline.rdbuf();
  std::string text = args.str();
  std::replace(text.begin(), text.end(), '\0', ' ');
  // The text after the first space is what follows the program's own path. Without arguments the
  // text is the path and one space, so nothing is left and the line reads "restarted: umask ...";
  // an argument passed on would stand between the two words.
  std::ofstream(marker) << "restarted: " << text.substr(text.find(' ') + 1) << "umask "
                        << file_mask_now() << " running "
                        << std::filesystem::read_symlink("/proc/self/exe").string();
  // Leaves at once, without TearDown: that would remove the folder with the marker, which the
  // parent has yet to read.
  _exit(0);
}

TEST_F(GtkAppTest, RestartStartsTheFileAtTheExecutablesPathWithoutTheArguments) {
  // The copy started below runs this same test; the variable in its environment sends it into the
  // probe, which does not return.
  if (const char* marker = std::getenv("TAVRIN_RESTART_MARKER")) restart_probe(marker);
  const std::string marker = (root_ / "restart-marker").string();
  const std::string env_marker = "TAVRIN_RESTART_MARKER=" + marker;
  const std::string copy = (root_ / "tavrin_gtk_tests").string();
  // The test runs a copy because the probe replaces its own file. The file of the real test
  // program is not touched.
  std::filesystem::copy_file("/proc/self/exe", copy);
  // The filter goes in the environment: the restart passes no argument on
  // (a sign-in link would sign in again).
  std::vector<std::string> args = {copy, "--probe=ä b", "tavrin://auth?token=T&email=a@b.c"};
  // Limits the copy to this test. Without it the probe would run the whole test program with the
  // marker set.
  const std::string env_filter = "GTEST_FILTER=*RestartStarts*";
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn takes pointers, so the strings made above must live until it returns. The list is
  // the present environment with two entries added, and like argv it ends with a null pointer.
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(env_marker.c_str()));
  envp.push_back(const_cast<char*>(env_filter.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns an error number and does not set errno; 0 means that the process was
  // started.
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);
  // With WNOHANG the call returns 0 while the child still runs. The restart keeps the process id,
  // so this waits for the second image as well, and the exit status checked below is the one of
  // that image.
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // After the kill a blocking wait collects the child, so that no dead process stays behind
      // when FAIL leaves the test.
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      FAIL() << "the restart probe did not finish";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  std::ifstream in(marker);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The new image is the file now at the executable's path (not the replaced
  // one), started without the first one's arguments and with the mask the
  // first one was started with, not with the private one it ran under.
  EXPECT_EQ(text, "restarted: umask " + file_mask_now() + " running " + copy);
}

TEST_F(GtkAppTest, ProgramsOpenedForTheUserGetTheUsersFileMask) {
  // A handler for https: links that records the mask it was started with.
  const auto seen = root_ / "mask-seen";
  const auto probe = root_ / "probe.sh";
  // The script writes to a second name and renames the file when it is complete. The loop below
  // waits for the final name to appear and so cannot read a half-written mask.
  std::ofstream(probe) << "#!/bin/sh\numask > '" << seen.string() << ".tmp'\nmv '" << seen.string()
                       << ".tmp' '" << seen.string() << "'\n";
  std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
  // SetUp points XDG_DATA_HOME at this `data` folder and XDG_CONFIG_HOME at `config`. A desktop
  // entry and a default for https: found there count as the user's own.
  std::filesystem::create_directories(root_ / "data" / "applications");
  std::ofstream(root_ / "data" / "applications" / "tavrin-test-probe.desktop")
      << "[Desktop Entry]\nType=Application\nName=Probe\nExec=" << probe.string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  std::filesystem::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=tavrin-test-probe.desktop\n";

  // Read before build changes the mask of the process; this is what the opened program has to get.
  const std::string started_with = file_mask_now();
  auto built = build(make_plan(""));  // the client's start makes its own files private
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(file_mask_now(), "0077");
  ASSERT_TRUE(desktop_launcher().open_uri("https://example.invalid/page"));
  // The program runs on its own after open_uri has returned, so the test has to wait for its file.
  // If it does not come, the mask stays empty and the comparison fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);
  while (!std::filesystem::exists(seen) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(seen);
  std::string mask;
  std::getline(in, mask);
  EXPECT_EQ(mask, started_with);
  // The user's mask is for the started program. The process itself must still have its private one
  // after the launch.
  EXPECT_EQ(file_mask_now(), "0077");
}

TEST_F(GtkAppTest, AWebLinkWithoutABrowserSaysSo) {
  // No desktop entries at all: nothing handles https:, http: or mailto:.
  std::filesystem::create_directories(root_ / "no-apps");
  // SetUp made the user's own data folder new, and here the system-wide folders are replaced by an
  // empty one, so no entry of the machine running the test is found.
  setenv("XDG_DATA_DIRS", (root_ / "no-apps").c_str(), 1);
  // The second address has its scheme in capitals: it must be taken for a web link all the same
  // and get the same message.
  for (const char* url : {"https://example.invalid/pay?session=1", "HTTP://example.invalid/"}) {
    auto opened = desktop_launcher().open_uri(url);
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error(), "no web browser is set up") << url;
    // The plan page tells this refusal by its mark.
    EXPECT_EQ(opened.error(), bridge::refusal_mark("no_browser")) << url;
  }
  // A mail address without a program fails too, but must not be reported as a missing browser.
  auto mail = desktop_launcher().open_uri("mailto:someone@example.invalid");
  ASSERT_FALSE(mail);
  EXPECT_NE(mail.error(), "no web browser is set up");
}

// The table shows the rules: the extension is compared without regard to case, the last one
// counts, so "archive.tar.gz" is looked up as "gz", and a name without a known extension falls
// back to the general binary type.
TEST(AssetTypes, ContentTypeFollowsTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/main-3vgvYGCK.js", "text/javascript"},
      {"/assets/MAIN.JS", "text/javascript"},
      {"/assets/tokens-H4LKiDD5.css", "text/css"},
      {"/assets/Inter-Regular-COLGFB3M.woff2", "font/woff2"},
      {"/brand/tavrin-vertical.svg", "image/svg+xml"},
      {"/brand/tavrin-vertical.png", "image/png"},
      {"/data.json", "application/json"},
      {"/assets.v2/file", "application/octet-stream"},  // a dot in a folder is no extension
      {"/archive.tar.gz", "application/octet-stream"},
      {"/", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(content_type_for(key), type) << key;
}

TEST_F(GtkAppTest, DataDirectoryFollowsTheEnvironment) {
  // Asked while the application is built; the service then ends the start.
  class Probe final : public Service {
   public:
    explicit Probe(std::optional<std::string>& out) : out_(out) {}
    std::string_view name() const override { return "probe"; }
    std::optional<int> on_build(App& app) override {
      auto d = app.app_data_dir();
      // An error of app_data_dir becomes nullopt, which the table uses for the cases where no
      // folder can be named.
      out_ = d ? std::optional<std::string>(d->string()) : std::nullopt;
      // Returning a status ends the start before a window is made, so each row of the table costs
      // a build and no run.
      return 0;
    }

   private:
    std::optional<std::string>& out_;
  };
  struct Case {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    std::optional<std::string> dir;
  };
  // XDG_DATA_HOME wins if it is an absolute path. If it is unset, empty or relative, the folder is
  // put below HOME in .local/share, and without a usable HOME there is no folder. The identifier
  // is added in each case that gives one.
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data/app.tavrin.test"},
      {"/x/data", nullptr, "/x/data/app.tavrin.test"},
      {nullptr, "/home/u", "/home/u/.local/share/app.tavrin.test"},
      {"", "/home/u", "/home/u/.local/share/app.tavrin.test"},
      {"relative", "/home/u", "/home/u/.local/share/app.tavrin.test"},  // not absolute: ignored
      {nullptr, "", std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    c.xdg ? setenv("XDG_DATA_HOME", c.xdg, 1) : unsetenv("XDG_DATA_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    // nullopt is a valid result here, so the value starts with a text that no case expects. If the
    // service is not asked, the comparison fails.
    std::optional<std::string> got = "not asked";
    auto plan = make_plan("");
    plan.services.push_back(std::make_unique<Probe>(got));
    auto built = build(std::move(plan));
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->runner, nullptr);
    EXPECT_EQ(got, c.dir) << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
  }
}

}  // namespace
}  // namespace tavrin::platform::gtk

namespace tavrin::platform::gtk {
namespace {

// Large byte arrays take the binary path in both directions; the command
// layer still sees and answers JSON arrays of integers, byte for byte.
TEST_F(GtkAppTest, LargeByteArraysCrossTheBridgeExactlyBothWays) {
  // The pattern adds i >> 8 so that the blocks of 256 bytes differ: with the factor 7, i = 0 gives
  // 0 and i = 256 gives 1792 + 1, which is 1 in the low byte. A block that was lost or moved would
  // be noticed. The two answers lie on either side of 65536 items.
  auto plan = make_plan(R"JS(
const r = {};
const make = (n, k) => Array.from({ length: n }, (_, i) => (i * k + (i >> 8)) & 255);
r.small = await settle(ipc.invoke('bytes', { n: 65535 }));
r.large = await settle(ipc.invoke('bytes', { n: 65536 }));
r.isArray = Array.isArray(r.large.ok);
r.largeOk = r.large.ok.length === 65536 && r.large.ok.every((v, i) => v === ((i * 7 + (i >> 8)) & 255));
r.large = r.large.ok.length;
r.smallLen = r.small.ok.length;
// Upload: a large array, beside other keys, and one that is not all bytes.
r.sum = await settle(ipc.invoke('sum', { before: 'x', wav: make(200000, 3), after: [1, 2] }));
r.notBytes = await settle(ipc.invoke('sum', { wav: [...make(70000, 5), 256] }));
r.slow = await settle(ipc.invoke('fw:slowsvc.wait', { ms: 50 }));
r.slowFail = await settle(ipc.invoke('fw:slowsvc.fail', {}));
await ipc.invoke('report', r);
)JS",
                        {"slowsvc.wait", "slowsvc.fail"});

  // A service that answers from a worker thread after a while.
  class SlowService final : public Service {
   public:
    // The workers are joined here, because a thread that is still joinable when its object goes
    // ends the process.
    ~SlowService() override {
      for (auto& t : workers) t.join();
    }
    std::string_view name() const override { return "slowsvc"; }
    // Returning true says that the answer will come later through `reply`. The reply is moved into
    // the thread, and the operation is copied to a string, because its view belongs to a call that
    // is over by the time the thread uses it.
    bool handle_deferred(App&, std::string_view op, std::string_view, std::string_view,
                         DeferredReply& reply) override {
      workers.emplace_back([op = std::string(op), reply = std::move(reply)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (op == "wait")
          reply(Result<std::string>("\"waited\""));
        else
          reply(Result<std::string>(Err("slowsvc: failed later")));
      });
      return true;
    }
    std::vector<std::thread> workers;
  };
  plan.services.push_back(std::make_unique<SlowService>());

  json report;
  std::vector<std::string> sums;
  plan.commands = [&](App& app, const CommandCall& call) -> CommandOutcome {
    // Parsing without exceptions: bad text gives a discarded value, which `sum` checks for,
    // instead of an exception inside the handler.
    auto args = json::parse(call.args_json, nullptr, false);
    if (call.name == "bytes") {
      size_t n = args["n"].get<size_t>();
      std::string out = "[";
      for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += std::to_string((i * 7 + (i >> 8)) & 255);
      }
      // The answer is written as plain JSON text with one number for each byte. Whichever way the
      // bridge carries it, the page must find an ordinary array.
      return Result<std::string>(out + "]");
    }
    if (call.name == "sum") {
      if (args.is_discarded()) return Result<std::string>(Err("not JSON"));
      uint64_t sum = 0;
      bool bytes = true;
      for (const auto& v : args["wav"]) {
        // The second upload ends with 256, which is not a byte. The array must reach the handler
        // as numbers with that value unchanged, and it is the handler that refuses it.
        bytes = bytes && v.is_number_unsigned() && v.get<uint64_t>() <= 255;
        sum += v.get<uint64_t>();
      }
      // Notes the keys beside the array. The first upload gives "x|[1,2]", which shows that taking
      // out the large array leaves the others in place.
      sums.push_back(args.value("before", "") + "|" + args["after"].dump());
      if (!bytes) return Result<std::string>(Err("wav: not bytes"));
      return Result<std::string>(
          json(std::to_string(args["wav"].size()) + " bytes, sum " + std::to_string(sum)).dump());
    }
    if (call.name == "report") {
      report = json::parse(call.args_json);
      app.exit(0);
      return Result<std::string>("null");
    }
    return std::nullopt;
  };

  auto status = run_bounded(std::move(plan));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(report["smallLen"], 65535);
  EXPECT_EQ(report["large"], 65536);
  EXPECT_EQ(report["isArray"], true);
  EXPECT_EQ(report["largeOk"], true);
  uint64_t expected = 0;
  // The same formula as `make` in the page with the factor 3, so the sum is worked out here
  // independently of what crossed the bridge.
  for (uint64_t i = 0; i < 200000; ++i) expected += (i * 3 + (i >> 8)) & 255;
  EXPECT_EQ(report["sum"]["ok"], "200000 bytes, sum " + std::to_string(expected));
  EXPECT_EQ(report["notBytes"]["err"], "wav: not bytes");
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_EQ(sums[0], "x|[1,2]");  // the other keys are kept
  EXPECT_EQ(report["slow"]["ok"], "waited");
  EXPECT_EQ(report["slowFail"]["err"], "slowsvc: failed later");
  EXPECT_EQ(report["slowFail"]["type"], "string");
}

}  // namespace
}  // namespace tavrin::platform::gtk

namespace tavrin::platform::gtk {
namespace {

// A Uint8Array takes the binary path both ways at every size: the command
// gets the bytes beside the JSON text and answers bytes that the page gets as
// a Uint8Array (alone, or as the first item of an array); a call that does
// not ask for byte answers gets JSON integers. Also where typed arrays lack
// their own Base64 methods. Through the page extension when it is loaded,
// else (`carrier` false) as Base64 text.
void typed_arrays_round_trip(bool carrier) {
  // Each size is sent twice with binary answers, once for bytes alone and once for a group, and
  // sizes up to 65536 a third time for JSON integers. The bytes sent use the factor 3 and the
  // answer the factor 5, so bytes that were merely sent back would not pass for an answer.
  auto plan = make_plan(R"JS(
const sizes = [0, 1, 65535, 65536, 6 * 1024 * 1024];
const make = (n, k) => { const u = new Uint8Array(n); for (let i = 0; i < n; i++) u[i] = (i * k + (i >> 8)) & 255; return u; };
const same = (a, b) => { if (a.length !== b.length) return false; for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false; return true; };
const r = [];
const run = async (n) => {
  const sent = make(n, 3);
  const back = make(n, 5);
  const alone = await settle(ipc.invoke('echo', { before: 'x', data: sent, n }, { binary: true }));
  const group = await settle(ipc.invoke('echo', { data: sent, n, group: true }, { binary: true }));
  const row = {
    n,
    alone: alone.ok instanceof Uint8Array && same(alone.ok, back),
    group: Array.isArray(group.ok) && group.ok.length === 2 && group.ok[0] instanceof Uint8Array &&
      same(group.ok[0], back) && group.ok[1] === n,
    errors: [alone.err, group.err].filter((e) => e !== undefined),
  };
  // Large JSON byte answers: LargeByteArraysCrossTheBridgeExactlyBothWays.
  if (n <= 65536) {
    const json = await settle(ipc.invoke('echo', { data: sent, n }));
    row.json = Array.isArray(json.ok) && same(json.ok, back);
    if (json.err !== undefined) row.errors.push(json.err);
  }
  r.push(row);
};
for (const n of sizes) await run(n);
// Without the built-in Base64 of typed arrays the bridge codes it itself.
delete Uint8Array.prototype.toBase64;
delete Uint8Array.fromBase64;
for (const n of [0, 1, 65535, 65536, 300001]) await run(n);
const entry = window.__TAVRIN_BYTES__;
await ipc.invoke('report', { r, carrier: typeof entry === 'object' && typeof entry.put === 'function',
  hidden: !Object.keys(window).includes('__TAVRIN_BYTES__') });
)JS");

  json report;
  bool hidden = false;
  std::optional<bool> had_carrier;
  plan.commands = [&](App& app, const CommandCall& call) -> CommandOutcome {
    auto args = json::parse(call.args_json, nullptr, false);
    if (call.name == "echo") {
      const size_t n = args["n"].get<size_t>();
      // The handler refuses a call whose bytes did not come beside the text. The error reaches the
      // `errors` of the row, so the test shows which way failed.
      if (call.binary == nullptr) return Result<std::string>(Err("no binary path"));
      auto it = call.binary->args.find("data");
      // The bytes must be found under their key, and that key must be gone from the JSON text: the
      // same data may not arrive in both places.
      if (it == call.binary->args.end() || args.contains("data"))
        return Result<std::string>(Err("data not beside the text"));
      // Only the first of the page's calls sends `before`. The default "x" lets the calls without
      // it pass, while a changed value still fails.
      bool ok = it->second.size() == n && args.value("before", "x") == "x";
      for (size_t i = 0; ok && i < n; ++i) ok = it->second[i] == ((i * 3 + (i >> 8)) & 255);
      if (!ok) return Result<std::string>(Err("data changed on the way"));
      std::vector<uint8_t> back(n);
      for (size_t i = 0; i < n; ++i) back[i] = static_cast<uint8_t>((i * 5 + (i >> 8)) & 255);
      // This call did not ask for bytes, so the answer is written out as JSON integers in the
      // text.
      if (!call.binary->answers) {
        std::string out = "[";
        for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(back[i]);
        return Result<std::string>(out + "]");
      }
      call.binary->answer = std::move(back);
      // The text and the bytes together make the answer. "null" stands for bytes alone; in
      // "[null,n]" the null keeps the place of the first item, which the page gets as a
      // Uint8Array.
      return Result<std::string>(args.contains("group") ? "[null," + std::to_string(n) + "]"
                                                        : "null");
    }
    if (call.name == "report") {
      auto all = json::parse(call.args_json);
      report = all["r"];
      had_carrier = all["carrier"].get<bool>();
      hidden = all["hidden"].get<bool>();
      app.exit(0);
      return Result<std::string>("null");
    }
    return std::nullopt;
  };

  testing::internal::CaptureStderr();
  auto status = run_bounded(std::move(plan));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status) << status.error();
  // `had_carrier` has no value until the report came in, and then equals neither true nor false. A
  // run without a report fails here.
  EXPECT_EQ(had_carrier, carrier) << err;
  const std::string fallback =
      "[webview] the page extension cannot be written: XDG_RUNTIME_DIR is not set; byte arrays "
      "cross the bridge as text\n";
  // The line must be there exactly when the extension is not expected. The text names the missing
  // variable, so another reason for the fallback would not match.
  EXPECT_EQ(err.find(fallback) != std::string::npos, !carrier) << err;
  EXPECT_EQ(err.find("[webview] the page extension did not load"), std::string::npos) << err;
  // The entry exists only with the extension, so only then does it mean something that it is not
  // listed among the keys of the window.
  if (carrier) {
    EXPECT_TRUE(hidden);
  }
  // Five sizes with the built-in Base64 methods and five after they were deleted.
  ASSERT_EQ(report.size(), 10u) << report.dump();
  for (const auto& row : report) {
    EXPECT_EQ(row["alone"], true) << row.dump();
    EXPECT_EQ(row["group"], true) << row.dump();
    // A row without `json` counts as true only above 65536, where the page skips that call. For a
    // smaller size a missing field gives false and fails.
    EXPECT_EQ(row.value("json", row["n"].get<size_t>() > 65536), true) << row.dump();
    EXPECT_EQ(row["errors"], json::array()) << row.dump();
  }
}

TEST_F(GtkAppTest, TypedArraysCrossAsBytesBothWaysAtEverySize) {
  const auto runtime = root_ / "runtime";
  std::filesystem::create_directories(runtime);
  // Only the owner may enter the folder, as is usual for a runtime folder.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  typed_arrays_round_trip(true);
  // Written private, named by its content.
  bool found = false;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(runtime / "app.tavrin.test")) {
    const auto mode = entry.symlink_status().permissions();
    if (entry.is_directory()) {
      // Folders must be open to the owner alone, and files below must give nothing to the group or
      // to others. The folder's name begins with a fixed prefix; the rest of it is not checked.
      EXPECT_EQ(mode, std::filesystem::perms::owner_all) << entry.path();
      EXPECT_TRUE(entry.path().filename().string().starts_with("pages-")) << entry.path();
    } else {
      found = entry.path().filename() == "libtavrin-pages.so";
      EXPECT_EQ(mode & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
                std::filesystem::perms::none)
          << entry.path();
    }
  }
  EXPECT_TRUE(found);
}

// Without a runtime directory the page extension cannot be written: one line
// says so and the same transfers cross as Base64 text.
TEST_F(GtkAppTest, TypedArraysCrossAsTextWithoutThePageExtension) {
  // SetUp has already saved the old value, so TearDown puts it back for the tests that follow.
  unsetenv("XDG_RUNTIME_DIR");
  typed_arrays_round_trip(false);
}

// A transfer whose other half never arrives: a call naming bytes that were
// never sent is answered with an error after the wait and not run; bytes
// the page asks for that were never sent are refused to it after the wait.
TEST_F(GtkAppTest, ATransferWhoseOtherHalfNeverArrivesEndsInAnError) {
  const auto runtime = root_ / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // The page goes around the bridge script: it posts a call with an id for which nothing was put,
  // and asks for the bytes of an id that nobody sent. Both waits run side by side, so the test
  // takes about 5 seconds and not 10.
  auto plan = make_plan(R"JS(
const bytes = window.__TAVRIN_BYTES__;
const r = { carrier: typeof bytes === 'object' };
const t0 = performance.now();
const [up, down] = await Promise.all([
  settle(window.webkit.messageHandlers.tavrin.postMessage({
    call: 'echo\n{"n":1}', byteKeys: ['data'], byteIds: [987654], binary: true, carrier: true })),
  settle(new Promise((resolve, reject) => bytes.take(424242, resolve, reject))),
]);
r.up = up;
r.down = down;
r.ms = performance.now() - t0;
const thrown = (f) => { try { f(); return 'no error'; } catch (e) { return String(e?.message ?? e); } };
r.badPut = thrown(() => bytes.put([1, 2, 3]));
r.badTake = thrown(() => bytes.take('x', () => {}, () => {}));
await ipc.invoke('report', r);
)JS");
  json report;
  int echoes = 0;
  plan.commands = [&](App& app, const CommandCall& call) -> CommandOutcome {
    if (call.name == "echo") {
      ++echoes;
      return Result<std::string>("null");
    }
    if (call.name == "report") {
      report = json::parse(call.args_json);
      app.exit(0);
      return Result<std::string>("null");
    }
    return std::nullopt;
  };
  auto status = run_bounded(std::move(plan));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(report["carrier"], true);
  // The page spoke to the message handler itself and sees its raw answer: a promise that resolves,
  // with a 0 in front of the error text. The refused `take` below rejects in the ordinary way.
  EXPECT_EQ(report["up"]["ok"], "0bridge: the bytes of `data` did not arrive within 5000 ms");
  EXPECT_EQ(report["down"]["err"], "bridge: the bytes of the answer did not arrive within 5000 ms");
  // A little less than the full wait, to allow for clocks that do not agree exactly. It shows that
  // the errors came after waiting and not at once.
  EXPECT_GE(report["ms"].get<double>(), 4900);
  // A call whose bytes are missing must not reach the command handler, not even without them.
  EXPECT_EQ(echoes, 0);
  EXPECT_EQ(report["badPut"], "bridge: only a Uint8Array can be put");
  EXPECT_EQ(report["badTake"], "bridge: take(id, resolve, reject)");
}

}  // namespace
}  // namespace tavrin::platform::gtk

namespace tavrin::platform::gtk {
namespace {

// A byte answer made off the main thread: the main thread answers the next
// call while the bytes are being made (the maker waits for that call), then
// the bytes arrive whole, through the page extension or as text; a maker's
// error is the call's rejection, and a call that does not take byte answers
// is answered at once.
void answers_made_later(bool carrier) {
  auto plan = make_plan(R"JS(
const order = [];
const slow = ipc.invoke('slow', { n: 70000 }, { binary: true }).then((b) => { order.push('slow'); return b; });
await ipc.invoke('fast', {});
order.push('fast');
const bytes = await slow;
let same = bytes instanceof Uint8Array && bytes.length === 70000;
for (let i = 0; same && i < bytes.length; i++) same = bytes[i] === ((i * 7) & 255);
const failed = await settle(ipc.invoke('slow', { n: -1 }, { binary: true }));
const plain = await settle(ipc.invoke('slow', { n: 3 }));
await ipc.invoke('report', { order, same, failed: failed.err, plain: plain.ok,
  carrier: typeof window.__TAVRIN_BYTES__ === 'object' });
)JS");

  // Opened by the `fast` command and waited for by the maker of the bytes. The page sends `slow`
  // first, so the maker can finish only if the main thread handles another call in the meantime.
  std::promise<void> gate;
  // A shared future can be copied into each maker and waited on more than once. The second `slow`
  // call needs this: the gate is already open then, and its wait returns at once.
  std::shared_future<void> opened = gate.get_future().share();
  json report;
  plan.commands = [&](App& app, const CommandCall& call) -> CommandOutcome {
    auto args = json::parse(call.args_json);
    if (call.name == "slow") {
      // The handler may put off its answer only if the call says that it takes one later. The
      // third `slow` call does not ask for bytes and gets its text immediately.
      if (call.binary == nullptr || !call.binary->answers_later)
        return Result<std::string>("\"at once\"");
      const int n = args["n"].get<int>();
      // The maker runs after this handler has returned, so it holds copies of what it needs and no
      // reference to the arguments.
      call.binary->later = [opened, n]() -> Result<std::vector<uint8_t>> {
        // If the maker ran on the main thread, `fast` could not be handled and the run would hang
        // here; the watchdog could not help, as it needs the same thread.
        opened.wait();
        // This must come before the conversion to size_t, which would turn -1 into an enormous
        // length.
        if (n < 0) return Err("made badly");
        std::vector<uint8_t> out(static_cast<size_t>(n));
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>((i * 7) & 255);
        return out;
      };
      return Result<std::string>("null");
    }
    if (call.name == "fast") {
      // A promise can be fulfilled once, so the page may call `fast` only once in a run.
      gate.set_value();
      return Result<std::string>("null");
    }
    if (call.name == "report") {
      report = json::parse(call.args_json);
      app.exit(0);
      return Result<std::string>("null");
    }
    return std::nullopt;
  };

  auto status = run_bounded(std::move(plan));
  ASSERT_TRUE(status) << status.error();
  // `fast` was sent second and is answered first. The other order would mean that the main thread
  // had waited for the bytes.
  EXPECT_EQ(report["order"], json::array({"fast", "slow"})) << report.dump();
  EXPECT_EQ(report["same"], true) << report.dump();
  EXPECT_EQ(report["failed"], "made badly") << report.dump();
  EXPECT_EQ(report["plain"], "at once") << report.dump();
  EXPECT_EQ(report["carrier"], carrier) << report.dump();
}

TEST_F(GtkAppTest, ByteAnswersMadeLaterLetTheMainThreadAnswerOtherCalls) {
  const auto runtime = root_ / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  answers_made_later(true);
}

TEST_F(GtkAppTest, ByteAnswersMadeLaterCrossAsTextWithoutThePageExtension) {
  unsetenv("XDG_RUNTIME_DIR");
  answers_made_later(false);
}

// What the test saw of one script dialog, and how it answers it.
struct SeenDialog {
  std::string title, text;
  std::vector<std::string> buttons;  // in their order
  bool modal = false;
  bool over_its_window = false;
};

// Passed to answer_dialog on each tick. `main` stays null until the window has its native handle;
// `seen` grows by one for each dialog, and its length picks the next response.
struct DialogAnswerer {
  App* app = nullptr;
  GtkWindow* main = nullptr;
  std::vector<gint> responses;  // one per dialog, in turn
  std::vector<SeenDialog> seen;
};

gboolean answer_dialog(gpointer data) {
  auto* a = static_cast<DialogAnswerer*>(data);
  // The main window is needed to check what a dialog belongs to, so dialogs are looked at from the
  // tick after it was found.
  if (a->main == nullptr) {
    if (Window* w = a->app->window("main"); w != nullptr && w->native_handle())
      a->main = GTK_WINDOW(*w->native_handle());
    return G_SOURCE_CONTINUE;
  }
  GtkMessageDialog* dialog = nullptr;
  // The dialogs are made by the backend and not handed to the test, so they are looked for among
  // all top-level windows. The list is the caller's to free, the windows in it are not.
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it != nullptr; it = it->next)
    if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data)))
      dialog = GTK_MESSAGE_DIALOG(it->data);
  g_list_free(all);
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  SeenDialog d;
  d.title = gtk_window_get_title(GTK_WINDOW(dialog));
  gchar* text = nullptr;
  // The property gives a copy of the text, which is freed once it was taken over.
  g_object_get(dialog, "text", &text, nullptr);
  d.text = text != nullptr ? text : "";
  g_free(text);
  d.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
  d.over_its_window = gtk_window_get_transient_for(GTK_WINDOW(dialog)) == a->main;
  // The buttons are reached through the one that accepts: its parent holds all of them, and the
  // order of the children is the order in which they are recorded.
  GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  GList* buttons = ok != nullptr
                       ? gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(ok)))
                       : nullptr;
  for (GList* it = buttons; it != nullptr; it = it->next)
    if (GTK_IS_BUTTON(it->data)) d.buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(it->data)));
  g_list_free(buttons);
  a->seen.push_back(std::move(d));
  const size_t n = a->seen.size();
  // The dialog is already recorded, so the first one has n = 1 and takes response 0. A dialog
  // beyond the list is closed, because the script of the page stands still until its dialog has
  // been answered.
  gtk_dialog_response(GTK_DIALOG(dialog),
                      n <= a->responses.size() ? a->responses[n - 1] : GTK_RESPONSE_DELETE_EVENT);
  return G_SOURCE_CONTINUE;
}

TEST_F(GtkAppTest, AlertAndConfirmOpenTheClientsDialogInThePagesLanguage) {
  // The page's language is its root's lang attribute; each change waits for
  // the bridge to pass it on before the dialog is asked for.
  auto plan = make_plan(
      R"JS(
const lang = async (l) => {
  document.documentElement.lang = l;
  await new Promise((r) => setTimeout(r, 0));
  await ipc.invoke('sync', {});
};
const r = {};
r.ruYes = confirm('Очистить всю историю? Это действие нельзя отменить.');
r.ruNo = confirm('<b>нет</b>');
await lang('en');
r.enYes = confirm('Clear all history? This cannot be undone.');
r.enClosed = confirm('closed');
r.alert = alert('Done') ?? 'undefined';
r.prompt = prompt('Name?', 'x');
await lang('de');  // refused: the dialogs stay in English
r.deNo = confirm('still English');
await lang('ru');
r.alertRu = alert('Готово') ?? 'undefined';
await ipc.invoke('report', r);
)JS",
      {"app.set_dialog_language"});
  DialogAnswerer answerer;
  // In the order of the page's dialogs: both Russian questions, the English one, the one that is
  // closed, the alert, the question after the refused language and the Russian alert. The prompt
  // has no entry, as it opens no dialog.
  answerer.responses = {GTK_RESPONSE_ACCEPT,       GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT,
                        GTK_RESPONSE_DELETE_EVENT, GTK_RESPONSE_ACCEPT, GTK_RESPONSE_CANCEL,
                        GTK_RESPONSE_ACCEPT};
  guint timer = 0;
  plan.setup = [&](App& app) -> Status {
    answerer.app = &app;
    // The timer has to start in setup: the first confirm is called as soon as the script runs, and
    // the page can send no command before it is answered.
    timer = g_timeout_add(20, answer_dialog, &answerer);
    return {};
  };
  json report;
  plan.commands = [&](App& app, const CommandCall& call) -> CommandOutcome {
    // The page waits for this answer after it changed its language. The message with the language
    // was sent before, so it has been dealt with when the next dialog opens.
    if (call.name == "sync") return Result<std::string>("null");
    if (call.name != "report") return std::nullopt;
    report = json::parse(call.args_json);
    app.exit(0);
    return Result<std::string>("null");
  };
  auto status = run_bounded(std::move(plan));
  if (timer != 0) g_source_remove(timer);
  ASSERT_TRUE(status) << status.error();
  // Accepting gives true; cancelling and closing both give false. An alert returns nothing, which
  // the page turns into the text "undefined", and the prompt gives null.
  EXPECT_EQ(report, json({{"ruYes", true},
                          {"ruNo", false},
                          {"enYes", true},
                          {"enClosed", false},
                          {"alert", "undefined"},
                          {"prompt", nullptr},
                          {"deNo", false},
                          {"alertRu", "undefined"}}));
  using Buttons = std::vector<std::string>;
  // The Russian button is spelled with Cyrillic letters and looks like the English one, but the
  // strings differ. Typing it anew in Latin letters would break the comparison.
  const Buttons ru{"Отмена", "ОК"}, en{"Cancel", "OK"};
  // Must hold before the loop below, which reads one entry of `seen` for each entry of `want`.
  ASSERT_EQ(answerer.seen.size(), 7u);  // none for the prompt
  // The second text shows that markup is displayed as it was written and not interpreted. An alert
  // has a single button, a question has the cancelling one first.
  const std::vector<std::pair<std::string, Buttons>> want = {
      {"Очистить всю историю? Это действие нельзя отменить.", ru},
      {"<b>нет</b>", ru},
      {"Clear all history? This cannot be undone.", en},
      {"closed", en},
      {"Done", {"OK"}},
      {"still English", en},
      {"Готово", {"ОК"}}};
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& d = answerer.seen[i];
    EXPECT_EQ(d.title, "ТАВРИН") << i;
    EXPECT_EQ(d.text, want[i].first) << i;
    EXPECT_EQ(d.buttons, want[i].second) << i;
    EXPECT_TRUE(d.modal) << i;
    EXPECT_TRUE(d.over_its_window) << i;
  }
}

}  // namespace
}  // namespace tavrin::platform::gtk
