/*
 * Checks how the settings record is loaded from and saved to settings.json, and the style commands
 * built on both. Loading has no error to return: whatever it cannot use gives the defaults, in
 * some cases with a line on stderr and in others silently, and the tests tell these apart. Saving
 * does answer errors, each with a label for the stage that failed, and must leave either the
 * earlier file or a complete new one.
 */
#include "settings/settings.h"

#include "bounded_child.h"
#include "commands/commands.h"
#include "records_fixture.h"

namespace tavrin {
namespace {

using settings::Settings;
using testing_records::RecordsTest;
namespace fs = std::filesystem;

class SettingsTest : public RecordsTest {
 protected:
  fs::path file() const { return data_ / "settings.json"; }
  // Loads and answers the record with what went to stderr.
  std::pair<Settings, std::string> load_logged() {
    ::testing::internal::CaptureStderr();
    // The capture has to be open before the load, because that is when the line is written. A
    // silent load gives an empty second member.
    auto s = settings::load(env());
    return {s, ::testing::internal::GetCapturedStderr()};
  }
};

// The exact bytes of a saved default record: two-space indent, unset fields written as null, no
// newline at the end. The reader test also feeds it back in.
constexpr const char* kDefaultsFile =
    "{\n  \"hotkey\": \"F5\",\n  \"style\": \"clean\",\n  \"auth_token\": null,\n"
    "  \"auth_email\": null\n}";

TEST_F(SettingsTest, SavedFileHasTheFixedLayoutAndIsPrivate) {
  ASSERT_TRUE(settings::save(env(), Settings{}));
  EXPECT_EQ(read(file()), kDefaultsFile);
  // Readable and writable by the owner only; the directory adds the owner's search bit.
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(data_), 0700u);

