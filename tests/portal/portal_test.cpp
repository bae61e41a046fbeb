// The portal backends against the fake desktop portal (run.sh starts it; its
// journal is TAVRIN_FAKE_PORTAL_JOURNAL).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

void control(const char* method) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kPortalName, "/org/tavrin/test/FakePortal", "org.tavrin.test.FakePortal", method,
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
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

const Combination kCtrlShiftF5{kModControl | kModShift, "F5"};
const Combination kAltKeyK{kModOption, "KeyK"};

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
  EXPECT_EQ(since(start, "Session.Close GlobalShortcuts").size(), 1u);
  EXPECT_FALSE((*hotkeys)->unregister_combination(kCtrlShiftF5));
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
  };
  const Case cases[] = {
      {"DismissNextBind", "dismissed", BindRefusal::kDismissed,
       "the shortcut dialog was dismissed"},
      {"IgnoreNextBind", "unanswered", BindRefusal::kUnanswered,
       "the desktop did not answer the shortcut request: BindShortcuts: the desktop portal did "
       "not answer"},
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
    EXPECT_EQ(since(start, "Session.Close GlobalShortcuts").size(), 1u) << c.control;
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

Result<std::shared_ptr<SyntheticKeys>> portal_keys(const std::shared_ptr<PortalBus>& bus) {
  PortalKeysOptions options;
  options.bus = bus;
  options.token_file = [] { return std::optional<std::filesystem::path>(token_file()); };
  return make_portal_keys(std::move(options));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void paste_chord(SyntheticKeys& keys, Modifiers modifiers) {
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
    paste_chord(**keys, kShortcutModifier);
    paste_chord(**keys, kShortcutModifier | kShiftModifier);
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
    auto source = (*keys)->create_source();
    ASSERT_TRUE(source) << source.error();
    const size_t start = journal().size();
    ASSERT_TRUE((*source)->post(Key::kV, true, kShortcutModifier | kShiftModifier));
    source->reset();
    EXPECT_EQ(
        since(start, "RemoteDesktop.NotifyKeyboardKeycode"),
        (std::vector<std::string>{
            "RemoteDesktop.NotifyKeyboardKeycode 29 1", "RemoteDesktop.NotifyKeyboardKeycode 42 1",
            "RemoteDesktop.NotifyKeyboardKeycode 47 1", "RemoteDesktop.NotifyKeyboardKeycode 47 0",
            "RemoteDesktop.NotifyKeyboardKeycode 42 0",
            "RemoteDesktop.NotifyKeyboardKeycode 29 0"}));
  }
}

TEST(Portal, ASessionTheDesktopClosedIsStartedAgainAtTheNextSource) {
  auto bus = connect_bus();
  ASSERT_TRUE(bus);
  auto keys = portal_keys(bus);
  ASSERT_TRUE(keys) << keys.error();
  const size_t start = journal().size();
  paste_chord(**keys, kShortcutModifier);
  control("CloseRemoteSessions");
  pump([&] { return false; }, 300ms);
  paste_chord(**keys, kShortcutModifier);
  EXPECT_EQ(since(start, "RemoteDesktop.CreateSession").size(), 2u);
  EXPECT_TRUE(since(start, "RemoteDesktop.NotifyKeyboardKeycode refused").empty());
  EXPECT_EQ(since(start, "RemoteDesktop.NotifyKeyboardKeycode").size(), 8u);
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
    EXPECT_TRUE(c.use()) << c.backend << ": the next session";
  }
  ASSERT_TRUE((*hotkeys)->unregister_combination(kAltKeyK));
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
