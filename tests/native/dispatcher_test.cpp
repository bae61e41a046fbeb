/*
 * Sends command names and JSON argument texts through dispatch() and checks the three possible
 * results: not handled, answered, or rejected with an error text. A table pairs each command with
 * arguments that decode, and several tests walk it to compare names, argument keys and the error
 * for a missing key. The fixture's context lacks most of what the commands work on, so an owner's
 * own error counts as proof that decoding passed. For that reason the tests depend on the exact
 * wording of the decoder's errors, above all on their opening words.
 */
#include "commands/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/byte_json.h"
#include "bridge/names.h"
#include "platform/fake/fake_audio_input.h"
#include "testing/fake_context.h"

namespace tavrin {
namespace {

using platform::CommandCall;
using platform::CommandOutcome;

// Fields other than the version keep their defaults. The version given here is the one client_meta
// must answer as `app_version`.
platform::FrameworkConfig config_with_version(std::string version) {
  platform::FrameworkConfig config;
  config.version = std::move(version);
  return config;
}

// GoogleTest builds a new fixture for each test, so events and state left by one test do not reach
// the next.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    auto input = std::make_shared<platform::fake::FakeAudioInput>();
    // The device is marked absent before the input goes into the context, so a command that needs
    // a microphone ends with its owner's error instead of recording.
    input->set_device_present(false);
    fx_.audio = input;
  }
  // The result has two layers: the outer optional is empty when no command has this name, and the
  // value inside holds either the answer's JSON text or the error text.
  CommandOutcome call(std::string_view name, std::string_view args) {
    return dispatch(fx_.context(), CommandCall{name, args, "main"});
  }
  // The rejection text, or a marker when the call was answered or not handled.
  std::string error_of(std::string_view name, std::string_view args) {
    auto out = call(name, args);
    // The outer layer has to be tested first, because reaching through an empty optional is
    // undefined.
    if (!out) return "<not handled>";
    if (out->has_value()) return "<answered " + **out + ">";
    return out->error();
  }
  // Whether the arguments decoded and the call went on to its owner. The
  // fixture has no microphone, data directory or floating windows, so owners
  // answer their own errors; only the decoder's own texts are argument errors.
  bool reached_owner(std::string_view name, std::string_view args) {
    auto out = call(name, args);
    if (!out) return false;
    if (out->has_value()) return true;
    // A prefix test covers both decoder texts, since "invalid arguments for command" also begins
    // with "invalid argument". An owner error that began this way would count as not reached, so
    // the `entry` object in the table must be complete: history_append reports a missing field
    // with the same opening.
    return !out->error().starts_with("invalid argument");
  }

  // Constructed before the constructor body runs, which then puts the fake audio input into it.
  fakes::FakeContext fx_{config_with_version("2.0.0-75")};
};

// Every command with arguments that decode, and the key its row decodes first.
struct Command {
  // Plain C strings point at literals, so string views made from them stay valid for the whole
  // run.
  const char* name;
  const char* args;
  const char* first_key;  // nullptr: the command takes no required argument
};

