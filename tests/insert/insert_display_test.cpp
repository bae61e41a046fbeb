// The text-insertion commands against the real backends (AT-SPI, the GTK
// clipboard, XTest) and a probe window with a text entry in another process.
// Run by run.sh on a display and session bus of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/app_state.h"
#include "lib/commands.h"
#include "platform/atspi/atspi_accessibility.h"
#include "platform/fake/fake_app.h"
#include "platform/gtk/gtk_clipboard.h"
#include "platform/x11/xtest_keys.h"

// Last: Xlib's macros (Status, None, Bool) would break the headers above.
#include <X11/Xlib.h>
#undef Status

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Runs this process's main loop until `done` or the time-out; true if done.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = Steady::now() + timeout;
  while (!done()) {
    if (Steady::now() >= deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2000);
  }
  return true;
}

// A child process with pipes, stopped by its pid when the owner goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, bool with_stdin = false) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    GError* error = nullptr;
    int in = -1;
    const gboolean ok = g_spawn_async_with_pipes(
        nullptr, args.data(), nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH), nullptr, nullptr,
        &pid_, with_stdin ? &in : nullptr, &out_, nullptr, &error);
    if (!ok) {
      ADD_FAILURE() << "spawn " << argv[0] << ": " << error->message;
      g_error_free(error);
      pid_ = 0;
      return;
    }
    in_ = in;
    fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
  }
  ~Child() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Reads what is there; complete lines go to lines().
  void poll() {
    std::array<char, 4096> buf;
    ssize_t n;
    while ((n = read(out_, buf.data(), buf.size())) > 0) {
      pending_.append(buf.data(), static_cast<size_t>(n));
      raw_.append(buf.data(), static_cast<size_t>(n));
    }
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
  }
  bool exited() {
    if (!exited_ && pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  const std::vector<std::string>& lines() { return lines_; }
  const std::string& raw() const { return raw_; }
  GPid pid() const { return pid_; }

 private:
  GPid pid_ = 0;
  int in_ = -1;
  int out_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::string pending_;
  std::string raw_;
  std::vector<std::string> lines_;
};

// Runs a command to its end while this process serves its main loop (the
// command may ask this process for the clipboard); its standard output.
std::string run_serving(std::vector<std::string> argv) {
  Child child(std::move(argv));
  EXPECT_TRUE(spin_until([&] {
    child.poll();
    return child.exited();
  })) << "command did not end";
  child.poll();
  return child.raw();
}

bool no_key_down() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  char keys[32];
  XQueryKeymap(d, keys);
  XCloseDisplay(d);
  for (char k : keys)
    if (k != 0) return false;
  return true;
}

class DisplayTest : public ::testing::Test {
 protected:
  DisplayTest() {
    app_.manage(std::make_shared<AppState>());
    app_.manage(platform::atspi::make_atspi_accessibility());
    app_.manage(platform::gtk::make_gtk_clipboard());
    app_.manage(platform::x11::make_xtest_keys());
  }

  // Starts the probe and gives it the keyboard focus.
  void start_probe() {
    probe_ = std::make_unique<Child>(std::vector<std::string>{TAVRIN_PROBE_PATH, kTitle}, true);
    ASSERT_TRUE(wait_line([](const std::string& l) { return l.starts_with("READY "); }));
    unsigned long xid = 0;
    for (const auto& l : probe_->lines())
      if (l.starts_with("READY ")) xid = std::stoul(l.substr(6));
    run_serving({"xdotool", "windowfocus", "--sync", std::to_string(xid)});
    ASSERT_TRUE(wait_line([](const std::string& l) { return l == "ACTIVE"; }));
  }

  bool wait_line(const std::function<bool(const std::string&)>& match,
                 std::chrono::milliseconds timeout = 5000ms) {
    size_t seen = 0;
    return spin_until(
        [&] {
          probe_->poll();
          for (; seen < probe_->lines().size(); ++seen)
            if (match(probe_->lines()[seen])) return true;
          return false;
        },
        timeout);
  }
  bool wait_text(const std::string& text) {
    return wait_line([&](const std::string& l) { return l == "TEXT:" + text; });
  }
  std::string last_text() {
    probe_->poll();
    std::string text = "<none>";
    for (const auto& l : probe_->lines())
      if (l.starts_with("TEXT:")) text = l.substr(5);
    return text;
  }
  nlohmann::json answer(const commands::Answer& a) {
    EXPECT_TRUE(a) << a.error();
    return a ? nlohmann::json::parse(*a) : nlohmann::json();
  }
  // Captures under `id`, retrying while the probe's focus reaches the bus.
  nlohmann::json capture(const std::string& id) {
    nlohmann::json info;
    spin_until([&] {
      info = answer(commands::capture_target(app_, id));
      return !info["pid"].is_null();
    });
    return info;
  }
  std::string clipboard_text() { return run_serving({"xclip", "-o", "-selection", "clipboard"}); }

