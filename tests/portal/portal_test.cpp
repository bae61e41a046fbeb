// The portal backends against the fake desktop portal (run.sh starts it; its
// journal is TAVRIN_FAKE_PORTAL_JOURNAL).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/portal/portal_bus.h"
#include "platform/portal/portal_hotkeys.h"
#include "platform/portal/portal_keys.h"

namespace tavrin::platform::portal {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> journal() {
  const char* path = std::getenv("TAVRIN_FAKE_PORTAL_JOURNAL");
  std::vector<std::string> lines;
  if (path == nullptr) return lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Journal lines written after `from` lines, that start with `prefix`.
std::vector<std::string> since(size_t from, std::string_view prefix) {
  auto lines = journal();
  std::vector<std::string> out;
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].starts_with(prefix)) out.push_back(lines[i]);
  return out;
}

// Runs the default main context until `done` or `limit` passed.
void pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10'000);
  }
}

// Pumps until `n` journal lines after `from` start with `prefix` (events
// are sent without waiting for the portal).
void wait_lines(size_t from, std::string_view prefix, size_t n) {
  pump([&] { return since(from, prefix).size() >= n; }, 5s);
}

void control(const char* method, GVariant* params = nullptr) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kPortalName, "/org/tavrin/test/FakePortal", "org.tavrin.test.FakePortal", method, params,
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_NE(reply, nullptr) << error->message;
  g_variant_unref(reply);
  g_object_unref(bus);
}

struct Presses {
  std::vector<std::pair<Combination, HotkeyState>> seen;
  HotkeyHandler handler() {
    return [this](const Combination& c, HotkeyState s) { seen.emplace_back(c, s); };
  }
};

std::shared_ptr<PortalBus> connect_bus() {
  auto bus = PortalBus::connect(5s, "tavrin-portal-test");
  EXPECT_TRUE(bus) << bus.error();
  return bus ? *bus : nullptr;
}

// The replies to calls still in flight when the last test ends arrive
// before the process does.
class DrainEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    pump([] { return false; }, 500ms);
  }
};
const auto* const kDrain = ::testing::AddGlobalTestEnvironment(new DrainEnvironment);

const Combination kCtrlShiftF5{kModControl | kModShift, "F5"};
const Combination kAltKeyK{kModOption, "KeyK"};
const Combination kNoSuchKey{kModControl, "NoSuchKey"};

TEST(ShortcutTrigger, NamesModifiersThenTheKeysym) {
  const std::pair<Combination, std::string> cases[] = {
      {{kModControl | kModShift, "F5"}, "CTRL+SHIFT+F5"},
      {{kModOption, "KeyA"}, "ALT+a"},
      {{kModCommand, "Space"}, "LOGO+space"},
      {{kModControl | kModOption | kModShift | kModCommand, "NumpadAdd"},
       "CTRL+ALT+SHIFT+LOGO+KP_Add"},
      {{0, "F12"}, "F12"},
      {{kModControl, "Digit7"}, "CTRL+7"},
      {{kModControl, "NoSuchKey"}, ""},
  };
  for (const auto& [combination, trigger] : cases)
    EXPECT_EQ(shortcut_trigger(combination), trigger) << combination.code;
}