// Row order matters, because command_names() must give the same names in the same order.
// start_recording has an argument but no first key, since `streaming` may be left out. A new
// command needs a row at its right position and a new count in the test below.
const Command kTable[] = {
    {"get_hotkey", "{}", nullptr},
    {"set_hotkey", R"({"combo":"Ctrl+F5"})", "combo"},
    {"suspend_hotkey", "{}", nullptr},
    {"resume_hotkey", "{}", nullptr},
    {"get_hotkey_refusal", "{}", nullptr},
    {"set_chip_visible", R"({"visible":true})", "visible"},
    {"configure_overlay", "{}", nullptr},
    {"set_tray_language", R"({"lang":"en"})", "lang"},
    {"quit_anyway", "{}", nullptr},
    {"client_meta", "{}", nullptr},
    {"is_recording", "{}", nullptr},
    {"check_microphone", "{}", nullptr},
    {"start_recording", R"({"streaming":false})", nullptr},
    {"stop_recording", "{}", nullptr},
    {"snapshot_recording", "{}", nullptr},
    {"snapshot_recent", R"({"seconds":5})", "seconds"},
    {"snapshot_chunk_wav", R"({"sinceSamples":48000,"maxWindowSec":8})", "sinceSamples"},
    {"pull_pcm16_chunk", "{}", nullptr},
    {"set_preview_ramp", R"({"firstTickSec":1,"fastStepSec":2,"fastUntilSec":10,"tickSec":5})",
     "firstTickSec"},
    {"set_preview_tick_sec", R"({"tickSec":5})", "tickSec"},
    {"get_style", "{}", nullptr},
    {"set_style", R"({"style":"clean"})", "style"},
    {"get_auth_token", "{}", nullptr},
    {"get_auth_email", "{}", nullptr},
    {"set_auth_session", R"({"token":"t","email":"a@b.c"})", "token"},
    {"clear_auth_session", "{}", nullptr},
    {"history_list", "{}", nullptr},
    {"history_append",
     R"({"entry":{"id":"1","created_at":1,"duration_sec":2.5,"style":"clean","text_raw":"a",)"
     R"("text_clean":"A","status":"delivered","source":"live","device_label":""}})",
     "entry"},
    {"history_delete", R"({"id":"1"})", "id"},
    {"history_clear", "{}", nullptr},
    {"pending_save", R"({"wav":[82,73,70,70],"style":"clean"})", "wav"},
    {"pending_list", "{}", nullptr},
    {"pending_load", R"({"id":"1-000000001"})", "id"},
    {"pending_discard", R"({"id":"1-000000001"})", "id"},
    {"pending_release", R"({"wav":[82,73,70,70]})", "wav"},
    {"pending_hold", R"({"id":"memory-1-1","wav":[82,73,70,70],"style":"clean"})", "id"},
    {"pending_unhold", R"({"id":"memory-1-1"})", "id"},
    {"pending_bump_retry", R"({"id":"1-000000001","error":"401"})", "id"},
    {"pending_mark_cached", R"({"id":"1-000000001"})", "id"},
    {"pending_update_stage", R"({"id":"1","failedStage":"upload"})", "id"},
    {"pending_update_initial_meta", R"({"id":"1","durationSeconds":2.5,"targetWindow":"Editor"})",
     "id"},
    {"append_transcription_log", R"({"entry":"{\"ts\":\"x\"}"})", "entry"},
    {"capture_target", R"({"requestId":"r"})", "requestId"},
    {"cancel_target", R"({"requestId":"r"})", "requestId"},
    {"direct_insert_to_target", R"({"requestId":"r","text":"hi"})", "requestId"},
    {"check_accessibility", "{}", nullptr},
    {"request_accessibility", "{}", nullptr},
    {"paste", R"({"text":"hi"})", "text"},
    {"clipboard_set", R"({"text":"hi"})", "text"},
};

TEST_F(DispatcherTest, KnowsExactlyTheFortyNineCommands) {
  std::vector<std::string_view> expected;
  for (const auto& c : kTable) expected.push_back(c.name);
  // Compares by position, so a command that moved fails just as a missing or extra one does.
  EXPECT_EQ(command_names(), expected);
  // The fixed number catches a command that was dropped from the table and the dispatcher
  // together.
  EXPECT_EQ(command_names().size(), 49u);
}

TEST_F(DispatcherTest, EveryCommandReachesItsOwnerOnceArgumentsDecode) {
  // One context serves all rows. An owner's refusal, such as the missing chip window for
  // set_chip_visible, still counts as reached.
  for (const auto& c : kTable) EXPECT_TRUE(reached_owner(c.name, c.args)) << c.name;
}

// The table sends each command the keys the bridge's list gives it, and the
// rows decode no other key: a key only the dispatcher knows (a page would
// never send it) fails the call above.
TEST_F(DispatcherTest, TheTableSendsTheListedArguments) {
  for (const auto& c : kTable) {
    const auto args = nlohmann::json::parse(c.args);
    std::vector<std::string> sent;
    for (const auto& [key, value] : args.items()) sent.push_back(key);
    std::vector<std::string> listed;
    for (const auto& a : bridge::kArguments)
      if (a.command == c.name) listed.emplace_back(a.key);
    // Sorting removes the order, as the parsed object yields its keys alphabetically while the
    // bridge's list has an order of its own. Duplicates stay in the vectors, so a key listed twice
    // for one command would fail.
    std::sort(sent.begin(), sent.end());
    std::sort(listed.begin(), listed.end());
    // pending_update_stage's two texts may be left out, as null.
    if (std::string_view(c.name) == "pending_update_stage")
      std::erase_if(listed, [](const std::string& k) { return k != "id" && k != "failedStage"; });
    // Because the lists must match in full, the table also sends optional keys, such as
    // `streaming` and `maxWindowSec`, that a caller may omit.
    EXPECT_EQ(sent, listed) << c.name;
  }
}

TEST_F(DispatcherTest, WindowCommandsAnswerTheirOwnersErrors) {
  // The fixture has no overlay or chip window.
  EXPECT_EQ(error_of("configure_overlay", "{}"), "overlay window not found");
  EXPECT_EQ(error_of("set_chip_visible", R"({"visible":false})"), "chip window not found");
  // rfind with position 0 matches at the start of the text alone, so this is a prefix test that
  // leaves the wording after the key open. The string "yes" is refused before the missing chip
  // window can matter.
  EXPECT_EQ(
      error_of("set_chip_visible", R"({"visible":"yes"})").rfind("invalid argument `visible`", 0),
      0u);
}