  // The quote, the backslash and the newline must come out as JSON escapes, while the Cyrillic
  // letters are written as plain UTF-8.
  Settings s{"Ctrl+Shift+Пробел", "poet", {}, "a\"b\\c\n@пример.рф"};
  ASSERT_TRUE(settings::save(env(), s));
  EXPECT_EQ(read(file()),
            "{\n  \"hotkey\": \"Ctrl+Shift+Пробел\",\n  \"style\": \"poet\",\n"
            "  \"auth_token\": null,\n  \"auth_email\": \"a\\\"b\\\\c\\n@пример.рф\"\n}");
  // Nothing else may stay in the directory, such as a temporary file from either save.
  EXPECT_EQ(names_in(data_), std::vector<std::string>{"settings.json"});
}

// An older version's session read from the file is written back until the
// keyring takes it, so that no other save loses it.
TEST_F(SettingsTest, AnOlderVersionsTokenReadFromTheFileIsKeptBySaves) {
  write(file(), R"({"hotkey":"F6","auth_token":"old-token","auth_email":"o@x"})");
  Settings s = settings::load(env());
  s.style = "poet";
  ASSERT_TRUE(settings::save(env(), s));
  EXPECT_EQ(settings::load(env()), (Settings{"F6", "poet", "old-token", "o@x"}));
}

TEST_F(SettingsTest, ReaderAcceptsWhatTheRulesAllow) {
  // Only the hotkey is required. A missing style becomes "clean", unknown keys are skipped and
  // white space may follow the object. The reader does not check the style against the list that
  // set_style uses, so "essence" loads as it stands.
  const struct {
    const char* text;
    Settings expected;
  } cases[] = {
      {R"({"hotkey":"Cmd+K"})", {"Cmd+K", "clean", {}, {}}},
      {R"({"hotkey":"F6","style":"essence","auth_token":"t","auth_email":null,"x":[1,{}]})",
       {"F6", "essence", "t", {}}},
      {"{\"hotkey\":\"F7\"} \t\r\n", {"F7", "clean", {}, {}}},
      {kDefaultsFile, {}},
  };
  for (const auto& c : cases) {
    write(file(), c.text);
    auto [s, log] = load_logged();
    EXPECT_EQ(s, c.expected) << c.text;
    EXPECT_EQ(log, "") << c.text;
  }
}

TEST_F(SettingsTest, InvalidFilesGiveTheDefaultsWithTheParseLine) {
  // One fault discards the whole file: with "F6" and a null style the result is the default F5,
  // not F6. Null is accepted for the token and the e-mail but not for the style.
  const char* cases[] = {
      R"({"style":"poet"})",                // no hotkey
      R"({"hotkey":"F6","style":null})",    // null style
      R"({"hotkey":5})",                    // wrong type
      R"({"hotkey":"F6","auth_email":1})",  // wrong type
      R"({"hotkey":"F6","hotkey":"F7"})",   // repeated key
      R"({"hotkey":"F6","x":1,"x":2})",     // any repeated key
      R"({"hotkey":"F6"} x)",               // trailing text
      R"({"hotkey":"F6"}{})",               // second value
      R"(["F6"])",                          // not an object
      R"({"hotkey":"F6")",                  // truncated
      "",                                   // empty
      "\xEF\xBB\xBF{\"hotkey\":\"F6\"}",    // byte order mark
  };
  for (const char* text : cases) {
    write(file(), text);
    auto [s, log] = load_logged();
    EXPECT_EQ(s, Settings{}) << text;
    EXPECT_TRUE(log.starts_with("[settings] failed to parse, using defaults: ")) << log;
    EXPECT_NE(log.find("line"), std::string::npos) << log;
    EXPECT_EQ(read(file()), text);  // load never writes
  }
}

TEST_F(SettingsTest, MissingUnreadableOrNonUtf8FilesGiveTheDefaultsSilently) {
  auto [missing, log1] = load_logged();
  EXPECT_EQ(missing, Settings{});
  EXPECT_EQ(log1, "");
  EXPECT_FALSE(fs::exists(data_));  // reading creates nothing

  // \xC3 opens a two-byte UTF-8 sequence and \x28 cannot continue it. Unlike a parse error, this
  // gives no line.
  write(file(), "{\"hotkey\":\"\xC3\x28\"}");
  auto [bad_utf8, log2] = load_logged();
  EXPECT_EQ(bad_utf8, Settings{});
  EXPECT_EQ(log2, "");

  fs::remove(file());
  fs::create_directories(file());
  auto [dir, log3] = load_logged();
  EXPECT_EQ(dir, Settings{});
  EXPECT_EQ(log3, "");

  // A context that was given no data directory; loading still gives the defaults, where saving
  // answers an error.
  fakes::FakeContext bare;
  EXPECT_EQ(settings::load(bare.records()), Settings{});
}

TEST_F(SettingsTest, WhatIsNoSettingsFileGivesTheDefaultsWithALineAndIsLeftAlone) {
  constexpr const char* kStored = R"({"hotkey":"Cmd+K"})";
  std::string padded = kStored;
  // One byte past the limit, 1048577 in all. Trailing spaces are allowed, so only the size can be
  // the reason for the refusal.
  padded.resize(settings::kMaxFileBytes + 1, ' ');  // readable, were it not too large
  const struct {
    std::optional<Foreign> kind;
    std::string text;
    std::string error;
  } cases[] = {
      {Foreign::kFifo, "", "not a regular file"},
      {Foreign::kLinkToFile, kStored, "is a symbolic link"},
      {Foreign::kLinkToZero, "", "is a symbolic link"},
      {std::nullopt, padded, "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    const std::string label = c.kind ? name_of(*c.kind) : "too large";
    if (c.kind)
      put_foreign(*c.kind, file(), c.text);
    else
      write(file(), c.text);
    // Opening a FIFO that has no writer can block for ever, so the load runs under run_bounded.
    // The hotkey and the log are joined into one string to come back as a single answer.
    const auto answer = testing_child::run_bounded([this] {
      auto [s, log] = load_logged();
      return s.hotkey + "|" + log;
    });
    EXPECT_EQ(answer, "F5|[settings] cannot read settings.json, using defaults: " + c.error + "\n")
        << label;
    // The load neither removes what it refused nor puts anything beside it.
    EXPECT_EQ(names_in(data_), std::vector<std::string>{"settings.json"}) << label;
    if (c.kind == Foreign::kLinkToFile) {
      EXPECT_EQ(read(elsewhere()), kStored);
    }
    if (!c.kind) {
      EXPECT_EQ(read(file()), padded);
    }

    // A save replaces what is there and writes nothing through a link.
    ASSERT_TRUE(settings::save(env(), Settings{"F6", "poet", {}, {}})) << label;
    EXPECT_EQ(settings::load(env()).hotkey, "F6") << label;
    if (c.kind == Foreign::kLinkToFile) {
      EXPECT_EQ(read(elsewhere()), kStored);
    }
    remove_foreign(file());
  }
}

TEST_F(SettingsTest, SaveErrorsCarryTheirLabels) {
  fakes::FakeContext bare;
  EXPECT_EQ(settings::save(bare.records(), Settings{}).error(),
            "app_data_dir: the application data directory is unknown");

  // A plain file at the directory's own path makes the save fail before it gets to settings.json.
  write(data_, "a file where the directory should be");
  EXPECT_EQ(settings::save(env(), Settings{}).error(), "create dir: Not a directory");
  fs::remove(data_);

  fs::create_directories(file());  // a directory where the file should be
  auto r = settings::save(env(), Settings{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write \"" + file().string() + "\": Is a directory");
  fs::remove(file());

  Settings bad;
  // The byte 0xFF never occurs in UTF-8, so the record cannot be turned into JSON and the save
  // ends before any file is made.
  bad.hotkey = "\xFF";
  EXPECT_TRUE(settings::save(env(), bad).error().starts_with("serialize: "));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsTest, AFailedSaveKeepsTheEarlierFile) {
  ASSERT_TRUE(settings::save(env(), Settings{"F9", "task", {}, {}}));
  const auto before = read(file());
  // Fails the save at each stage in turn. The old text must survive all three, so the new text may
  // replace the file only through a rename that succeeds.
  for (auto step : {files::Step::kWrite, files::Step::kSync, files::Step::kRename}) {
    fail_at(step);
    auto r = settings::save(env(), Settings{"F1", "poet", {}, {}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("write \"")) << r.error();
    EXPECT_EQ(read(file()), before);
  }
  // The failed saves must also clear away whatever they had written beside the file.
  EXPECT_EQ(names_in(data_), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsTest, StyleCommands) {
  EXPECT_EQ(commands::get_style(ctx()), "\"clean\"");
  // The match is exact in case and spacing. "essence" is refused here although a file that names
  // it loads.
  for (const char* refused : {"Clean", " clean", "essence", ""}) {
    EXPECT_EQ(commands::set_style(ctx(), refused).error(),
              std::string("unknown style '") + refused + "'");
  }
  // 1 << 20 is 1048576 characters. The message quotes the first 64 and then gives the full size,
  // so that a huge argument cannot flood the log.
  EXPECT_EQ(commands::set_style(ctx(), std::string(1 << 20, 'c')).error(),
            "unknown style '" + std::string(64, 'c') + "\u2026 (1048576 bytes)'");
  EXPECT_FALSE(fs::exists(file()));

  write(file(), "not json");  // a file that fails to parse is replaced by defaults + style
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(commands::set_style(ctx(), "poet"), "null");
  const auto log = ::testing::internal::GetCapturedStderr();
  // Searched for rather than compared whole, since loading the broken file adds its own parse
  // line.
  EXPECT_NE(log.find("[settings] style set to poet\n"), std::string::npos) << log;
  EXPECT_EQ(settings::load(env()), (Settings{"F5", "poet", {}, {}}));

  write(file(), R"({"hotkey":"F5","style":"essence","extra":1})");
  EXPECT_EQ(commands::get_style(ctx()), "\"essence\"");
  ASSERT_EQ(commands::set_style(ctx(), "brief"), "null");
  EXPECT_EQ(read(file()).find("extra"), std::string::npos);  // skipped keys are not kept

  fs::remove(file());
  fs::create_directories(file());
  EXPECT_TRUE(commands::set_style(ctx(), "notes").error().starts_with("write \""));
}

}  // namespace
}  // namespace tavrin