TEST(ShortcutTrigger, ADesktopsDescriptionIsTheSameTriggerWhateverItsOrderAndCase) {
  const struct {
    const char* trigger;
    const char* described;
    bool same;
  } cases[] = {
      {"F5", "F5", true},
      {"CTRL+SHIFT+F5", "Ctrl+Shift+F5", true},
      {"CTRL+ALT+k", "Alt+Ctrl+K", true},
      {"LOGO+space", "Meta+Space", true},
      {"CTRL+k", "Control+K", true},
      {"CTRL+SHIFT+F5", "F5", false},
      {"F5", "Ctrl+F5", false},
      {"ALT+a", "Alt+B", false},
      {"F5", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_trigger(c.trigger, c.described), c.same) << c.trigger << " / " << c.described;
}

TEST(Portal, BindsTheCombinationAndOneActivationIsOnePress) {
  auto bus = connect_bus();
  ASSERT_TRUE(bus);
  auto hotkeys = make_portal_hotkeys(bus);
  ASSERT_TRUE(hotkeys) << hotkeys.error();
  Presses presses;
  (*hotkeys)->set_handler(presses.handler());
  const size_t start = journal().size();
  ASSERT_TRUE((*hotkeys)->register_combination(kCtrlShiftF5));
  EXPECT_EQ(since(start, "GlobalShortcuts.CreateSession").size(), 1u);
  // Given with the session too: KDE's backend binds only those.
  EXPECT_EQ(since(start, "GlobalShortcuts.SessionShortcuts"),
            std::vector<std::string>{"GlobalShortcuts.SessionShortcuts dictation=CTRL+SHIFT+F5"});
  EXPECT_EQ(
      since(start, "GlobalShortcuts.BindShortcuts"),
      std::vector<std::string>{"GlobalShortcuts.BindShortcuts dictation=CTRL+SHIFT+F5 bound"});

  // Activated and Deactivated: one press, no release.
  control("Activate");
  pump([&] { return !presses.seen.empty(); }, 5s);
  pump([] { return false; }, 300ms);
  ASSERT_EQ(presses.seen.size(), 1u);
  EXPECT_EQ(presses.seen[0].first, kCtrlShiftF5);
  EXPECT_EQ(presses.seen[0].second, HotkeyState::kPressed);

  // Unregistered: the session is closed and activations are not reported.
  ASSERT_TRUE((*hotkeys)->unregister_combination(kCtrlShiftF5));
  wait_lines(start, "Session.Close GlobalShortcuts", 1);
  EXPECT_EQ(since(start, "Session.Close GlobalShortcuts").size(), 1u);
  EXPECT_FALSE((*hotkeys)->unregister_combination(kCtrlShiftF5));
}

// KDE's backend binds the shortcuts given with the session and answers
// with them; its BindShortcuts would open the desktop's shortcut settings.
TEST(Portal, ADesktopThatBindsWithTheSessionIsNotAskedAgainAndAKeptOtherKeyIsARefusal) {
  auto bus = connect_bus();
  ASSERT_TRUE(bus);
  auto hotkeys = make_portal_hotkeys(bus);
  ASSERT_TRUE(hotkeys) << hotkeys.error();
  Presses presses;
  (*hotkeys)->set_handler(presses.handler());
  control("BindWithSessions", g_variant_new("(bs)", TRUE, "Shift+Ctrl+F5"));
  size_t start = journal().size();
  ASSERT_TRUE((*hotkeys)->register_combination(kCtrlShiftF5));
  EXPECT_TRUE(since(start, "GlobalShortcuts.BindShortcuts").empty());
  control("Activate");
  pump([&] { return !presses.seen.empty(); }, 5s);
  ASSERT_EQ(presses.seen.size(), 1u);
  EXPECT_EQ(presses.seen[0].first, kCtrlShiftF5);

  // The desktop keeps another key for the shortcut: not bound as asked.
  start = journal().size();
  const auto refused = (*hotkeys)->register_combination(kAltKeyK);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "the desktop refused the shortcut: it keeps Shift+Ctrl+F5 for it (its shortcut "
            "settings change that)");
  EXPECT_EQ((*hotkeys)->last_refusal(), BindRefusal::kRefused);
  EXPECT_TRUE(since(start, "GlobalShortcuts.BindShortcuts").empty());
  wait_lines(start, "Session.Close GlobalShortcuts", 2);  // the old session and the refused one
  control("BindWithSessions", g_variant_new("(bs)", FALSE, ""));
}

TEST(Portal, ARefusedBindIsARefusalAndTheOldBindingComesBack) {
  auto bus = connect_bus();
  ASSERT_TRUE(bus);
  auto hotkeys = make_portal_hotkeys(bus);
  ASSERT_TRUE(hotkeys) << hotkeys.error();
  Presses presses;
  (*hotkeys)->set_handler(presses.handler());
  ASSERT_TRUE((*hotkeys)->register_combination(kCtrlShiftF5));
  EXPECT_EQ((*hotkeys)->last_refusal(), BindRefusal::kNone);

  // As set_hotkey changes the combination: release the old, bind the new,
  // bind the old again when the new is refused.
  control("RefuseNextBind");
  const size_t start = journal().size();
  ASSERT_TRUE((*hotkeys)->unregister_combination(kCtrlShiftF5));
  auto refused = (*hotkeys)->register_combination(kAltKeyK);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the desktop refused the shortcut");
  EXPECT_EQ((*hotkeys)->last_refusal(), BindRefusal::kRefused);
  ASSERT_TRUE((*hotkeys)->register_combination(kCtrlShiftF5));
  EXPECT_EQ((*hotkeys)->last_refusal(), BindRefusal::kNone);
  EXPECT_EQ(
      since(start, "GlobalShortcuts.BindShortcuts"),
      (std::vector<std::string>{"GlobalShortcuts.BindShortcuts dictation=ALT+k refused",
                                "GlobalShortcuts.BindShortcuts dictation=CTRL+SHIFT+F5 bound"}));

  control("Activate");
  pump([&] { return !presses.seen.empty(); }, 5s);
  ASSERT_EQ(presses.seen.size(), 1u);
  EXPECT_EQ(presses.seen[0].first, kCtrlShiftF5);
}