TEST_F(DispatcherTest, MissingFirstArgumentIsRejectedBeforeTheOwner) {
  for (const auto& c : kTable) {
    if (c.first_key == nullptr) continue;
    // With `{}` all required keys are missing, and the error must name the one decoded first:
    // set_auth_session reports `token` although `email` is absent too.
    EXPECT_EQ(error_of(c.name, "{}"), "invalid argument `" + std::string(c.first_key) +
                                          "` for command `" + c.name + "`: missing required key");
  }
}

TEST_F(DispatcherTest, NamesAreComparedByteForByte) {
  // Near misses of real names: other case, added blanks, other separators, cut or lengthened
  // names. The view with a NUL states its length of 6, because a view made from the bare literal
  // would stop at the NUL and become the real name `paste`.
  const std::string_view names[] = {
      "",
      "Paste",
      "PASTE",
      "paste ",
      " paste",
      "get-style",
      "getStyle",
      "clientmeta",
      "stop",
      "history_list2",
      "pendingSave",
      std::string_view("paste\0", 6),
      "client_meta\n",
  };
  for (const auto name : names) {
    // The arguments would suit paste, so a loose comparison of names would run a real command here
    // and give a result.
    EXPECT_FALSE(call(name, R"({"text":"hi"})").has_value()) << name;
  }
  // An unknown name must have no side effect either, so the fake app's list of events is still
  // empty after all the calls.
  EXPECT_TRUE(fx_.app.events().empty());
}

TEST_F(DispatcherTest, ArgumentsDecodeInRowOrderAndTheFirstFailureWins) {
  // Where several values are bad, the expected error shows which is decoded first. In the first
  // case `tickSec` and `fastStepSec` are wrong as well, yet `firstTickSec` is reported: the row's
  // order decides, not the order of keys in the text. Likewise pending_save names `wav` although
  // the bad `style` stands before it.
  const struct {
    const char* name;
    const char* args;
    // Whole texts are compared, positions included. In [1,2,256] the bad value is byte 2, counted
    // from zero; 4294967296 is one above the largest unsigned 32-bit value; and `{"text":"hi"` has
    // 12 characters, so offset 12 is its end, where the closing brace is missing.
    const char* error;
  } cases[] = {
      {"set_preview_ramp", R"({"tickSec":"x","fastStepSec":-1,"firstTickSec":2.5})",
       "invalid argument `firstTickSec` for command `set_preview_ramp`: expected an unsigned "
       "integer, found 2.5"},
      {"set_preview_ramp", R"({"firstTickSec":-1})",
       "invalid argument `firstTickSec` for command `set_preview_ramp`: expected an unsigned "
       "integer, found -1"},
      {"set_preview_ramp", R"({"firstTickSec":1,"fastStepSec":-1,"fastUntilSec":2.5})",
       "invalid argument `fastStepSec` for command `set_preview_ramp`: expected an unsigned "
       "integer, found -1"},
      {"set_preview_ramp", R"({"firstTickSec":1,"fastStepSec":2,"fastUntilSec":3})",
       "invalid argument `tickSec` for command `set_preview_ramp`: missing required key"},
      {"pending_save", R"({"style":5,"wav":[1,2,256]})",
       "invalid argument `wav` for command `pending_save`: byte 2 is 256, expected an integer "
       "from 0 to 255"},
      {"pending_save", R"({"wav":"UklGRg==","style":"clean"})",
       "invalid argument `wav` for command `pending_save`: expected an array of integers from 0 "
       "to 255, found a string"},
      {"pending_save", R"({"wav":[1,2]})",
       "invalid argument `style` for command `pending_save`: missing required key"},
      {"pending_update_stage", R"({"id":"a","failedStage":"s","rawTranscript":5})",
       "invalid argument `rawTranscript` for command `pending_update_stage`: expected a string, "
       "found 5"},
      {"pending_update_stage", R"({"id":"a","failedStage":null})",
       "invalid argument `failedStage` for command `pending_update_stage`: expected a string, "
       "found null"},
      {"pending_update_initial_meta", R"({"id":"a","durationSeconds":"2","targetWindow":1})",
       "invalid argument `durationSeconds` for command `pending_update_initial_meta`: expected "
       "a number, found a string"},
      {"set_auth_session", R"({"token":"t"})",
       "invalid argument `email` for command `set_auth_session`: missing required key"},
      {"direct_insert_to_target", R"({"requestId":"r","text":null})",
       "invalid argument `text` for command `direct_insert_to_target`: expected a string, found "
       "null"},
      {"capture_target", R"({"request_id":"r"})",
       "invalid argument `requestId` for command `capture_target`: missing required key"},
      {"history_append", R"({"entry":"{}"})",
       "invalid argument `entry` for command `history_append`: expected an object, found a "
       "string"},
      {"snapshot_recent", R"({"seconds":4294967296})",
       "invalid argument `seconds` for command `snapshot_recent`: expected an unsigned integer "
       "no greater than 4294967295, found 4294967296"},
      {"snapshot_chunk_wav", R"({"maxWindowSec":8})",
       "invalid argument `sinceSamples` for command `snapshot_chunk_wav`: missing required key"},
      {"snapshot_chunk_wav", R"({"sinceSamples":1,"maxWindowSec":-8})",
       "invalid argument `maxWindowSec` for command `snapshot_chunk_wav`: expected an unsigned "
       "integer, found -8"},
      {"start_recording", R"({"streaming":"false"})",
       "invalid argument `streaming` for command `start_recording`: expected true or false, "
       "found a string"},
      {"set_chip_visible", R"({"visible":null})",
       "invalid argument `visible` for command `set_chip_visible`: expected true or false, found "
       "null"},
      {"paste", "[\"hi\"]",
       "invalid arguments for command `paste`: expected a JSON object, found an array"},
      {"paste", R"({"text":"hi")",
       "invalid arguments for command `paste`: malformed JSON at offset 12: expected ',' or '}'"},
  };
  // When a bad input is accepted after all, error_of returns its "<answered ...>" marker, so the
  // mismatch shows what came back.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.name, c.args), c.error) << c.args;
}

