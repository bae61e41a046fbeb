/*
 * Exercises the global hotkey from its text form to the key press, using fake key backends that
 * record their calls as strings such as "register F5". The first tests parse text into a
 * combination of modifier flags and a key code, and check which keys may stand without a modifier.
 * The fixtures then drive start-up registration and the suspend, resume and set commands,
 * comparing three things that can differ: the combination in force in the shared state, the text
 * in the settings file, and the calls the backend saw. Later fixtures put a route with a desktop
 * and a fallback grab in place of the single fake, and then delay the desktop's answers. Most
 * fixture tests register the stored hotkey first and clear the call list, so that later
 * expectations cover just the step under test.
 */
#include "shell/hotkey.h"

#include <gtest/gtest.h>

#include <sstream>

#include "bridge/names.h"
#include "commands/commands.h"
#include "platform/fake/fake_hotkeys.h"
#include "platform/routes/hotkey_route.h"
#include "records_fixture.h"
#include "settings/settings.h"
#include "state/app_state.h"

namespace tavrin {
namespace {

using platform::Combination;
using platform::HotkeyState;
using platform::fake::FakeHotkeys;
namespace mod = platform;

// One accepted spelling with its parsed form. The code is the canonical key name, so both "k" and
// "K" are expected as "KeyK".
struct Valid {
  const char* text;
  uint8_t modifiers;
  const char* code;
};

TEST(CombinationGrammar, ReadsModifiersAndKeysAsTheSettingsStoreThem) {
  // Modifiers are flags joined with OR, so repeats and synonyms add nothing: three times "Ctrl"
  // gives the same value as one, and the four names in the "Super+Command+..." row all set the
  // command flag. Case is ignored for modifiers and keys alike.
  const Valid cases[] = {
      {"F5", 0, "F5"},
      {"ctrl + shift + k", mod::kModControl | mod::kModShift, "KeyK"},
      {" Ctrl\t+K ", mod::kModControl, "KeyK"},  // with "+", blanks are trimmed
      {"cmd+k", mod::kModCommand, "KeyK"},
      {"Super+Command+CmdOrCtrl+CommandOrControl+A", mod::kModCommand, "KeyA"},
      {"Option+Alt+Shift+Control+Ctrl+F12", mod::kModOption | mod::kModShift | mod::kModControl,
       "F12"},
      {"Ctrl+Ctrl+Ctrl+Space", mod::kModControl, "Space"},
      {"CTRL+ALT+SHIFT+CMD+F24",
       mod::kModControl | mod::kModOption | mod::kModShift | mod::kModCommand, "F24"},
      {"Alt+=", mod::kModOption, "Equal"},
      {"Ctrl+`", mod::kModControl, "Backquote"},
      {"Ctrl+\\", mod::kModControl, "Backslash"},
      {"shift+'", mod::kModShift, "Quote"},
  };
  for (const auto& c : cases) {
    auto r = hotkey::parse_combination(c.text);
    // Must stay an ASSERT: the next line dereferences the result, which holds a combination only
    // on success.
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, (Combination{c.modifiers, c.code})) << c.text;
  }
}

// Each group is compared with its own first name, so the test proves that the names are
// interchangeable without fixing the code they map to. Two spellings that drifted apart would
// register as different keys.
TEST(CombinationGrammar, TwoNamesOfOneKeyGiveTheSameCombination) {
  const std::vector<std::vector<const char*>> groups = {
      {"A", "a", "KeyA", "keya"},
      {"1", "Digit1"},
      {"Up", "ArrowUp"},
      {"Down", "ArrowDown"},
      {"Num0", "Numpad0"},
      {"Esc", "Escape"},
      {"NumAdd", "NumPlus", "NumpadAdd", "NumpadPlus"},
      {",", "Comma"},
      {"[", "BracketLeft"},
      {"Pause", "PauseBreak"},
      {"VolumeUp", "AudioVolumeUp"},
      {"MediaTrackPrev", "MediaTrackPrevious"},
  };
  for (const auto& names : groups) {
    auto first = hotkey::parse_combination(std::string("Ctrl+") + names[0]);
    ASSERT_TRUE(first) << names[0];
    for (const char* name : names) {
      auto r = hotkey::parse_combination(std::string("Ctrl+") + name);
      ASSERT_TRUE(r) << name;
      EXPECT_EQ(*r, *first) << name << " vs " << names[0];
    }
  }
}

// Names are upper case here, where other tests use mixed or lower case. Each is parsed bare as
// well as with all four modifiers, which shows that the parser itself accepts a lone "A"; refusing
// it is left to check_not_typing_key.
TEST(CombinationGrammar, EveryListedKeyNameParsesUnderTheSettingsScreensModifiers) {
  std::vector<std::string> names;
  for (char c = 'A'; c <= 'Z'; ++c) {
    names.emplace_back(1, c);
    names.push_back(std::string("KEY") + c);
  }
  for (char c = '0'; c <= '9'; ++c) {
    names.emplace_back(1, c);
    names.push_back(std::string("NUM") + c);
    names.push_back(std::string("DIGIT") + c);
    names.push_back(std::string("NUMPAD") + c);
  }
  // F1 to F24 are the whole range: F0 and F25 are expected to be unknown keys in the refusal test.
  for (int f = 1; f <= 24; ++f) names.push_back(std::string("F").append(std::to_string(f)));
  // Names are split at whitespace by the stream, so the blank key can appear here only by its name
  // SPACE.
  std::istringstream rest(
      "` \\ [ ] , - . / ' ; = UP TAB END ESC HOME DOWN LEFT PAUSE COMMA EQUAL MINUS QUOTE SLASH "
      "ENTER SPACE RIGHT PERIOD DELETE INSERT PAGEUP NUMADD ESCAPE ARROWUP NUMLOCK NUMPLUS "
      "CAPSLOCK PAGEDOWN NUMENTER NUMEQUAL VOLUMEUP BACKQUOTE BACKSLASH SEMICOLON BACKSPACE "
      "ARROWDOWN ARROWLEFT NUMPADADD NUMDIVIDE MEDIAPLAY MEDIASTOP PAUSEBREAK SCROLLLOCK "
      "ARROWRIGHT NUMPADPLUS NUMDECIMAL VOLUMEDOWN VOLUMEMUTE MEDIAPAUSE BRACKETLEFT PRINTSCREEN "
      "NUMPADENTER NUMPADEQUAL NUMMULTIPLY NUMSUBTRACT BRACKETRIGHT NUMPADDIVIDE NUMPADDECIMAL "
      "AUDIOVOLUMEUP NUMPADMULTIPLY NUMPADSUBTRACT MEDIAPLAYPAUSE MEDIATRACKNEXT MEDIATRACKPREV "
      "AUDIOVOLUMEDOWN AUDIOVOLUMEMUTE MEDIATRACKPREVIOUS");
  for (std::string n; rest >> n;) names.push_back(n);
  for (const auto& n : names) {
    EXPECT_TRUE(hotkey::parse_combination(n)) << n;
    EXPECT_TRUE(hotkey::parse_combination("Ctrl+Alt+Shift+Cmd+" + n)) << n;
  }
}

// The texts are compared exactly because set_hotkey passes them on inside its own error. The
// offending token is quoted as typed, and the first wrong token decides: "Hyper+K" complains about
// Hyper although K is a valid key. After the key nothing may follow, not even a modifier, so
// "K+Ctrl" fails at "Ctrl". A token of blanks trims to nothing and counts as empty.
TEST(CombinationGrammar, RefusesWhatIsNotOneKeyAfterModifiers) {
  const std::pair<const char*, const char*> cases[] = {
      {" F5", "unknown key ` F5`"},  // no "+": read untrimmed
      {"F5 ", "unknown key `F5 `"},
      {"", "empty token"},
      {"Shift+Alt", "no key, only modifiers"},
      {"Ctrl", "no key, only modifiers"},
      {"K+Ctrl", "unexpected `Ctrl` after the key"},
      {"Ctrl+K+L", "unexpected `L` after the key"},
      {"Ctrl++K", "empty token"},
      {"+K", "empty token"},
      {"K+", "empty token"},
      {"Ctrl+ \t+K", "empty token"},
      {"Ctrl+F25", "unknown key `F25`"},
      {"Ctrl+F0", "unknown key `F0`"},
      {"Hyper+K", "unknown key `Hyper`"},
      {"Ctrl+KeyAB", "unknown key `KeyAB`"},
      {"Ctrl+\xC3\xA9", "unknown key `\xC3\xA9`"},
  };
  for (const auto& [text, error] : cases) {
    auto r = hotkey::parse_combination(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

// The rule looks at the parsed key and its modifiers. Shift does not lift the refusal, since Shift
// with a letter still types: "Shift+K" is refused, while "Ctrl+Shift+K" and "Alt+Shift+A" pass.
// Keys such as F5, Home or Backspace pass bare. Numpad keys, Enter and Tab count as typing keys.
TEST(TypingKeyAlone, RefusedWithoutAModifierAllowedWithOneOrWhenItTypesNothing) {
  struct Case {
    const char* text;
    bool refused;
  };
  const Case cases[] = {
      {"K", true},
      {"a", true},
      {"7", true},
      {"Digit0", true},
      {"Space", true},
      {"Enter", true},
      {"Tab", true},
      {"-", true},
      {"=", true},
      {"`", true},
      {"Quote", true},
      {"Num5", true},
      {"NumpadAdd", true},
      {"NumpadEnter", true},
      {"F5", false},
      {"F24", false},
      {"Escape", false},
      {"Up", false},
      {"Home", false},
      {"Backspace", false},
      {"CapsLock", false},
      {"PrintScreen", false},
      {"MediaPlay", false},
      {"Shift+K", true},
      {"Shift+7", true},
      {"Shift+Space", true},
      {"Shift+Quote", true},
      {"Shift+F5", false},
      {"Ctrl+Shift+K", false},
      {"Alt+Shift+A", false},
      {"Ctrl+Space", false},
      {"Alt+7", false},
      {"Cmd+A", false},
      {"Ctrl+Alt+-", false},
  };
  for (const auto& c : cases) {
    auto combination = hotkey::parse_combination(c.text);
    ASSERT_TRUE(combination) << c.text;
    // The combination decides the outcome; the text is passed along so that the message can quote
    // what the user wrote, for example "Digit0" and not a canonical form.
    auto s = hotkey::check_not_typing_key(*combination, c.text);
    // The result is false when it carries an error, so the negation reads as "refused".
    EXPECT_EQ(!s, c.refused) << c.text;
    if (c.refused) {
      EXPECT_EQ(s.error(),
                "`" + std::string(c.text) + "` types a character: hold Ctrl, Alt or Super with it");
      // The settings page tells this refusal by its mark.
      EXPECT_NE(s.error().find(bridge::refusal_mark("hotkey_typing")), std::string::npos);
    }
  }
}

// Wires one fake backend and a fresh AppState into the fixture's context, so the commands and the
// test look at the same objects.
class HotkeyTest : public testing_records::RecordsTest {
 protected:
  HotkeyTest() {
    fx_.state = state_;
    fx_.hotkeys = keys_;
    // Connects the backend to on_hotkey as the application would, so that send() on the fake ends
    // as an event in fx_.app. The lambda holds a bare this, so the handler must not be called
    // after the fixture is gone.
    keys_->set_handler(
        [this](const Combination& c, HotkeyState s) { hotkey::on_hotkey(fx_.app, c, s); });
  }
  // Writes through settings directly and so skips the checks of set_hotkey. That lets a test store
  // text the command would refuse, such as " F5" or "k". It loads first so that just the hotkey
  // field changes.
  void store_hotkey(const std::string& text) {
    auto s = settings::load(env());
    s.hotkey = text;
    ASSERT_TRUE(settings::save(env(), s));
  }
  // Returns a copy made under the lock, so the lock is not held while the test goes on to call
  // commands that need the same state. nullopt means no combination is in force.
  std::optional<Combination> registered() { return *lock_or_die(state_->hotkey); }
  // Raw file text, so that comparing it before and after also shows changes to anything besides
  // the hotkey field.
  std::string settings_text() { return read(data_ / "settings.json"); }
  // Counts over all events since the fixture was built; nothing resets it. A test that has already
  // sent presses must compare with an earlier count.
  size_t presses() {
    size_t n = 0;
    for (const auto& e : fx_.app.events()) n += e.event == "hotkey-pressed" && e.payload == "null";
    return n;
  }

  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<FakeHotkeys> keys_ = std::make_shared<FakeHotkeys>();
  // The fallback combination that start-up registers when the stored text is missing or unusable.
  const Combination f5_{0, "F5"};
};

TEST_F(HotkeyTest, StartUpRegistersTheStoredCombinationAndLogsItsText) {
  store_hotkey("ctrl + shift + k");
  // Capturing starts after the store, so the exact comparison covers the output of register_stored
  // alone.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[settings] loaded hotkey: ctrl + shift + k\n");
  const Combination want{mod::kModControl | mod::kModShift, "KeyK"};
  // The log above keeps the stored spelling, while the backend receives the canonical key code.
  EXPECT_EQ(keys_->calls, (std::vector<std::string>{"register Ctrl+Shift+KeyK"}));
  EXPECT_EQ(registered(), want);
}

// The fallback affects just what is registered. get_hotkey still answers with the stored text as a
// JSON string, so the combination in force and the reported text differ here: F5 against " F5".
TEST_F(HotkeyTest, AnUnparsableStoredTextRegistersF5AndStaysInTheFile) {
  store_hotkey(" F5");
  const std::string before = settings_text();
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  EXPECT_EQ(registered(), f5_);
  EXPECT_EQ(settings_text(), before);
  EXPECT_EQ(commands::get_hotkey(ctx()).value(), "\" F5\"");
}

TEST_F(HotkeyTest, MissingSettingsRegisterF5) {
  // No store_hotkey call comes before this, so the settings come from their defaults, and
  // get_hotkey reports F5 too.
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  EXPECT_EQ(registered(), f5_);
  EXPECT_EQ(commands::get_hotkey(ctx()).value(), "\"F5\"");
}

// Unlike unusable text, a refusal by the backend does not lead to F5: the single recorded call
// shows that no second registration is tried, and the backend's own message comes back unwrapped.
TEST_F(HotkeyTest, ARefusedRegistrationAtStartUpIsTheErrorWithoutRetry) {
  store_hotkey("Ctrl+F7");
  // The fake looks up refusals by key code without modifiers, so this entry also refuses Ctrl+F7.
  keys_->refuse["F7"] = "taken";
  auto r = hotkey::register_stored(ctx());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "taken");
  EXPECT_EQ(keys_->calls, (std::vector<std::string>{"register Ctrl+F7"}));
  EXPECT_EQ(registered(), std::nullopt);
}

TEST_F(HotkeyTest, ALoggedTextWithControlCharactersStaysOnOneLine) {
  store_hotkey("F5\n[settings] hotkey set to X");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  // The newline is written as a backslash and an n, so stored text cannot pass for a log entry of
  // its own. The exact match also shows that unparsable text falls back to F5 without a further
  // line, whereas a stored typing key logs one.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[settings] loaded hotkey: F5\\n[settings] hotkey set to X\n");
}

TEST_F(HotkeyTest, EachPressEmitsOneHotkeyPressedAndReleasesNothing) {
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  keys_->send(f5_, HotkeyState::kPressed);
  keys_->send(f5_, HotkeyState::kReleased);
  keys_->send(f5_, HotkeyState::kPressed);
  EXPECT_EQ(presses(), 2u);
  // Three sends but two events in total: the release between the presses adds no event of any
  // name.
  EXPECT_EQ(fx_.app.events().size(), 2u);
  EXPECT_EQ(fx_.app.events()[0].target, "");  // to every window
}

TEST_F(HotkeyTest, SetHotkeyReplacesTheRegistrationThenStoresTheTextAsGiven) {
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  keys_->calls.clear();
  testing::internal::CaptureStderr();
  auto r = commands::set_hotkey(ctx(), "cmd+k");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[settings] hotkey set to cmd+k\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "null");
  // The old combination is given up before the new one is requested. This order is what makes
  // putting the old one back necessary when the new one is refused.
  EXPECT_EQ(keys_->calls, (std::vector<std::string>{"unregister F5", "register Cmd+KeyK"}));
  EXPECT_EQ(registered(), (Combination{mod::kModCommand, "KeyK"}));
  EXPECT_EQ(settings::load(env()).hotkey, "cmd+k");  // not normalised
  EXPECT_EQ(commands::get_hotkey(ctx()).value(), "\"cmd+k\"");
}

TEST_F(HotkeyTest, SetHotkeyWithTheCombinationInForceRegistersItAgainAndRewritesTheFile) {
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  keys_->calls.clear();
  // "f5" parses to the combination already in force, yet the call is not skipped: the backend is
  // asked again and the file takes the new spelling.
  ASSERT_TRUE(commands::set_hotkey(ctx(), "f5"));
  EXPECT_EQ(keys_->calls, (std::vector<std::string>{"unregister F5", "register F5"}));
  EXPECT_EQ(settings::load(env()).hotkey, "f5");
}

// Parsing comes before the old combination is released, so a bad text costs nothing: no backend
// call, the same registration, and no settings file, since start-up does not create one either.
TEST_F(HotkeyTest, AnUnparsableComboChangesNothing) {
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  keys_->calls.clear();
  for (const char* combo : {"Shift+Alt", "K+Ctrl", "Ctrl++K"}) {
    auto r = commands::set_hotkey(ctx(), combo);
    ASSERT_FALSE(r) << combo;
    EXPECT_EQ(r.error(), "invalid shortcut '" + std::string(combo) +
                             "': " + hotkey::parse_combination(combo).error());
  }
  EXPECT_TRUE(keys_->calls.empty());
  EXPECT_EQ(registered(), f5_);
  EXPECT_FALSE(std::filesystem::exists(data_ / "settings.json"));
}

TEST_F(HotkeyTest, ABareTypingKeyIsRefusedAndChangesNothing) {
  store_hotkey("F5");
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  const std::string before = settings_text();
  keys_->calls.clear();
  // These texts parse, so it is the typing-key check that refuses them, and it too runs before
  // anything is released. "shift+1" shows that the message keeps the user's case.
  for (const char* combo : {"K", "Space", "5", "Shift+A", "shift+1"}) {
    auto r = commands::set_hotkey(ctx(), combo);
    ASSERT_FALSE(r) << combo;
    EXPECT_EQ(r.error(), "invalid shortcut '" + std::string(combo) + "': `" + combo +
                             "` types a character: hold Ctrl, Alt or Super with it");
  }
  EXPECT_TRUE(keys_->calls.empty());
  EXPECT_EQ(registered(), f5_);
  EXPECT_EQ(settings_text(), before);
}

// Start-up applies the same typing-key rule as set_hotkey, but answers with the F5 fallback where
// the command returns an error.
TEST_F(HotkeyTest, AStoredTypingKeyAloneRegistersF5AndStaysInTheFile) {
  store_hotkey("k");
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  EXPECT_EQ(keys_->calls, (std::vector<std::string>{"register F5"}));
  EXPECT_EQ(commands::get_hotkey(ctx()).value(), "\"k\"");
}

// An older version took Shift with a letter, which eats that capital.
TEST_F(HotkeyTest, AStoredShiftLetterRegistersF5WithOneLineAndStaysInTheFile) {
  store_hotkey("Shift+A");
  const std::string before = settings_text();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(keys_->calls, (std::vector<std::string>{"register F5"}));
  EXPECT_EQ(settings_text(), before);
  EXPECT_EQ(commands::get_hotkey(ctx()).value(), "\"Shift+A\"");
  EXPECT_NE(log.find("[settings] stored hotkey not used: `Shift+A` types a character: hold Ctrl, "
                     "Alt or Super with it; F5 instead\n"),
            std::string::npos)
      << log;
}

TEST_F(HotkeyTest, SuspendReleasesTheCombinationUntilResumeOrSet) {
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  keys_->calls.clear();
  ASSERT_TRUE(commands::suspend_hotkey(ctx()));
  ASSERT_TRUE(commands::suspend_hotkey(ctx()));  // once released, nothing more to do
  // A press sent while suspended must not reach the application, because the user may be pressing
  // that very key to choose it.
  keys_->send(f5_, HotkeyState::kPressed);
  EXPECT_EQ(presses(), 0u);
  ASSERT_TRUE(commands::resume_hotkey(ctx()));
  ASSERT_TRUE(commands::resume_hotkey(ctx()));
  keys_->send(f5_, HotkeyState::kPressed);
  EXPECT_EQ(presses(), 1u);
  // Two suspends and two resumes leave one call each, so repeating either command has no effect on
  // the backend.
  EXPECT_EQ(keys_->calls, (std::vector<std::string>{"unregister F5", "register F5"}));
  EXPECT_EQ(registered(), f5_);

  // set_hotkey while suspended: the released combination is not unregistered again.
  keys_->calls.clear();
  ASSERT_TRUE(commands::suspend_hotkey(ctx()));
  ASSERT_TRUE(commands::set_hotkey(ctx(), "Ctrl+K"));
  EXPECT_EQ(keys_->calls, (std::vector<std::string>{"unregister F5", "register Ctrl+KeyK"}));
  ASSERT_TRUE(commands::resume_hotkey(ctx()));  // nothing suspended any more
  // Still the two calls from before: a successful set ends the suspension, so this resume must not
  // register anything.
  EXPECT_EQ(keys_->calls.size(), 2u);

  // A refused combination while suspended puts the released one back.
  keys_->calls.clear();
  keys_->refuse["F7"] = "taken";
  ASSERT_TRUE(commands::suspend_hotkey(ctx()));
  ASSERT_FALSE(commands::set_hotkey(ctx(), "F7"));
  // The first call belongs to suspend, the other two to set_hotkey. The user needs no separate
  // resume after a refusal, because the restore ends with the earlier combination registered.
  EXPECT_EQ(keys_->calls, (std::vector<std::string>{"unregister Ctrl+KeyK", "register F7",
                                                    "register Ctrl+KeyK"}));
  EXPECT_EQ(registered(), (Combination{mod::kModControl, "KeyK"}));
}

TEST_F(HotkeyTest, AFailedResumeLeavesNoneInForce) {
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  ASSERT_TRUE(commands::suspend_hotkey(ctx()));
  keys_->refuse["F5"] = "taken meanwhile";
  auto r = commands::resume_hotkey(ctx());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "register again: taken meanwhile");
  // The state must say that nothing is in force and not keep the old value; otherwise the next set
  // would try to unregister a combination the backend no longer holds.
  EXPECT_EQ(registered(), std::nullopt);
  keys_->refuse.clear();
  ASSERT_TRUE(commands::set_hotkey(ctx(), "F8"));
  EXPECT_EQ(registered(), (Combination{0, "F8"}));
}

TEST_F(HotkeyTest, ARefusedComboPutsThePreviousBackAndLeavesTheFile) {
  store_hotkey("F5");
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  const std::string before = settings_text();
  keys_->calls.clear();
  keys_->refuse["F7"] = "the combination is already taken by another application";
  auto r = commands::set_hotkey(ctx(), "Ctrl+F7");
  ASSERT_FALSE(r);
  // The message names the combination as the user typed it, followed by the backend's reason.
  EXPECT_EQ(r.error(),
            "register 'Ctrl+F7': the combination is already taken by another application");
  EXPECT_EQ(keys_->calls,
            (std::vector<std::string>{"unregister F5", "register Ctrl+F7", "register F5"}));
  EXPECT_EQ(registered(), f5_);
  // The file is written after a successful registration, so a refused combination never reaches
  // it.
  EXPECT_EQ(settings_text(), before);
  EXPECT_EQ(commands::get_hotkey(ctx()).value(), "\"F5\"");
  keys_->send(f5_, HotkeyState::kPressed);  // the old combination still works
  EXPECT_EQ(presses(), 1u);
}

// Covers a double failure: F7 is refused and then F5 cannot be restored. The command still fails,
// and the state must go to empty so that the later F8 starts without an unregister.
TEST_F(HotkeyTest, WhenThePreviousCannotBeRegisteredAgainNoneIsInForce) {
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  keys_->refuse["F7"] = "taken";
  keys_->refuse["F5"] = "gone";
  ASSERT_FALSE(commands::set_hotkey(ctx(), "F7"));
  EXPECT_EQ(registered(), std::nullopt);
  keys_->refuse.clear();
  ASSERT_TRUE(commands::set_hotkey(ctx(), "F8"));  // nothing to unregister
  EXPECT_EQ(registered(), (Combination{0, "F8"}));
}

TEST_F(HotkeyTest, AFailedSaveKeepsTheNewCombinationInForceAndTheOldTextInTheFile) {
  store_hotkey("F5");
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  const std::string before = settings_text();
  // Set after store_hotkey, whose own save has to succeed.
  fail_at(files::Step::kWrite);
  testing::internal::CaptureStderr();
  auto r = commands::set_hotkey(ctx(), "F9");
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  // rfind with position 0 matches at the start only, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(r.error().rfind("write \"", 0), 0u) << r.error();
  // The success line must follow the save, not the registration, or the log would claim a change
  // that the file does not hold.
  EXPECT_EQ(log.find("hotkey set to"), std::string::npos);
  // A failed save does not undo the registration: F9 works until the next start, which reads F5
  // from the file again.
  EXPECT_EQ(registered(), (Combination{0, "F9"}));
  faults_->before = nullptr;
  EXPECT_EQ(settings_text(), before);
}

// A session whose desktop binds shortcuts: the route asks the desktop (a fake
// that keeps its bindings, as the portal does) and falls back on a fake grab.
class RouteTest : public HotkeyTest {
 protected:
  // The base constructor has already put its own fake into the context; use_route replaces it
  // along with the state.
  RouteTest() { use_route(); }
  // Builds a new state, two new fakes and a new route, so a test can call it again to begin
  // another case. The app in fx_ is not replaced, so its recorded events carry over. The route
  // serves as both fx_.hotkeys and fx_.hotkey_route, and both must be the same object for commands
  // and route calls to agree.
  void use_route() {
    state_ = std::make_shared<AppState>();
    desktop_ = std::make_shared<FakeHotkeys>();
    desktop_->keeps_bindings = true;
    grab_ = std::make_shared<FakeHotkeys>();
    // The grab is supplied through a function that returns the current grab_, so the route obtains
    // it by asking and not as a ready object.
    route_ = std::make_shared<platform::HotkeyRoute>(desktop_, [this] { return grab_; });
    fx_.state = state_;
    fx_.hotkeys = route_;
    fx_.hotkey_route = route_;
    // The handler is set on the route and not on the fakes; presses from whichever side serves
    // arrive through it.
    route_->set_handler(
        [this](const Combination& c, HotkeyState s) { hotkey::on_hotkey(fx_.app, c, s); });
  }
  // Fills two tables under the same key code: the message text, which makes the fake refuse, and
  // the kind of refusal, which selects the log wording and the answer to the refusal query.
  void refuse_on_desktop(const std::string& code, platform::BindRefusal why) {
    desktop_->refuse[code] = "the desktop said no";
    desktop_->refusal[code] = why;
  }
  // The answer is JSON text, so a kind comes with its quotes, as in "\"refused\"", and no refusal
  // reads as null.
  std::string refusal() { return commands::get_hotkey_refusal(ctx()).value(); }