TEST(Portal, ADismissedOrUnansweredBindSaysSoAndBindsNothing) {
  auto bus = connect_bus();
  ASSERT_TRUE(bus);
  // A short wait for the answer: the unanswered case waits it out.
  auto hotkeys = make_portal_hotkeys(bus, 1s);
  ASSERT_TRUE(hotkeys) << hotkeys.error();
  struct Case {
    const char* control;
    const char* journal;
    BindRefusal refusal;
    const char* error;
    size_t requests_closed;  // the dialog the client gave up on
  };
  const Case cases[] = {
      {"DismissNextBind", "dismissed", BindRefusal::kDismissed, "the shortcut dialog was dismissed",
       0},
      {"IgnoreNextBind", "unanswered", BindRefusal::kUnanswered,
       "the desktop did not answer the shortcut request: BindShortcuts: the desktop portal did "
       "not answer",
       1},
  };
  for (const auto& c : cases) {
    control(c.control);
    const size_t start = journal().size();
    auto bound = (*hotkeys)->register_combination(kCtrlShiftF5);
    ASSERT_FALSE(bound) << c.control;
    EXPECT_EQ(bound.error(), c.error);
    EXPECT_EQ((*hotkeys)->last_refusal(), c.refusal) << c.control;
    EXPECT_EQ(since(start, "GlobalShortcuts.BindShortcuts"),
              std::vector<std::string>{std::string("GlobalShortcuts.BindShortcuts "
                                                   "dictation=CTRL+SHIFT+F5 ") +
                                       c.journal});
    // The session is closed without waiting for the portal's reply.
    pump([&] { return !since(start, "Session.Close GlobalShortcuts").empty(); }, 5s);
    EXPECT_EQ(since(start, "Session.Close GlobalShortcuts").size(), 1u) << c.control;
    const auto closed = since(start, "Request.Close");
    ASSERT_EQ(closed.size(), c.requests_closed) << c.control;
    for (const auto& line : closed)
      EXPECT_TRUE(line.starts_with("Request.Close /org/freedesktop/portal/desktop/request/") &&
                  !line.ends_with(" refused"))
          << line;
    EXPECT_FALSE((*hotkeys)->unregister_combination(kCtrlShiftF5)) << "nothing is bound";
  }
}

TEST(Portal, IgnoredPressesKeepTheBindingAndTheSameCombinationIsNotBoundAgain) {
  auto bus = connect_bus();
  ASSERT_TRUE(bus);
  auto hotkeys = make_portal_hotkeys(bus);
  ASSERT_TRUE(hotkeys) << hotkeys.error();
  Presses presses;
  (*hotkeys)->set_handler(presses.handler());
  const size_t start = journal().size();
  ASSERT_TRUE((*hotkeys)->register_combination(kCtrlShiftF5));

  // As the settings screen's picker listens twice and keeps the combination.
  for (int visit = 0; visit < 2; ++visit) {
    ASSERT_TRUE((*hotkeys)->ignore_presses(true));
    control("Activate");
    pump([] { return false; }, 500ms);
    EXPECT_TRUE(presses.seen.empty()) << "an activation while ignored is no press";
    ASSERT_TRUE((*hotkeys)->register_combination(kCtrlShiftF5));
  }
  EXPECT_EQ(since(start, "GlobalShortcuts.BindShortcuts").size(), 1u);
  EXPECT_TRUE(since(start, "Session.Close GlobalShortcuts").empty());

  // Registering again reports presses again.
  control("Activate");
  pump([&] { return !presses.seen.empty(); }, 5s);
  EXPECT_EQ(presses.seen.size(), 1u);

  // A press switch off and on, as an ended listening leaves it.
  ASSERT_TRUE((*hotkeys)->ignore_presses(true));
  ASSERT_TRUE((*hotkeys)->ignore_presses(false));
  control("Activate");
  pump([&] { return presses.seen.size() == 2; }, 5s);
  EXPECT_EQ(presses.seen.size(), 2u);
  EXPECT_EQ(since(start, "GlobalShortcuts.BindShortcuts").size(), 1u);
  ASSERT_TRUE((*hotkeys)->unregister_combination(kCtrlShiftF5));
}

TEST(Portal, AnActivationFromAnotherClientIsNoPress) {
  auto bus = connect_bus();
  ASSERT_TRUE(bus);
  auto hotkeys = make_portal_hotkeys(bus);
  ASSERT_TRUE(hotkeys) << hotkeys.error();
  Presses presses;
  (*hotkeys)->set_handler(presses.handler());
  const size_t start = journal().size();
  ASSERT_TRUE((*hotkeys)->register_combination(kCtrlShiftF5));
  auto created = since(start, "GlobalShortcuts.CreateSession ");
  ASSERT_EQ(created.size(), 1u);
  const std::string session = created[0].substr(created[0].find(' ') + 1);

  // A client of its own on the same bus sends the portal's signal.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(address, nullptr);
  GDBusConnection* impostor = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  ASSERT_NE(impostor, nullptr) << error->message;
  ASSERT_TRUE(g_dbus_connection_emit_signal(
      impostor, nullptr, kPortalPath, kShortcutsInterface, "Activated",
      g_variant_new("(osta{sv})", session.c_str(), "dictation", guint64{1}, nullptr), &error));
  g_dbus_connection_flush_sync(impostor, nullptr, nullptr);
  pump([] { return false; }, 500ms);
  EXPECT_TRUE(presses.seen.empty());
  g_object_unref(impostor);

  // The portal's own signal still is.
  control("Activate");
  pump([&] { return !presses.seen.empty(); }, 5s);
  EXPECT_EQ(presses.seen.size(), 1u);
}

