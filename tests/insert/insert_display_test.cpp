// The text-insertion commands against the real backends (AT-SPI, the GTK
// clipboard, XTest) and a probe window with a text entry in another process.
// Run by run.sh on a display and session bus of their own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "platform/atspi/atspi_accessibility.h"
#include "platform/atspi/bus.h"
#include "platform/atspi/focus_tracker.h"
#include "platform/gtk/gtk_clipboard.h"
#include "platform/x11/keyboard_focus.h"
#include "platform/x11/xtest_keys.h"
#include "probe_client.h"
#include "state/app_state.h"
#include "testing/fake_context.h"

// Last: Xlib's macros (Status, None, Bool) would break the headers above.
#include <X11/Xlib.h>
#undef Status

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using probe::run_serving;
using probe::spin_until;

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

using platform::atspi::FocusSource;

nlohmann::json answer_of(const commands::Answer& a) {
  EXPECT_TRUE(a) << a.error();
  return a ? nlohmann::json::parse(*a) : nlohmann::json();
}

class DisplayTest : public ::testing::Test {
 protected:
  explicit DisplayTest(FocusSource source = FocusSource::kTrackedThenSearch) {
    platform::atspi::AtspiOptions options;
    options.source = source;
    options.keyboard_focus_pid = [this] { return keyboard_focus_.owner_pid(); };
    fx_.accessibility = platform::atspi::make_atspi_accessibility(std::move(options));
    fx_.clipboard = platform::gtk::make_gtk_clipboard();
    fx_.keys = platform::x11::make_xtest_keys();
  }
  Context& ctx() { return fx_.context(); }

  // Starts the probe and gives it the keyboard focus.
  void start_probe() {
    const std::string failed = probe_.start(TAVRIN_PROBE_PATH, kTitle);
    ASSERT_EQ(failed, "");
  }
  bool wait_text(const std::string& text) { return probe_.wait_text(text); }
  bool wait_selected() {
    return probe_.wait_line([](const std::string& l) { return l == "SELECTED"; });
  }
  std::string last_text() { return probe_.last_text(); }
  nlohmann::json answer(const commands::Answer& a) { return answer_of(a); }
  // Captures under `id`, retrying while the probe's focus reaches the bus.
  nlohmann::json capture(const std::string& id) {
    nlohmann::json info;
    spin_until([&] {
      info = answer(commands::capture_target(ctx(), id));
      return !info["pid"].is_null();
    });
    return info;
  }
  // Captures under `id` until the answer names `pid`, as it must once the
  // focus that moved there has reached the bus.
  nlohmann::json capture_of(const std::string& id, GPid pid) {
    nlohmann::json info;
    spin_until([&] {
      info = answer(commands::capture_target(ctx(), id));
      return info["pid"] == pid;
    });
    return info;
  }
  std::string clipboard_text() {
    return run_serving({"xclip", "-o", "-selection", "clipboard"}).value_or("<xclip did not end>");
  }

  static constexpr const char* kTitle = "Проба — probe";
  platform::x11::KeyboardFocus keyboard_focus_;
  fakes::FakeContext fx_;
  probe::Probe probe_;
};

TEST_F(DisplayTest, CaptureAnswersTheFocusedEntrysPidAndWindowTitle) {
  start_probe();
  const auto info = capture("req-1");
  EXPECT_EQ(info["request_id"], "req-1");
  EXPECT_EQ(info["pid"], probe_.pid());
  EXPECT_EQ(info["window_title"], kTitle);
  EXPECT_EQ(lock_or_die(fx_.state->targets)->size(), 1u);
  EXPECT_EQ(*commands::cancel_target(ctx(), "req-1"), "null");
  EXPECT_EQ(lock_or_die(fx_.state->targets)->size(), 0u);
}