  std::shared_ptr<FakeHotkeys> desktop_;
  std::shared_ptr<FakeHotkeys> grab_;
  std::shared_ptr<platform::HotkeyRoute> route_;
};

TEST_F(RouteTest, ADesktopThatDoesNotBindLeavesTheHotkeyToTheX11GrabAndSaysWhy) {
  struct Case {
    platform::BindRefusal why;
    const char* line;
    const char* answer;
  };
  const Case cases[] = {
      {platform::BindRefusal::kRefused, "the desktop refused the shortcut", "\"refused\""},
      {platform::BindRefusal::kDismissed, "the shortcut dialog was dismissed", "\"dismissed\""},
      {platform::BindRefusal::kUnanswered, "the desktop did not answer the shortcut request",
       "\"unanswered\""},
      {platform::BindRefusal::kFailed, "the desktop portal's shortcut request failed",
       "\"failed\""},
  };
  for (const auto& c : cases) {
    use_route();
    refuse_on_desktop("F5", c.why);
    // Events from earlier rows are still in the app, so the press is checked as a difference of
    // one.
    const size_t before = presses();
    testing::internal::CaptureStderr();
    auto r = hotkey::register_stored(ctx());
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    // A failed request also says what failed.
    const std::string cause = c.why == platform::BindRefusal::kFailed
                                  ? "[hotkey] the desktop portal's shortcut request: the desktop "
                                    "said no\n"
                                  : "";
    // The whole log is compared, which also proves that the extra cause line is absent for the
    // three other kinds.
    EXPECT_EQ(log, std::string("[settings] loaded hotkey: F5\n[lifecycle] hotkey: X11 grab (") +
                       c.line + "; it reaches X11 applications only)\n" + cause);
    EXPECT_EQ(grab_->calls, std::vector<std::string>{"register F5"});
    EXPECT_EQ(registered(), f5_);
    EXPECT_EQ(refusal(), c.answer);
    grab_->send(f5_, HotkeyState::kPressed);
    EXPECT_EQ(presses(), before + 1) << c.line;
  }
}

TEST_F(RouteTest, AnyOtherDesktopFailureFallsBackTooAndOnlyARefusedGrabEndsTheStart) {
  // The portal gave no session: no refusal kind, and still the X11 grab serves.
  desktop_->refuse["F5"] = "the desktop portal gave no shortcut session";
  testing::internal::CaptureStderr();
  auto r = hotkey::register_stored(ctx());
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(log,
            "[settings] loaded hotkey: F5\n"
            "[lifecycle] hotkey: X11 grab (the desktop portal's shortcut request failed; it "
            "reaches X11 applications only)\n"
            "[hotkey] the desktop portal's shortcut request: the desktop portal gave no shortcut "
            "session\n");
  EXPECT_EQ(grab_->calls, std::vector<std::string>{"register F5"});
  EXPECT_EQ(registered(), f5_);
  // With a message but no kind, the refusal is treated like kFailed: same wording, same answer,
  // and the cause is logged.
  EXPECT_EQ(refusal(), "\"failed\"");

  use_route();
  refuse_on_desktop("F5", platform::BindRefusal::kRefused);
  grab_->refuse["F5"] = "the combination is already taken by another application";
  r = hotkey::register_stored(ctx());
  ASSERT_FALSE(r);
  // When both sides refuse, the caller gets the grab's message and not the desktop's.
  EXPECT_EQ(r.error(), "the combination is already taken by another application");
  EXPECT_EQ(registered(), std::nullopt);
  // Here the failure travels as the error of register_stored, and the refusal query stays null.
  // With a desktop that answers later, the same double refusal is told as "taken" instead.
  EXPECT_EQ(refusal(), "null");
}

TEST_F(RouteTest, ChoosingTheHotkeyAgainAsksTheDesktopAgain) {
  refuse_on_desktop("F5", platform::BindRefusal::kDismissed);
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  // The desktop dismissed F5 at start-up, so the grab is serving from here on.
  ASSERT_TRUE(route_->on_grab());

  // Refused again: the previous combination is grabbed again, not asked for.
  refuse_on_desktop("KeyK", platform::BindRefusal::kRefused);
  desktop_->calls.clear();
  grab_->calls.clear();
  ASSERT_TRUE(commands::suspend_hotkey(ctx()));
  auto r = commands::set_hotkey(ctx(), "Ctrl+K");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "register 'Ctrl+K': the desktop said no");
  EXPECT_EQ(desktop_->calls, std::vector<std::string>{"register Ctrl+KeyK"});
  // The new combination is never tried on the grab: the fallback that start-up uses for a refusal
  // does not apply to a choice the user makes. The unregister comes from suspend and the register
  // from the restore.
  EXPECT_EQ(grab_->calls, (std::vector<std::string>{"unregister F5", "register F5"}));
  EXPECT_EQ(registered(), f5_);
  // Still the reason from F5, which is the combination in force, and not the "refused" that Ctrl+K
  // just met.
  EXPECT_EQ(refusal(), "\"dismissed\"");