  static constexpr const char* kTitle = "Проба — probe";
  platform::fake::FakeApp app_;
  std::unique_ptr<Child> probe_;
};

TEST_F(DisplayTest, CaptureAnswersTheFocusedEntrysPidAndWindowTitle) {
  start_probe();
  const auto info = capture("req-1");
  EXPECT_EQ(info["request_id"], "req-1");
  EXPECT_EQ(info["pid"], probe_->pid());
  EXPECT_EQ(info["window_title"], kTitle);
  EXPECT_EQ(lock_or_die(app_.state<AppState>().targets)->size(), 1u);
  EXPECT_EQ(*commands::cancel_target(app_, "req-1"), "null");
  EXPECT_EQ(lock_or_die(app_.state<AppState>().targets)->size(), 0u);
}

TEST_F(DisplayTest, PastePutsTheTextIntoTheFocusedEntryAndLeavesItOnTheClipboard) {
  start_probe();
  ASSERT_EQ(commands::paste(app_, "Привет, "), "null");
  ASSERT_TRUE(wait_text("Привет, ")) << last_text();
  // A second paste right after brings a complete second keystroke.
  ASSERT_EQ(commands::paste(app_, "мир 👋🏽"), "null");
  ASSERT_TRUE(wait_text("Привет, мир 👋🏽")) << last_text();
  EXPECT_EQ(clipboard_text(), "мир 👋🏽");
  EXPECT_TRUE(no_key_down());
}

TEST_F(DisplayTest, ClipboardSetReplacesTheClipboardAndSendsNoKey) {
  start_probe();
  ASSERT_EQ(commands::clipboard_set(app_, "first"), "null");
  ASSERT_EQ(commands::clipboard_set(app_, "ёлка 🎄"), "null");
  EXPECT_EQ(clipboard_text(), "ёлка 🎄");
  // The entry got no paste.
  spin_until([] { return false; }, 300ms);
  EXPECT_EQ(last_text(), "<none>");
}

TEST_F(DisplayTest, DirectInsertReplacesTheSelectionOrInsertsAtTheCaret) {
  start_probe();
  probe_->send("SET hello world");
  ASSERT_TRUE(wait_text("hello world"));
  probe_->send("SELECT 6 11");
  ASSERT_TRUE(wait_line([](const std::string& l) { return l == "SELECTED"; }));
  capture("r");
  EXPECT_EQ(answer(commands::direct_insert_to_target(app_, "r", "мир 🌍")),
            nlohmann::json::parse(R"({"success":true,"reason":null})"));
  ASSERT_TRUE(wait_text("hello мир 🌍")) << last_text();
  // Used once: gone afterwards.
  EXPECT_EQ(answer(commands::direct_insert_to_target(app_, "r", "x"))["reason"],
            "target not found (recording may have been cancelled)");

  probe_->send("SELECT 5 5");  // the caret after "hello", nothing selected
  ASSERT_TRUE(wait_line([](const std::string& l) { return l == "SELECTED"; }));
  capture("r2");
  EXPECT_EQ(answer(commands::direct_insert_to_target(app_, "r2", ","))["success"], true);
  ASSERT_TRUE(wait_text("hello, мир 🌍")) << last_text();
}

TEST_F(DisplayTest, TrustCommandsAnswerTrueOnceTheDesktopSwitchIsOn) {
  // The switch starts off in this private session; only the prompting form
  // turns it on.
  EXPECT_EQ(commands::check_accessibility(app_), "false");
  EXPECT_EQ(commands::request_accessibility(app_), "true");
  EXPECT_EQ(commands::check_accessibility(app_), "true");
}

// Run where no accessibility bus can be reached.
TEST(NoAccessibilityBus, TrustCommandsAnswerFalseAndNothingHangs) {
  platform::fake::FakeApp app;
  app.manage(std::make_shared<AppState>());
  app.manage(platform::atspi::make_atspi_accessibility());
  const auto start = Steady::now();
  EXPECT_EQ(commands::check_accessibility(app), "false");
  EXPECT_EQ(commands::request_accessibility(app), "false");
  EXPECT_EQ(*commands::capture_target(app, "r"),
            R"({"request_id":"r","pid":null,"window_title":""})");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(commands::log_accessibility_trust(app));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[perms] accessibility trusted: false\n");
  EXPECT_LT(Steady::now() - start, 3s);
}

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  gtk_init(&argc, &argv);
  return RUN_ALL_TESTS();
}