TEST_F(DisplayTest, PastePutsTheTextIntoTheFocusedEntryAndLeavesItOnTheClipboard) {
  start_probe();
  ASSERT_EQ(commands::paste(ctx(), "Привет, "), "null");
  ASSERT_TRUE(wait_text("Привет, ")) << last_text();
  // A second paste right after brings a complete second keystroke.
  ASSERT_EQ(commands::paste(ctx(), "мир 👋🏽"), "null");
  ASSERT_TRUE(wait_text("Привет, мир 👋🏽")) << last_text();
  EXPECT_EQ(clipboard_text(), "мир 👋🏽");
  EXPECT_TRUE(no_key_down());
}

TEST_F(DisplayTest, ClipboardSetReplacesTheClipboardAndSendsNoKey) {
  start_probe();
  ASSERT_EQ(commands::clipboard_set(ctx(), "first"), "null");
  ASSERT_EQ(commands::clipboard_set(ctx(), "ёлка 🎄"), "null");
  EXPECT_EQ(clipboard_text(), "ёлка 🎄");
  // The entry got no paste.
  spin_until([] { return false; }, 300ms);
  EXPECT_EQ(last_text(), "<none>");
}

TEST_F(DisplayTest, DirectInsertReplacesTheSelectionOrInsertsAtTheCaret) {
  start_probe();
  ASSERT_TRUE(probe_.send("SET hello world"));
  ASSERT_TRUE(wait_text("hello world"));
  ASSERT_TRUE(probe_.send("SELECT 6 11"));
  ASSERT_TRUE(wait_selected());
  capture("r");
  EXPECT_EQ(answer(commands::direct_insert_to_target(ctx(), "r", "мир 🌍")),
            nlohmann::json::parse(R"({"success":true,"reason":null})"));
  ASSERT_TRUE(wait_text("hello мир 🌍")) << last_text();
  // Used once: gone afterwards.
  EXPECT_EQ(answer(commands::direct_insert_to_target(ctx(), "r", "x"))["reason"],
            "target not found (recording may have been cancelled)");

  ASSERT_TRUE(probe_.send("SELECT 5 5"));  // the caret after "hello", nothing selected
  ASSERT_TRUE(wait_selected());
  capture("r2");
  EXPECT_EQ(answer(commands::direct_insert_to_target(ctx(), "r2", ","))["success"], true);
  ASSERT_TRUE(wait_text("hello, мир 🌍")) << last_text();
}

TEST_F(DisplayTest, AnApplicationThatDoesNotAnswerCannotHoldCapture) {
  start_probe();
  capture("warm");  // the probe is known on the bus
  ASSERT_EQ(kill(probe_.pid(), SIGSTOP), 0);
  const auto start = Steady::now();
  auto info = answer(commands::capture_target(ctx(), "r"));
  const auto took = Steady::now() - start;
  ASSERT_EQ(kill(probe_.pid(), SIGCONT), 0);
  EXPECT_TRUE(info["pid"].is_null()) << info.dump();
  EXPECT_LT(took, 1500ms);
}