  // Bound this time: the grab is released and nothing is left to tell.
  desktop_->refuse.clear();
  grab_->calls.clear();
  ASSERT_TRUE(commands::suspend_hotkey(ctx()));
  ASSERT_TRUE(commands::set_hotkey(ctx(), "F5"));
  // Suspend already released the grab, so a successful desktop bind adds no call on this side.
  EXPECT_EQ(grab_->calls, std::vector<std::string>{"unregister F5"});
  EXPECT_FALSE(route_->on_grab());
  EXPECT_EQ(refusal(), "null");
  const size_t before = presses();
  desktop_->send(f5_, HotkeyState::kPressed);
  EXPECT_EQ(presses(), before + 1);
}

TEST_F(RouteTest, ThePickerIgnoresPressesAndKeepsTheBindingOfTheSameCombination) {
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  desktop_->calls.clear();
  // Two visits show that the first leaves nothing behind that changes the second. On a desktop
  // that keeps bindings, suspend mutes the presses and does not unregister.
  for (int visit = 0; visit < 2; ++visit) {
    ASSERT_TRUE(commands::suspend_hotkey(ctx()));
    desktop_->send(f5_, HotkeyState::kPressed);
    EXPECT_EQ(presses(), 0u) << "no press while the picker listens";
    ASSERT_TRUE(commands::set_hotkey(ctx(), "F5"));
  }
  // Escape ends a listening without a choice.
  ASSERT_TRUE(commands::suspend_hotkey(ctx()));
  ASSERT_TRUE(commands::resume_hotkey(ctx()));
  // Each visit gives three calls: mute, unmute, register. The final suspend and resume give just
  // the first two, which makes eight, and no unregister occurs while the combination stays the
  // same.
  EXPECT_EQ(desktop_->calls,
            (std::vector<std::string>{"ignore presses", "report presses", "register F5",
                                      "ignore presses", "report presses", "register F5",
                                      "ignore presses", "report presses"}));
  desktop_->send(f5_, HotkeyState::kPressed);
  EXPECT_EQ(presses(), 1u);

  // Another combination gives the bound one up first.
  desktop_->calls.clear();
  ASSERT_TRUE(commands::suspend_hotkey(ctx()));
  ASSERT_TRUE(commands::set_hotkey(ctx(), "Ctrl+K"));
  // With a different key there is no "report presses": the muted binding is dropped while still
  // muted, so a stray press of the old key cannot slip through.
  EXPECT_EQ(desktop_->calls,
            (std::vector<std::string>{"ignore presses", "unregister F5", "register Ctrl+KeyK"}));
}