std::filesystem::path token_file() {
  return std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "portal-test" / "token";
}

Result<std::shared_ptr<SyntheticKeys>> portal_keys(
    const std::shared_ptr<PortalBus>& bus,
    std::chrono::milliseconds start_timeout = kStartTimeout) {
  PortalKeysOptions options;
  options.bus = bus;
  options.token_file = [] { return std::optional<std::filesystem::path>(token_file()); };
  options.start_timeout = start_timeout;
  return make_portal_keys(std::move(options));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// prepare, waited for on the main loop.
Status prepared(SyntheticKeys& keys) {
  std::optional<Status> outcome;
  keys.prepare([&](Status s) { outcome = std::move(s); });
  pump([&] { return outcome.has_value(); }, 30s);
  if (!outcome) return Err("prepare did not answer");
  return *outcome;
}

void paste_chord(SyntheticKeys& keys, Modifiers modifiers) {
  ASSERT_TRUE(prepared(keys));
  auto source = keys.create_source();
  ASSERT_TRUE(source) << source.error();
  ASSERT_TRUE((*source)->post(Key::kV, true, modifiers));
  ASSERT_TRUE((*source)->post(Key::kV, false, modifiers));
}

TEST(Portal, APasteIsCtrlVOnTheKeyboardAndTheRestoreTokenIsReusedNextTime) {
  std::filesystem::remove_all(token_file().parent_path());
  auto bus = connect_bus();
  ASSERT_TRUE(bus);
  size_t start = journal().size();
  std::string first_token;
  {
    auto keys = portal_keys(bus);
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_TRUE(since(start, "RemoteDesktop.").empty()) << "no session before the first paste";
    EXPECT_FALSE((*keys)->ready());
    paste_chord(**keys, kShortcutModifier);
    paste_chord(**keys, kShortcutModifier | kShiftModifier);
    wait_lines(start, "RemoteDesktop.NotifyKeyboardKeycode", 10);
    EXPECT_EQ(since(start, "RemoteDesktop.CreateSession").size(), 1u) << "one session for both";
    EXPECT_EQ(since(start, "RemoteDesktop.SelectDevices"),
              std::vector<std::string>{
                  "RemoteDesktop.SelectDevices types=1 persist_mode=2 restore_token=-"});
    EXPECT_EQ(
        since(start, "RemoteDesktop.NotifyKeyboardKeycode"),
        (std::vector<std::string>{
            "RemoteDesktop.NotifyKeyboardKeycode 29 1", "RemoteDesktop.NotifyKeyboardKeycode 47 1",
            "RemoteDesktop.NotifyKeyboardKeycode 47 0", "RemoteDesktop.NotifyKeyboardKeycode 29 0",
            "RemoteDesktop.NotifyKeyboardKeycode 29 1", "RemoteDesktop.NotifyKeyboardKeycode 42 1",
            "RemoteDesktop.NotifyKeyboardKeycode 47 1", "RemoteDesktop.NotifyKeyboardKeycode 47 0",
            "RemoteDesktop.NotifyKeyboardKeycode 42 0",
            "RemoteDesktop.NotifyKeyboardKeycode 29 0"}));
    auto started = since(start, "RemoteDesktop.Start restore_token=");
    ASSERT_EQ(started.size(), 1u);
    first_token = started[0].substr(started[0].find('=') + 1);
    EXPECT_EQ(read_file(token_file()), first_token);
    struct stat st {};
    ASSERT_EQ(::stat(token_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The next start offers the kept token and keeps the new one.
  start = journal().size();
  auto keys = portal_keys(bus);
  ASSERT_TRUE(keys) << keys.error();
  paste_chord(**keys, kShortcutModifier);
  wait_lines(start, "RemoteDesktop.NotifyKeyboardKeycode", 4);
  EXPECT_EQ(since(start, "RemoteDesktop.SelectDevices"),
            std::vector<std::string>{"RemoteDesktop.SelectDevices types=1 persist_mode=2 "
                                     "restore_token=" +
                                     first_token});
  auto started = since(start, "RemoteDesktop.Start restore_token=");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(read_file(token_file()), started[0].substr(started[0].find('=') + 1));
}

TEST(Portal, ADroppedSourceReleasesWhatItPressed) {
  auto bus = connect_bus();
  ASSERT_TRUE(bus);
  auto keys = portal_keys(bus);
  ASSERT_TRUE(keys) << keys.error();
  {
    ASSERT_TRUE(prepared(**keys));
    auto source = (*keys)->create_source();
    ASSERT_TRUE(source) << source.error();
    const size_t start = journal().size();
    ASSERT_TRUE((*source)->post(Key::kV, true, kShortcutModifier | kShiftModifier));
    source->reset();
    wait_lines(start, "RemoteDesktop.NotifyKeyboardKeycode", 6);
    EXPECT_EQ(
        since(start, "RemoteDesktop.NotifyKeyboardKeycode"),
        (std::vector<std::string>{
            "RemoteDesktop.NotifyKeyboardKeycode 29 1", "RemoteDesktop.NotifyKeyboardKeycode 42 1",
            "RemoteDesktop.NotifyKeyboardKeycode 47 1", "RemoteDesktop.NotifyKeyboardKeycode 47 0",
            "RemoteDesktop.NotifyKeyboardKeycode 42 0",
            "RemoteDesktop.NotifyKeyboardKeycode 29 0"}));
  }
  // Closed once its keys are answered, which takes the main loop.
  const size_t start = journal().size();
  keys->reset();
  wait_lines(start, "Session.Close RemoteDesktop", 1);
}

// The real portal may hand calls to threads of its own: keys sent at once
// reached KWin out of order (V before its Ctrl, typing a "v").
TEST(Portal, EachKeyWaitsForTheAnswerToTheLastAndTheSessionClosesAfterThem) {
  auto bus = connect_bus();
  ASSERT_TRUE(bus);
  auto keys = portal_keys(bus);
  ASSERT_TRUE(keys) << keys.error();
  const auto ready = prepared(**keys);
  ASSERT_TRUE(ready) << ready.error();
  control("ReorderOverlappingKeys", g_variant_new("(b)", TRUE));
  const size_t start = journal().size();
  paste_chord(**keys, kShortcutModifier);
  keys->reset();  // the client quits at once: the releases still go, then the close
  wait_lines(start, "Session.Close RemoteDesktop", 1);
  auto lines = since(start, "RemoteDesktop.NotifyKeyboardKeycode");
  const auto closed = since(start, "Session.Close");
  EXPECT_EQ(lines, (std::vector<std::string>{"RemoteDesktop.NotifyKeyboardKeycode 29 1",
                                             "RemoteDesktop.NotifyKeyboardKeycode 47 1",
                                             "RemoteDesktop.NotifyKeyboardKeycode 47 0",
                                             "RemoteDesktop.NotifyKeyboardKeycode 29 0"}));
  const auto all = since(start, "");
  EXPECT_EQ(all.back().rfind("Session.Close RemoteDesktop", 0), 0u)
      << "the session is closed after its last key";
  EXPECT_EQ(closed.size(), 1u);
  control("ReorderOverlappingKeys", g_variant_new("(b)", FALSE));
}

TEST(Portal, ASessionTheDesktopClosedIsStartedAgainAtTheNextSource) {
  auto bus = connect_bus();
  ASSERT_TRUE(bus);
  auto keys = portal_keys(bus);
  ASSERT_TRUE(keys) << keys.error();
  const size_t start = journal().size();
  paste_chord(**keys, kShortcutModifier);
  wait_lines(start, "RemoteDesktop.NotifyKeyboardKeycode", 4);
  control("CloseRemoteSessions");
  pump([&] { return false; }, 300ms);
  EXPECT_FALSE((*keys)->ready());
  paste_chord(**keys, kShortcutModifier);
  wait_lines(start, "RemoteDesktop.NotifyKeyboardKeycode", 8);
  EXPECT_EQ(since(start, "RemoteDesktop.CreateSession").size(), 2u);
  EXPECT_TRUE(since(start, "RemoteDesktop.NotifyKeyboardKeycode refused").empty());
  EXPECT_EQ(since(start, "RemoteDesktop.NotifyKeyboardKeycode").size(), 8u);
  const size_t end = journal().size();
  keys->reset();
  wait_lines(end, "Session.Close RemoteDesktop", 1);
}

// A session handle that is no object path is refused as no session (it
// crashed the client in g_variant_new), and the next session works.
TEST(Portal, ASessionHandleThatIsNoObjectPathIsNoSession) {
  auto bus = connect_bus();
  ASSERT_TRUE(bus);
  auto hotkeys = make_portal_hotkeys(bus);
  ASSERT_TRUE(hotkeys) << hotkeys.error();
  auto keys = portal_keys(bus);
  ASSERT_TRUE(keys) << keys.error();
  const struct {
    const char* backend;
    std::function<Status()> use;
    const char* refusal;
  } cases[] = {
      {"shortcuts", [&] { return (*hotkeys)->register_combination(kAltKeyK); },
       "the desktop portal gave no shortcut session"},
      {"keyboard",
       [&]() -> Status {
         if (auto ok = prepared(**keys); !ok) return ok;
         auto source = (*keys)->create_source();
         if (!source) return Err(source.error());
         return (*source)->post(Key::kV, true, kShortcutModifier);
       },
       "the desktop portal gave no remote desktop session"},
  };
  for (const auto& c : cases) {
    control("BadSessionHandleNext");
    auto refused = c.use();
    ASSERT_FALSE(refused) << c.backend;
    EXPECT_NE(refused.error().find(c.refusal), std::string::npos) << refused.error();
    // The start-up takes it as a failed request and lets the X11 grab serve.
    if (std::string_view(c.backend) == "shortcuts") {
      EXPECT_EQ((*hotkeys)->last_refusal(), BindRefusal::kFailed);
    }
    EXPECT_TRUE(c.use()) << c.backend << ": the next session";
  }
  ASSERT_TRUE((*hotkeys)->unregister_combination(kAltKeyK));
  const size_t end = journal().size();
  keys->reset();
  wait_lines(end, "Session.Close RemoteDesktop", 1);  // once its keys are answered
}

// A Start nobody answers: once the wait is over the client closes the
// request (the desktop's dialog goes) and then the session; the paste fails,
// a consent that comes later types nothing, and the next paste asks anew.
TEST(Portal, AnUnansweredStartClosesItsDialogAndALateConsentTypesNothing) {
  auto bus = connect_bus();
  ASSERT_TRUE(bus);
  auto keys = portal_keys(bus, 1s);
  ASSERT_TRUE(keys) << keys.error();
  control("IgnoreNextStart");
  const size_t start = journal().size();
  const auto began = std::chrono::steady_clock::now();
  const Status outcome = prepared(**keys);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Start: the desktop portal did not answer");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1s) << "gave up early";

  const auto asked = since(start, "RemoteDesktop.Start unanswered ");
  ASSERT_EQ(asked.size(), 1u);
  const std::string request = asked[0].substr(asked[0].rfind(' ') + 1);
  const auto created = since(start, "RemoteDesktop.CreateSession ");
  ASSERT_EQ(created.size(), 1u);
  const std::string session = created[0].substr(created[0].rfind(' ') + 1);
  wait_lines(start, "Session.Close", 1);
  std::vector<std::string> closes;
  const auto lines = journal();
  for (size_t i = start; i < lines.size(); ++i)
    if (lines[i].starts_with("Request.Close") || lines[i].starts_with("Session.Close"))
      closes.push_back(lines[i]);
  EXPECT_EQ(closes, (std::vector<std::string>{"Request.Close " + request,
                                              "Session.Close RemoteDesktop " + session}))
      << "the dialog first, then the session";

  auto source = (*keys)->create_source();
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error(), "Start: the desktop portal did not answer");

  // The user grants it after all: nothing is typed, nothing is started.
  const size_t late = journal().size();
  control("AnswerIgnoredStart");
  wait_lines(late, "control AnswerIgnoredStart", 1);
  pump([] { return false; }, 300ms);
  EXPECT_FALSE((*keys)->ready());
  source = (*keys)->create_source();
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error(), "Start: the desktop portal did not answer");
  EXPECT_TRUE(since(late, "RemoteDesktop.").empty());

  // The next paste asks again, in a new dialog.
  paste_chord(**keys, kShortcutModifier);
  wait_lines(late, "RemoteDesktop.NotifyKeyboardKeycode", 4);
  EXPECT_EQ(since(late, "RemoteDesktop.CreateSession").size(), 1u);
  EXPECT_EQ(since(late, "RemoteDesktop.Start restore_token=").size(), 1u);
  EXPECT_EQ(since(late, "RemoteDesktop.NotifyKeyboardKeycode").size(), 4u);
  EXPECT_TRUE(since(late, "RemoteDesktop.NotifyKeyboardKeycode refused").empty());
}

TEST(Portal, TheStartWaitsTwoMinutesForTheUserByDefault) {
  EXPECT_EQ(PortalKeysOptions{}.start_timeout, std::chrono::minutes(2));
}

// The longest time the default main context went without running a 10 ms
// timer while `busy` held.
struct LoopWatch {
  gint64 last = g_get_monotonic_time();
  gint64 longest = 0;
  guint timer = g_timeout_add(10, &LoopWatch::tick, this);
  ~LoopWatch() { g_source_remove(timer); }
  static gboolean tick(gpointer data) {
    auto* w = static_cast<LoopWatch*>(data);
    const gint64 now = g_get_monotonic_time();
    w->longest = std::max(w->longest, now - w->last);
    w->last = now;
    return G_SOURCE_CONTINUE;
  }
  std::chrono::milliseconds longest_gap() const {
    return std::chrono::milliseconds(longest / 1000);
  }
};

// While the desktop's dialog is open (its answer 5 s late), the main loop
// goes on: a keyboard session's start and a shortcut's bind.
TEST(Portal, TheMainLoopRunsWhileTheDesktopAsks) {
  std::filesystem::remove_all(token_file().parent_path());
  auto bus = connect_bus();
  ASSERT_TRUE(bus);
  auto hotkeys = make_portal_hotkeys(bus);
  ASSERT_TRUE(hotkeys) << hotkeys.error();
  auto keys = portal_keys(bus);
  ASSERT_TRUE(keys) << keys.error();
  const struct {
    const char* what;
    std::function<void(std::function<void(std::string)>)> start;
  } cases[] = {
      {"keyboard",
       [&](auto done) { (*keys)->prepare([done](const Status& s) { done(s ? "" : s.error()); }); }},
      {"shortcut",
       [&](auto done) {
         (*hotkeys)->register_async(kCtrlShiftF5, [done](const BindResult& r) {
           done(r.outcome == BindOutcome::kBound ? "" : r.error);
         });
       }},
  };
  for (const auto& c : cases) {
    control("DelayNextConsent", g_variant_new("(u)", 5000u));
    std::optional<std::string> outcome;
    const auto began = std::chrono::steady_clock::now();
    LoopWatch watch;
    c.start([&](std::string error) { outcome = std::move(error); });
    pump([&] { return outcome.has_value(); }, 20s);
    pump([] { return false; }, 50ms);  // the watch sees a stall that ended just now
    ASSERT_TRUE(outcome) << c.what;
    EXPECT_EQ(*outcome, "") << c.what;
    EXPECT_GE(std::chrono::steady_clock::now() - began, 4500ms) << c.what << ": answered early";
    // Held for the answer, the loop would miss the whole 5 s; under a loaded
    // test run a timer is seen up to ~150 ms late without any hold.
    EXPECT_LT(watch.longest_gap(), 1000ms) << c.what;
  }
  // Both work once the answer has come.
  Presses presses;
  (*hotkeys)->set_handler(presses.handler());
  control("Activate");
  pump([&] { return !presses.seen.empty(); }, 5s);
  EXPECT_EQ(presses.seen.size(), 1u);
  const size_t start = journal().size();
  paste_chord(**keys, kShortcutModifier);
  wait_lines(start, "RemoteDesktop.NotifyKeyboardKeycode", 4);
  EXPECT_EQ(since(start, "RemoteDesktop.NotifyKeyboardKeycode").size(), 4u);
  EXPECT_TRUE(since(start, "RemoteDesktop.CreateSession").empty());
  ASSERT_TRUE((*hotkeys)->unregister_combination(kCtrlShiftF5));
}

// Asynchronous binds tell a refusal and an unsupported key apart, with the
// texts the waiting registration gives.
TEST(Portal, AnAsynchronousBindNamesItsOutcome) {
  auto bus = connect_bus();
  ASSERT_TRUE(bus);
  auto hotkeys = make_portal_hotkeys(bus);
  ASSERT_TRUE(hotkeys) << hotkeys.error();
  const struct {
    const char* control;
    Combination combination;
    BindOutcome outcome;
    std::string error;
  } cases[] = {
      {"RefuseNextBind", kAltKeyK, BindOutcome::kRefused, "the desktop refused the shortcut"},
      {nullptr, kNoSuchKey, BindOutcome::kFailed, "the key NoSuchKey is not supported"},
      {nullptr, kAltKeyK, BindOutcome::kBound, ""},
  };
  for (const auto& c : cases) {
    if (c.control != nullptr) control(c.control);
    std::optional<BindResult> result;
    bool returned = false;
    (*hotkeys)->register_async(c.combination, [&](BindResult r) {
      EXPECT_TRUE(returned) << "answered before register_async returned";
      result = std::move(r);
    });
    returned = true;
    pump([&] { return result.has_value(); }, 10s);
    ASSERT_TRUE(result) << c.combination.code;
    EXPECT_EQ(result->outcome, c.outcome) << c.combination.code;
    EXPECT_EQ(result->error, c.error);
  }
  ASSERT_TRUE((*hotkeys)->unregister_combination(kAltKeyK));
}

// A shortcut session the desktop closed is bound again at the next need,
// and only then.
TEST(Portal, AShortcutSessionTheDesktopClosedIsBoundAgain) {
  auto bus = connect_bus();
  ASSERT_TRUE(bus);
  auto hotkeys = make_portal_hotkeys(bus);
  ASSERT_TRUE(hotkeys) << hotkeys.error();
  Presses presses;
  (*hotkeys)->set_handler(presses.handler());
  ASSERT_TRUE((*hotkeys)->register_combination(kCtrlShiftF5));
  size_t start = journal().size();
  (*hotkeys)->bind_again_if_lost();  // in force: nothing to do
  pump([] { return false; }, 300ms);
  EXPECT_TRUE(since(start, "GlobalShortcuts.").empty());

  control("CloseShortcutSessions");
  pump([] { return false; }, 300ms);
  start = journal().size();
  (*hotkeys)->bind_again_if_lost();
  wait_lines(start, "GlobalShortcuts.BindShortcuts", 1);
  EXPECT_EQ(since(start, "GlobalShortcuts.CreateSession").size(), 1u);
  // Given with the session too: KDE's backend binds only those.
  EXPECT_EQ(since(start, "GlobalShortcuts.SessionShortcuts"),
            std::vector<std::string>{"GlobalShortcuts.SessionShortcuts dictation=CTRL+SHIFT+F5"});
  EXPECT_EQ(
      since(start, "GlobalShortcuts.BindShortcuts"),
      std::vector<std::string>{"GlobalShortcuts.BindShortcuts dictation=CTRL+SHIFT+F5 bound"});
  pump([] { return false; }, 300ms);
  control("Activate");
  pump([&] { return !presses.seen.empty(); }, 5s);
  ASSERT_EQ(presses.seen.size(), 1u);
  EXPECT_EQ(presses.seen[0].first, kCtrlShiftF5);
  // Still registered as it was: released as ever.
  ASSERT_TRUE((*hotkeys)->unregister_combination(kCtrlShiftF5));
}

// The process that owns the portal's name; 0 when none does.
guint32 portal_pid() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  guint32 pid = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
  }
  return pid;
}