// Capture both ways: from the tracked focus alone (what the focus events
// told, checked at capture), and with the search behind it (as built).
class FocusTest : public DisplayTest, public ::testing::WithParamInterface<FocusSource> {
 protected:
  FocusTest() : DisplayTest(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Sources, FocusTest,
                         ::testing::Values(FocusSource::kTrackedOnly,
                                           FocusSource::kTrackedThenSearch),
                         [](const auto& info) {
                           return info.param == FocusSource::kTrackedOnly ? "TrackedOnly"
                                                                          : "TrackedThenSearch";
                         });

TEST_P(FocusTest, CaptureFollowsTheFocusBetweenTwoWindowsAndTheTextGoesThere) {
  start_probe();
  probe::Probe second;
  ASSERT_EQ(second.start(TAVRIN_PROBE_PATH, "Second probe"), "");
  const struct {
    probe::Probe* window;
    const char* title;
    const char* text;
  } moves[] = {
      {&probe_, kTitle, "a"},
      {&second, "Second probe", "b"},
      {&probe_, kTitle, "c"},
      {&second, "Second probe", "d"},
  };
  std::string first_text;
  std::string second_text;
  for (const auto& move : moves) {
    SCOPED_TRACE(move.title);
    ASSERT_EQ(move.window->focus(), "");
    const auto info = capture_of("r", move.window->pid());
    ASSERT_EQ(info["pid"], move.window->pid());
    EXPECT_EQ(info["window_title"], move.title);
    EXPECT_EQ(answer(commands::direct_insert_to_target(ctx(), "r", move.text))["success"], true);
    std::string& text = move.window == &probe_ ? first_text : second_text;
    text += move.text;
    ASSERT_TRUE(move.window->wait_text(text)) << move.window->last_text();
  }
  // Each window got its own texts only.
  EXPECT_EQ(probe_.last_text(), "ac");
  EXPECT_EQ(second.last_text(), "bd");
}

// A keyboard grab of our own on the display, as the global hotkey's while
// its key is down, or a plain X window with the input focus; both go at the
// end of the scope.
class Display11 {
 public:
  Display11() : display_(XOpenDisplay(nullptr)) {}
  ~Display11() {
    if (display_ == nullptr) return;
    if (grabbed_) XUngrabKeyboard(display_, CurrentTime);
    if (window_ != 0) XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  Display11(const Display11&) = delete;
  Display11& operator=(const Display11&) = delete;

  bool grab_keyboard() {
    grabbed_ = display_ != nullptr &&
               XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync,
                             GrabModeAsync, CurrentTime) == GrabSuccess;
    XSync(display_, False);
    return grabbed_;
  }
  // A mapped window of no application (no _NET_WM_PID), given the input focus.
  bool focus_plain_window() {
    if (display_ == nullptr) return false;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
    XMapWindow(display_, window_);
    XSync(display_, False);  // no window manager: mapped now
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
    return true;
  }

 private:
  Display* display_;
  bool grabbed_ = false;
  Window window_ = 0;
};

TEST_P(FocusTest, AKeyboardGrabDoesNotLoseTheFocusedEntry) {
  start_probe();
  capture_of("before", probe_.pid());
  Display11 display;
  ASSERT_TRUE(display.grab_keyboard());
  // The probe's window is deactivated for as long as the grab lasts.
  ASSERT_TRUE(probe_.wait_line([](const std::string& l) { return l == "INACTIVE"; }));
  const auto info = answer(commands::capture_target(ctx(), "r"));
  ASSERT_EQ(info["pid"], probe_.pid()) << info.dump();
  EXPECT_EQ(info["window_title"], kTitle);
  EXPECT_EQ(answer(commands::direct_insert_to_target(ctx(), "r", "x"))["success"], true);
  ASSERT_TRUE(wait_text("x")) << last_text();
}

TEST_P(FocusTest, AWindowOfNoApplicationTakingTheFocusIsNotTakenForAGrab) {
  start_probe();
  capture_of("before", probe_.pid());
  Display11 display;
  ASSERT_TRUE(display.focus_plain_window());
  ASSERT_TRUE(probe_.wait_line([](const std::string& l) { return l == "INACTIVE"; }));
  const auto info = answer(commands::capture_target(ctx(), "r"));
  EXPECT_TRUE(info["pid"].is_null()) << info.dump();
}

// Names what a real tracker names until frozen, then keeps naming that: the
// focus events that follow are missed, and only capture's own check stands
// between the element named and the text.
class FreezableFeed final : public platform::atspi::FocusFeed {
 public:
  std::optional<platform::atspi::FocusCandidate> candidate() const override {
    std::lock_guard lock(mutex_);
    return frozen_ ? frozen_ : tracker_.candidate();
  }
  void reconnect() override { tracker_.reconnect(); }
  // Freezes on the element named focused now; false when none is.
  bool freeze() {
    std::lock_guard lock(mutex_);
    frozen_ = tracker_.candidate();
    if (frozen_ && frozen_->kind != platform::atspi::FocusCandidate::Kind::kFocused)
      frozen_.reset();
    return frozen_.has_value();
  }
  void thaw() {
    std::lock_guard lock(mutex_);
    frozen_.reset();
  }