TEST_F(HotkeyTest, WhereTheDesktopBindsNoShortcutsTheRefusalSaysUnsupportedWithoutWaiting) {
  // Set by hand, since this fixture has one plain fake and no route that could find out.
  state_->hotkey_x11_only = true;
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  platform::DeferredReply never;
  // The answer must come back in the return value at once. The factory hands over a
  // default-constructed reply, so an answer sent through it could not satisfy the check below.
  auto r = commands::get_hotkey_refusal(ctx(), [&]() -> platform::DeferredReply { return never; });
  EXPECT_EQ(r.value(), "\"unsupported\"");
}

TEST_F(RouteTest, ABindingTheDesktopEndedIsAskedForAgainOnlyWhereTheDesktopServes) {
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  desktop_->calls.clear();
  route_->bind_again_if_lost();
  // The route passes the request straight to the desktop side, which decides whether the binding
  // was lost.
  EXPECT_EQ(desktop_->calls, std::vector<std::string>{"bind again if lost"});

  use_route();
  refuse_on_desktop("F5", platform::BindRefusal::kRefused);
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  desktop_->calls.clear();
  route_->bind_again_if_lost();  // the grab serves: nothing was lost
  EXPECT_TRUE(desktop_->calls.empty());
}

// A desktop that asks the user: nothing waits for its answer.
class AskingDesktopTest : public RouteTest {
 protected:
  // Runs after RouteTest has built desktop_. A further use_route call would create a desktop that
  // answers at once, so this flag would have to be set again.
  AskingDesktopTest() { desktop_->hold_binds = true; }
  // A call given a deferred reply, as the bridge gives one; `answers`
  // collects what the reply was given.
  std::function<platform::DeferredReply()> later() {
    // The outer lambda is a factory that a command calls when it has to answer later; the inner
    // one is the reply itself. Errors are stored with an "error: " prefix so that they can be told
    // from values in the same list.
    return [this]() -> platform::DeferredReply {
      return [this](Result<std::string> a) { answers.push_back(a ? *a : "error: " + a.error()); };
    };
  }
  std::vector<std::string> answers;
};