// Ends the running fake portal and starts another (left running for the
// tests after this one), pumping meanwhile as the client's loop would.
void restart_portal() {
  const guint32 old = portal_pid();
  ASSERT_NE(old, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(old), SIGTERM), 0);
  pump([] { return portal_pid() == 0; }, 5s);
  ASSERT_EQ(portal_pid(), 0u) << "the old portal is still there";
  const char* fake = std::getenv("TAVRIN_FAKE_PORTAL");
  const char* journal_path = std::getenv("TAVRIN_FAKE_PORTAL_JOURNAL");
  ASSERT_NE(fake, nullptr);
  gchar* argv[] = {const_cast<gchar*>(fake), const_cast<gchar*>(journal_path), nullptr};
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr,
                            nullptr, &error))
      << error->message;
  pump([old] { return portal_pid() != 0 && portal_pid() != old; }, 5s);
  ASSERT_NE(portal_pid(), 0u) << "no new portal";
  pump([] { return false; }, 300ms);  // the client hears of the new owner
}

// A restarted portal is a new owner: it is registered with first, the
// shortcut is bound again with it at the next need and its activations
// count, and the next paste starts a keyboard session with it. Last of
// its suite: the tests after it would meet the new portal.
TEST(Portal, ARestartedPortalIsFollowed) {
  auto bus = connect_bus();
  ASSERT_TRUE(bus);
  auto hotkeys = make_portal_hotkeys(bus);
  ASSERT_TRUE(hotkeys) << hotkeys.error();
  auto keys = portal_keys(bus);
  ASSERT_TRUE(keys) << keys.error();
  Presses presses;
  (*hotkeys)->set_handler(presses.handler());
  ASSERT_TRUE((*hotkeys)->register_combination(kCtrlShiftF5));
  const size_t before = journal().size();
  paste_chord(**keys, kShortcutModifier);
  wait_lines(before, "RemoteDesktop.NotifyKeyboardKeycode", 4);
  const std::string old_owner = bus->owner();

  const size_t start = journal().size();
  testing::internal::CaptureStderr();
  restart_portal();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "[hotkey] the desktop portal stopped or restarted; the shortcut is bound again at the "
            "next need\n");
  EXPECT_NE(bus->owner(), old_owner);
  EXPECT_FALSE(bus->owner().empty());
  EXPECT_FALSE((*keys)->ready());
  const auto calls = since(start, "");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "Registry.Register tavrin-portal-test") << "registered before any call";

  (*hotkeys)->bind_again_if_lost();
  wait_lines(start, "GlobalShortcuts.BindShortcuts", 1);
  EXPECT_EQ(
      since(start, "GlobalShortcuts.BindShortcuts"),
      std::vector<std::string>{"GlobalShortcuts.BindShortcuts dictation=CTRL+SHIFT+F5 bound"});
  pump([] { return false; }, 300ms);
  control("Activate");
  pump([&] { return !presses.seen.empty(); }, 5s);
  EXPECT_EQ(presses.seen.size(), 1u) << "an activation of the new portal is a press";

  paste_chord(**keys, kShortcutModifier);
  wait_lines(start, "RemoteDesktop.NotifyKeyboardKeycode", 4);
  EXPECT_EQ(since(start, "RemoteDesktop.CreateSession").size(), 1u);
  EXPECT_EQ(since(start, "RemoteDesktop.NotifyKeyboardKeycode").size(), 4u);
  ASSERT_TRUE((*hotkeys)->unregister_combination(kCtrlShiftF5));
}

TEST(NoPortalInterfaces, TheBackendsAreNotMade) {
  auto bus = connect_bus();
  ASSERT_TRUE(bus);
  auto hotkeys = make_portal_hotkeys(bus);
  ASSERT_FALSE(hotkeys);
  EXPECT_NE(hotkeys.error().find(kShortcutsInterface), std::string::npos) << hotkeys.error();
  auto keys = portal_keys(bus);
  ASSERT_FALSE(keys);
  EXPECT_NE(keys.error().find(kRemoteDesktopInterface), std::string::npos) << keys.error();
}

}  // namespace
}  // namespace tavrin::platform::portal