 private:
  platform::atspi::FocusTracker tracker_;
  mutable std::mutex mutex_;
  std::optional<platform::atspi::FocusCandidate> frozen_;
};

class StaleFocusTest : public ::testing::TestWithParam<FocusSource> {
 protected:
  StaleFocusTest() {
    platform::atspi::AtspiOptions options;
    options.source = GetParam();
    options.feed = feed_;
    options.keyboard_focus_pid = [this] { return keyboard_focus_.owner_pid(); };
    fx_.accessibility = platform::atspi::make_atspi_accessibility(std::move(options));
  }
  Context& ctx() { return fx_.context(); }
  nlohmann::json capture(const std::string& id) {
    return answer_of(commands::capture_target(ctx(), id));
  }
  // Starts `probe` and freezes the feed on its focused entry.
  void start_frozen(probe::Probe& probe) {
    ASSERT_EQ(probe.start(TAVRIN_PROBE_PATH, "Frozen probe"), "");
    // Frozen once the element named is the probe's entry (the events of its
    // start may still be on their way).
    ASSERT_TRUE(spin_until([&] {
      if (feed_->freeze() && capture("frozen")["pid"] == probe.pid()) return true;
      feed_->thaw();
      return false;
    }));
  }
  bool searches() const { return GetParam() == FocusSource::kTrackedThenSearch; }