TEST_F(DispatcherTest, OptionalArgumentsAcceptMissingAndNull) {
  // A null for an optional key counts as if the key were absent. The set_preview_ramp rows show
  // that the decoder passes 0 and 1000 alike; what its owner makes of such values is not checked
  // here.
  const struct {
    const char* name;
    const char* args;
  } cases[] = {
      {"start_recording", "{}"},
      {"start_recording", R"({"streaming":null})"},
      {"snapshot_chunk_wav", R"({"sinceSamples":0})"},
      {"snapshot_chunk_wav", R"({"sinceSamples":0,"maxWindowSec":null})"},
      {"pending_update_stage",
       R"({"id":"a","failedStage":"s","rawTranscript":null,"normalizedText":"n"})"},
      {"set_preview_ramp", R"({"firstTickSec":0,"fastStepSec":0,"fastUntilSec":0,"tickSec":0})"},
      {"set_preview_ramp",
       R"({"firstTickSec":1000,"fastStepSec":1000,"fastUntilSec":1000,"tickSec":1000})"},
  };
  for (const auto& c : cases) EXPECT_TRUE(reached_owner(c.name, c.args)) << c.args;
}

TEST_F(DispatcherTest, CommandsWithoutArgumentsIgnoreWhateverIsSent) {
  // A command without arguments must not even have its text parsed: "not json" reaches the owner
  // here, while paste rejects malformed JSON.
  for (const char* args : {"{}", R"({"style":"x","junk":[1,2]})", "not json"}) {
    EXPECT_TRUE(reached_owner("get_style", args)) << args;
  }
}

TEST_F(DispatcherTest, WholeRecordingDecodesAsPendingSaveArgument) {
  // The value 255 takes three digits, the longest a byte can need, so with separators the argument
  // grows to about 23 million characters. `style` is put before `wav` in the text, which must not
  // matter.
  const std::vector<uint8_t> wav(5'760'044, 255);
  const std::string args = R"({"style":"clean","wav":)" + byte_json::encode(wav) + "}";
  EXPECT_TRUE(reached_owner("pending_save", args));
}

TEST_F(DispatcherTest, ClientMetaAnswersTheRecordInFieldOrder) {
  auto out = call("client_meta", R"({"ignored":true})");
  // These two checks assert, since reading through an empty layer below would be undefined.
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->has_value()) << out->error();
  // ordered_json keeps the keys as they stand in the text. Plain json would sort them, which would
  // hide a wrong order and break the comparison with dump() at the end.
  const auto meta = nlohmann::ordered_json::parse(**out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : meta.items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_string()) << key;
  }
  EXPECT_THAT(keys, ::testing::ElementsAre("app_version", "platform", "arch", "os_version",
                                           "device_model"));
  EXPECT_EQ(meta["app_version"], "2.0.0-75");
  EXPECT_EQ(meta["platform"], "linux");
  // Architecture and system version depend on the machine that runs the test, so they need only be
  // non-empty. `device_model` is checked just for being a string and may be empty.
  EXPECT_NE(meta["arch"], "");
  EXPECT_NE(meta["os_version"], "");
  EXPECT_EQ(**out, meta.dump());  // compact
}

}  // namespace
}  // namespace tavrin