TEST_F(AskingDesktopTest, TheStartDoesNotWaitAndTheRefusalIsToldWhenTheDesktopAnswers) {
  refuse_on_desktop("F5", platform::BindRefusal::kRefused);
  testing::internal::CaptureStderr();
  // Success here means that the request is under way, not that a key is bound; the state stays
  // empty until the answer arrives.
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  EXPECT_EQ(registered(), std::nullopt) << "nothing bound before the desktop answers";
  ASSERT_TRUE(commands::get_hotkey_refusal(ctx(), later()));
  EXPECT_TRUE(answers.empty()) << "the refusal is not known yet";

  // Delivers one held answer. The refusal then runs through the whole chain in this call: fallback
  // to the grab, the log line, the state, and the waiting refusal query.
  desktop_->answer_held();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[lifecycle] hotkey: X11 grab (the desktop refused the shortcut; it reaches "
                     "X11 applications only)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(answers, std::vector<std::string>{"\"refused\""});
  EXPECT_EQ(registered(), f5_);
  grab_->send(f5_, HotkeyState::kPressed);
  EXPECT_EQ(presses(), 1u);
  // Once the outcome is known, the same query answers in its return value even though a deferred
  // reply is on offer.
  EXPECT_EQ(commands::get_hotkey_refusal(ctx(), later()).value(), "\"refused\"");
}