  std::shared_ptr<FreezableFeed> feed_ = std::make_shared<FreezableFeed>();
  platform::x11::KeyboardFocus keyboard_focus_;
  fakes::FakeContext fx_;
};

INSTANTIATE_TEST_SUITE_P(Sources, StaleFocusTest,
                         ::testing::Values(FocusSource::kTrackedOnly,
                                           FocusSource::kTrackedThenSearch),
                         [](const auto& info) {
                           return info.param == FocusSource::kTrackedOnly ? "TrackedOnly"
                                                                          : "TrackedThenSearch";
                         });

TEST_P(StaleFocusTest, AnEntryThatLostTheFocusToAnotherWindowIsNotUsed) {
  probe::Probe first;
  start_frozen(first);
  probe::Probe second;
  ASSERT_EQ(second.start(TAVRIN_PROBE_PATH, "Second probe"), "");
  // The feed still names the first window's entry; the search finds the second.
  const auto info = capture("r");
  if (searches()) {
    ASSERT_EQ(info["pid"], second.pid());
    ASSERT_EQ(answer_of(commands::direct_insert_to_target(ctx(), "r", "x"))["success"], true);
    ASSERT_TRUE(second.wait_text("x"));
  } else {
    EXPECT_TRUE(info["pid"].is_null()) << info.dump();
  }
  EXPECT_EQ(first.last_text(), "<none>");
}

TEST_P(StaleFocusTest, ADestroyedFocusedEntryIsNotUsed) {
  probe::Probe probe;
  start_frozen(probe);
  ASSERT_TRUE(probe.send("DESTROY"));
  ASSERT_TRUE(probe.wait_line([](const std::string& l) { return l == "DESTROYED"; }));
  // The window has no focused element now: nothing is captured.
  EXPECT_TRUE(capture("r")["pid"].is_null());
  // The target captured before refuses the text.
  EXPECT_EQ(
      answer_of(commands::direct_insert_to_target(ctx(), "frozen", "x")),
      nlohmann::json::parse(
          R"j({"success":false,"reason":"AXSetAttributeValue(AXSelectedText) returned AXError(-1)"})j"));

  if (!searches()) return;

  // A new entry takes the focus: the search finds it and the text goes there.
  ASSERT_TRUE(probe.send("NEW"));
  ASSERT_TRUE(probe.wait_line([](const std::string& l) { return l == "NEW"; }));
  nlohmann::json info;
  spin_until([&] {
    info = capture("new");
    return !info["pid"].is_null();
  });
  EXPECT_EQ(info["pid"], probe.pid());
  EXPECT_EQ(answer_of(commands::direct_insert_to_target(ctx(), "new", "мир"))["success"], true);
  ASSERT_TRUE(probe.wait_text("мир")) << probe.last_text();
}

// Names nothing: every capture searches.
class SilentFeed final : public platform::atspi::FocusFeed {
 public:
  std::optional<platform::atspi::FocusCandidate> candidate() const override { return std::nullopt; }
  void reconnect() override {}
};

// Watches the accessibility bus, as a monitor, for requests of an
// application's whole tree (org.a11y.atspi.Cache.GetItems) from anyone.
class TreeRequestWatch {
 public:
  TreeRequestWatch() {
    using platform::GObjectPtr;
    auto address = platform::atspi::environment_bus_address();
    if (!address) {
      GObjectPtr<GDBusConnection> session(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
      address = platform::atspi::session_bus_address(session.get());
    }
    if (!address) return;
    connection_.reset(g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    if (!connection_) return;
    filter_ = g_dbus_connection_add_filter(connection_.get(), count, &seen_, nullptr);
    const gchar* rules[] = {"type='method_call',interface='org.a11y.atspi.Cache'", nullptr};
    platform::VariantPtr reply(g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(^asu)", rules, 0U),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    watching_ = reply != nullptr;
  }
  ~TreeRequestWatch() {
    if (connection_) g_dbus_connection_remove_filter(connection_.get(), filter_);
  }
  TreeRequestWatch(const TreeRequestWatch&) = delete;
  TreeRequestWatch& operator=(const TreeRequestWatch&) = delete;

  bool watching() const { return watching_; }
  int seen() const { return seen_.load(); }

 private:
  // A monitor may send nothing: the calls it sees are counted and dropped
  // before GDBus could answer them.
  static GDBusMessage* count(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                             gpointer seen) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return message;
    if (g_strcmp0(g_dbus_message_get_member(message), "GetItems") == 0)
      ++*static_cast<std::atomic<int>*>(seen);
    g_object_unref(message);
    return nullptr;
  }

  std::atomic<int> seen_{0};  // outlives the connection whose filter counts into it
  platform::GObjectPtr<GDBusConnection> connection_;
  guint filter_ = 0;
  bool watching_ = false;
};

// Capture, searching too, asks no application for its whole tree, then or
// as the application changes afterwards: a client library's cache would,
// and a page process answering that while its document changes can crash.
TEST(SearchAftermath, NoApplicationIsAskedForItsWholeTree) {
  TreeRequestWatch watch;
  ASSERT_TRUE(watch.watching());
  probe::Probe probe;
  ASSERT_EQ(probe.start(TAVRIN_PROBE_PATH, "Searched probe"), "");
  fakes::FakeContext fx;
  platform::atspi::AtspiOptions options;
  options.feed = std::make_shared<SilentFeed>();
  fx.accessibility = platform::atspi::make_atspi_accessibility(std::move(options));
  ASSERT_TRUE(spin_until([&] {
    return answer_of(commands::capture_target(fx.context(), "r"))["pid"] == probe.pid();
  }));
  ASSERT_TRUE(probe.send("SET changed"));
  ASSERT_TRUE(probe.wait_text("changed"));
  spin_until([] { return false; }, 500ms);
  EXPECT_EQ(watch.seen(), 0);
}

TEST_F(DisplayTest, TrustCommandsAnswerTrueOnceTheDesktopSwitchIsOn) {
  // The switch starts off in this private session; only the prompting form
  // turns it on.
  EXPECT_EQ(commands::check_accessibility(ctx()), "false");
  EXPECT_EQ(commands::request_accessibility(ctx()), "true");
  EXPECT_EQ(commands::check_accessibility(ctx()), "true");
}

// Run where no accessibility bus can be reached.
TEST(NoAccessibilityBus, TrustCommandsAnswerFalseAndNothingHangs) {
  fakes::FakeContext fx;
  fx.accessibility = platform::atspi::make_atspi_accessibility();
  Context& ctx = fx.context();
  const auto start = Steady::now();
  EXPECT_EQ(commands::check_accessibility(ctx), "false");
  EXPECT_EQ(commands::request_accessibility(ctx), "false");
  EXPECT_EQ(*commands::capture_target(ctx, "r"),
            R"({"request_id":"r","pid":null,"window_title":""})");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(commands::log_accessibility_trust(ctx));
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