// Three binds are outstanding at once: F5 from start-up, then Ctrl+K, then F9. They are answered
// in that order, and just the latest choice may change the state or the file.
TEST_F(AskingDesktopTest, ALaterChoiceSupersedesAnAnswerStillOutstanding) {
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  ASSERT_TRUE(commands::get_hotkey_refusal(ctx(), later()));
  // Chosen in the settings before the start-up's bind is answered: the
  // waiting refusal call is answered (nothing to tell) and the start-up's
  // answer changes nothing.
  ASSERT_TRUE(commands::set_hotkey(ctx(), "Ctrl+K", later()));
  EXPECT_EQ(answers, std::vector<std::string>{"null"});
  ASSERT_TRUE(commands::set_hotkey(ctx(), "F9", later()));
  EXPECT_EQ(answers.size(), 1u) << "set_hotkey answers when the desktop has";

  desktop_->answer_held();  // the start-up's F5
  desktop_->answer_held();  // Ctrl+K
  // The first answer adds no entry, since no one waits for the start-up bind any more. The second
  // gives an error although the desktop did not refuse Ctrl+K, because F9 had replaced it by then.
  EXPECT_EQ(answers,
            (std::vector<std::string>{
                "null", "error: register 'Ctrl+K': another shortcut was chosen meanwhile"}));
  EXPECT_EQ(registered(), std::nullopt);
  desktop_->answer_held();  // F9
  EXPECT_EQ(answers.back(), "null");
  EXPECT_EQ(registered(), (Combination{0, "F9"}));
  EXPECT_EQ(settings::load(env()).hotkey, "F9");
}

TEST_F(AskingDesktopTest,
       AGrabRefusedAfterTheDesktopAnsweredLeavesTheHotkeyUnboundUntilAnotherIsChosen) {
  refuse_on_desktop("F5", platform::BindRefusal::kDismissed);
  grab_->refuse["F5"] = "the combination is already taken by another application";
  ASSERT_TRUE(hotkey::register_stored(ctx()));
  ASSERT_TRUE(commands::get_hotkey_refusal(ctx(), later()));
  // Starts after register_stored, so its "loaded hotkey" line is not part of the exact comparison.
  testing::internal::CaptureStderr();
  desktop_->answer_held();  // the set-up is over: the client runs on
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "[lifecycle] hotkey: not bound (the shortcut dialog was dismissed; the X11 grab: the "
            "combination is already taken by another application)\n");
  // "taken" wins over "dismissed": the grab's refusal is what finally left the key unbound, while
  // the log line gives both reasons.
  EXPECT_EQ(answers, std::vector<std::string>{"\"taken\""});
  EXPECT_EQ(registered(), std::nullopt);

  // Another choice asks the desktop again; bound, nothing is left to tell.
  ASSERT_TRUE(commands::set_hotkey(ctx(), "Ctrl+F9", later()));
  desktop_->answer_held();
  EXPECT_EQ(answers.back(), "null");
  EXPECT_EQ(registered(), (Combination{mod::kModControl, "F9"}));
  // The successful bind clears the earlier "taken", so an old refusal is not reported against the
  // new combination.
  EXPECT_EQ(commands::get_hotkey_refusal(ctx(), later()).value(), "null");
}

}  // namespace
}  // namespace tavrin
