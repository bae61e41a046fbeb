/*
 * Exercises the session commands against a fake keyring and the settings.json kept under data_. A
 * sign-in puts the token and the e-mail in the keyring and mirrors only the e-mail to the file;
 * reads, sign-out and the start-up move are then checked for how they behave when the keyring
 * refuses or does not answer. Most tests bracket the commands with begin_log and end_log and
 * compare the stderr text exactly, so an extra line fails as surely as a missing one. Work that
 * the commands put off is run by fx_.app.drain().
 */
#include "commands/commands.h"
#include "keystore/keystore.h"
#include "records_fixture.h"
#include "settings/settings.h"
#include "settings/sign_in.h"

namespace tavrin {
namespace {

using platform::fake::FakeKeyring;
using settings::Settings;
using testing_records::RecordsTest;
using Op = FakeKeyring::Op;
namespace fs = std::filesystem;

// Distinctive enough that finding it in a log or in the settings file can only mean that the token
// itself got there.
constexpr const char* kToken = "tok-3f9a-SECRET";

class SessionTest : public RecordsTest {
 protected:
  // Looks in the fake's map directly, without going through a command, so it shows what the
  // keyring holds even while the commands answer "null". An absent item is nullopt.
  std::optional<std::string> item(std::string_view account) const {
    auto it = keyring_->items.find({"app.tavrin", std::string(account)});
    if (it == keyring_->items.end()) return std::nullopt;
    return it->second;
  }
  void begin_log() { ::testing::internal::CaptureStderr(); }
  // Needs a begin_log before it. The token check runs on every log that passes through here, and
  // as an EXPECT it still lets the caller have the text to compare.
  std::string end_log() {
    auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find(kToken), std::string::npos) << "a line carries the token: " << log;
    return log;
  }
};

TEST_F(SessionTest, SignedOutAnswersNullWithOneLine) {
  begin_log();
  EXPECT_EQ(commands::get_auth_token(ctx()), "null");
  EXPECT_EQ(commands::get_auth_email(ctx()), "null");
  // Two reads but one line: only the token read reports, the e-mail read stays silent.
  EXPECT_EQ(end_log(), "[auth] no token (neither the Secret Service nor settings)\n");
}

TEST_F(SessionTest, StoreWritesTokenThenEmailThenTheSettingsMirror) {
  begin_log();
  EXPECT_EQ(commands::set_auth_session(ctx(), kToken, "u@example.com"), "null");
  EXPECT_EQ(end_log(), "[auth] session stored (Secret Service + settings.json mirror)\n");
  EXPECT_EQ(keyring_->calls, (std::vector<std::string>{"write auth_token", "write auth_email"}));
  EXPECT_EQ(item("auth_token"), kToken);
  EXPECT_EQ(settings::load(env()).auth_email, "u@example.com");
  // The mirror holds the e-mail but must never hold the token, so the raw text of the file is
  // searched and not just the loaded record.
  EXPECT_EQ(read(data_ / "settings.json").find(kToken), std::string::npos);

  begin_log();
  EXPECT_EQ(commands::get_auth_token(ctx()), std::string("\"") + kToken + "\"");
  EXPECT_EQ(commands::get_auth_email(ctx()), "\"u@example.com\"");
  EXPECT_EQ(end_log(), "[auth] token from the Secret Service\n");

  ASSERT_EQ(commands::set_auth_session(ctx(), "second", "u@example.com"), "null");
  EXPECT_EQ(keyring_->items.size(), 2u);  // replaced, not added
  EXPECT_EQ(item("auth_token"), "second");
}

TEST_F(SessionTest, KeyringWriteFailuresAreAnsweredAfterTheMirrorIsSaved) {
  // Each row lists the writes expected up to the failing one. The token goes first, so its refusal
  // ends the sequence after one call, while a refused e-mail is met only after the token was
  // written.
  const struct {
    const char* failing;
    std::vector<std::string> calls;
    const char* error;
  } cases[] = {
      {"auth_token", {"write auth_token"}, "keyring set (auth_token): locked"},
      {"auth_email", {"write auth_token", "write auth_email"}, "keyring set (auth_email): locked"},
  };
  for (const auto& c : cases) {
    // Both rounds share one fake keyring. A failure left over from the auth_token round would stop
    // the auth_email round at its first write.
    keyring_->items.clear();
    keyring_->calls.clear();
    keyring_->failures.clear();
    keyring_->fail(Op::kWrite, c.failing, "locked");
    begin_log();
    EXPECT_EQ(commands::set_auth_session(ctx(), kToken, "e@x").error(), c.error);
    EXPECT_EQ(end_log(), std::string("[auth] session not stored: ") + c.error + "\n");
    EXPECT_EQ(keyring_->calls, c.calls);
    // The e-mail reaches the file although the command answers with an error.
    EXPECT_EQ(settings::load(env()).auth_email, "e@x");
    EXPECT_EQ(read(data_ / "settings.json").find(kToken), std::string::npos);
  }
}

TEST_F(SessionTest, ASettingsSaveFailureComesBeforeTheKeyringOne) {
  keyring_->fail(Op::kWrite, "auth_token", "locked");
  // A directory under the file's name makes the save fail by itself, with no injected fault.
  fs::create_directories(data_ / "settings.json");
  auto r = commands::set_auth_session(ctx(), kToken, "e@x");
  ASSERT_FALSE(r);
  // Both the save and the token write would fail here; the answer carries the save's error. Only
  // the start is compared, because the path follows it.
  EXPECT_TRUE(r.error().starts_with("write \"")) << r.error();
}

TEST_F(SessionTest, EmailFallsBackToTheSettingsCopy) {
  // The fields are hotkey, style, token, e-mail, so {} leaves the token unset and "file@x" is the
  // e-mail.
  ASSERT_TRUE(settings::save(env(), Settings{"F5", "clean", {}, "file@x"}));
  EXPECT_EQ(commands::get_auth_email(ctx()), "\"file@x\"");

  // The keyring gets a different e-mail, so the answer "file@x" shows that it came from the file
  // after the failed read.
  keyring_->items[{"app.tavrin", "auth_email"}] = "ring@x";
  keyring_->fail(Op::kRead, "auth_email", "no service");
  begin_log();
  EXPECT_EQ(commands::get_auth_email(ctx()), "\"file@x\"");
  EXPECT_EQ(end_log(),
            "[auth] Secret Service read failed (keyring get (auth_email): no service); using "
            "settings.json\n");

  // The token has no such fallback: the answer is null and the line does not mention
  // settings.json.
  keyring_->fail(Op::kRead, "auth_token", "no service");
  begin_log();
  EXPECT_EQ(commands::get_auth_token(ctx()), "null");
  EXPECT_EQ(end_log(),
            "[auth] Secret Service read failed (keyring get (auth_token): no service)\n");
}

TEST_F(SessionTest, ClearDeletesBothItemsAndNullsTheSettings) {
  ASSERT_EQ(commands::set_auth_session(ctx(), kToken, "e@x"), "null");
  // Drops the two writes of the sign-in, so that the comparison below sees the removals alone.
  keyring_->calls.clear();
  begin_log();
  EXPECT_EQ(commands::clear_auth_session(ctx()), "null");
  EXPECT_EQ(end_log(), "[auth] session cleared\n");
  EXPECT_EQ(keyring_->calls, (std::vector<std::string>{"remove auth_token", "remove auth_email"}));
  EXPECT_TRUE(keyring_->items.empty());
  EXPECT_EQ(settings::load(env()), Settings{});

  // The file has to go before a directory can take its name. The next clear then fails at its save
  // and must say so.
  fs::remove(data_ / "settings.json");
  fs::create_directories(data_ / "settings.json");
  EXPECT_TRUE(commands::clear_auth_session(ctx()).error().starts_with("write \""));
}

TEST_F(SessionTest, ASignOutTheKeyringRefusedIsAnsweredAndOwedUntilAStartFinishesIt) {
  ASSERT_EQ(commands::set_auth_session(ctx(), kToken, "e@x"), "null");
  keyring_->fail(Op::kRemove, "auth_token", "denied");
  begin_log();
  EXPECT_EQ(commands::clear_auth_session(ctx()).error(), "keyring delete (auth_token): denied");
  EXPECT_EQ(end_log(),
            "[keystore] keyring delete (auth_token): denied\n"
            "[auth] sign-out owed: the keyring keeps the session until a start can delete it\n");
  // The settings are cleared even though the keyring refused; the file checked next is what
  // carries the debt over to a later start.
  EXPECT_EQ(settings::load(env()), Settings{});
  EXPECT_TRUE(fs::exists(data_ / sign_in::kSignOutOwedFile));
  // Signed out for the pages, though the keyring still holds the token.
  ASSERT_EQ(item("auth_token"), kToken);
  begin_log();
  EXPECT_EQ(commands::get_auth_token(ctx()), "null");
  EXPECT_EQ(commands::get_auth_email(ctx()), "null");
  // The text is not compared, but the call ends the capture and still checks that the token was
  // not printed.
  end_log();

  // A start whose keyring still refuses keeps it owed; the next one finishes it.
  for (const bool refusing : {true, false}) {
    if (!refusing) keyring_->failures.clear();
    keyring_->calls.clear();
    begin_log();
    // Success here does not mean that the keyring agreed: it is also expected in the refusing
    // round. The outcome shows in the calls, the file and the log after the drain.
    ASSERT_TRUE(commands::move_session_to_keyring(ctx()));
    fx_.app.drain();
    const auto log = end_log();
    // Both removals are tried in both rounds, so a refused token does not spare the e-mail.
    EXPECT_EQ(keyring_->calls,
              (std::vector<std::string>{"remove auth_token", "remove auth_email"}));
    EXPECT_EQ(fs::exists(data_ / sign_in::kSignOutOwedFile), refusing) << log;
    EXPECT_NE(log.find(refusing ? "[auth] sign-out still owed: keyring delete (auth_token): denied"
                                : "[auth] owed sign-out done"),
              std::string::npos)
        << log;
  }
  EXPECT_TRUE(keyring_->items.empty());

  // A sign-in stored meanwhile ends what was owed.
  keyring_->fail(Op::kRemove, "auth_token", "denied");
  (void)commands::clear_auth_session(ctx());
  // Only removals are set to fail, so these writes go through. If the owed file stayed, a later
  // start would delete the new session.
  ASSERT_EQ(commands::set_auth_session(ctx(), "T2", "n@x"), "null");
  EXPECT_FALSE(fs::exists(data_ / sign_in::kSignOutOwedFile));
  EXPECT_EQ(commands::get_auth_token(ctx()), "\"T2\"");
}

TEST_F(SessionTest, AKeyringThatDoesNotAnswerKeepsAnOlderFilesSession) {
  const std::string legacy =
      std::string(R"({"hotkey":"F8","auth_token":")") + kToken + R"(","auth_email":"o@x"})";
  write(data_ / "settings.json", legacy);
  keyring_->unanswering = true;
  const std::string no_answer(platform::kKeyringNoAnswer);
  begin_log();
  ASSERT_TRUE(commands::move_session_to_keyring(ctx()));
  fx_.app.drain();
  EXPECT_EQ(commands::set_auth_session(ctx(), "T2", "n@x").error(),
            "keyring set (auth_token): " + no_answer);
  EXPECT_EQ(end_log(),
            "[settings] Secret Service write skipped: keyring set (auth_token): " + no_answer +
                "\n[auth] session not stored: keyring set (auth_token): " + no_answer + "\n");
  // Compared byte for byte: neither the move nor the failed sign-in with "n@x" may rewrite the
  // file, which here holds the only copy of the old token.
  EXPECT_EQ(read(data_ / "settings.json"), legacy);
  // Another setting saved meanwhile keeps it too.
  ASSERT_TRUE(commands::set_style(ctx(), "poet"));
  EXPECT_EQ(settings::load(env()), (Settings{"F8", "poet", kToken, "o@x"}));

  // Once the keyring answers, the start moves it.
  keyring_->unanswering = false;
  ASSERT_TRUE(commands::move_session_to_keyring(ctx()));
  fx_.app.drain();
  EXPECT_EQ(item("auth_token"), kToken);
  // The move takes only the token out of the file. The style saved in between and the e-mail stay.
  EXPECT_EQ(settings::load(env()), (Settings{"F8", "poet", {}, "o@x"}));
}

TEST_F(SessionTest, DeferredCommandsAnswerThroughTheReplyAfterTheMainLoopRan) {
  keyring_->unanswering = true;
  std::vector<Result<std::string>> replies;
  // Makes a reply on request; each reply appends to the vector, so its order is the order of the
  // answers. The vector is captured by reference and has to outlive the drain.
  const std::function<platform::DeferredReply()> later = [&]() -> platform::DeferredReply {
    return [&](Result<std::string> r) { replies.push_back(std::move(r)); };
  };
  const std::string no_answer(platform::kKeyringNoAnswer);
  begin_log();
  (void)commands::set_auth_session(ctx(), kToken, "e@x", later);
  (void)commands::clear_auth_session(ctx(), later);
  (void)commands::get_auth_token(ctx(), later);
  // The records' halves wait for the main loop.
  EXPECT_TRUE(replies.empty());
  fx_.app.drain();
  end_log();
  ASSERT_EQ(replies.size(), 3u);
  // The answers come in the order of the calls: sign-in, sign-out, token read. The first two carry
  // the keyring's error, the read a plain null.
  EXPECT_EQ(replies[0].error(), "keyring set (auth_token): " + no_answer);
  EXPECT_EQ(replies[1].error(), "keyring delete (auth_token): " + no_answer);
  EXPECT_EQ(replies[2], "null");
}

TEST_F(SessionTest, StartUpMovesAnOlderFilesSessionIntoTheKeyring) {
  write(data_ / "settings.json",
        std::string(R"({"hotkey":"F8","auth_token":")") + kToken + R"(","auth_email":"o@x"})");
  begin_log();
  ASSERT_TRUE(commands::move_session_to_keyring(ctx()));
  fx_.app.drain();
  EXPECT_EQ(end_log(), "[settings] auth session mirrored to the Secret Service\n");
  EXPECT_EQ(item("auth_token"), kToken);
  EXPECT_EQ(item("auth_email"), "o@x");
  // The file named no style, so it loads as "clean".
  EXPECT_EQ(settings::load(env()), (Settings{"F8", "clean", {}, "o@x"}));
  EXPECT_EQ(read(data_ / "settings.json").find(kToken), std::string::npos);
}

TEST_F(SessionTest, StartUpMoveIsSkippedOrRepeatedAsTheFileSays) {
  // Token without e-mail: nothing moves, no line.
  const std::string half = std::string(R"({"hotkey":"F5","auth_token":")") + kToken + "\"}";
  write(data_ / "settings.json", half);
  begin_log();
  ASSERT_TRUE(commands::move_session_to_keyring(ctx()));
  EXPECT_EQ(end_log(), "");
  EXPECT_TRUE(keyring_->calls.empty());
  EXPECT_EQ(read(data_ / "settings.json"), half);
  // A token that is only in the file is not served to the pages.
  EXPECT_EQ(commands::get_auth_token(ctx()), "null");

  // A failed token write: logged, no e-mail write, the file keeps both for the next start.
  const std::string both =
      std::string(R"({"hotkey":"F5","auth_token":")") + kToken + R"(","auth_email":""})";
  write(data_ / "settings.json", both);
  keyring_->calls.clear();
  keyring_->fail(Op::kWrite, "auth_token", "no Secret Service");
  begin_log();
  ASSERT_TRUE(commands::move_session_to_keyring(ctx()));
  fx_.app.drain();
  EXPECT_EQ(
      end_log(),
      "[settings] Secret Service write skipped: keyring set (auth_token): no Secret Service\n");
  EXPECT_EQ(keyring_->calls, std::vector<std::string>{"write auth_token"});
  EXPECT_EQ(read(data_ / "settings.json"), both);
}

}  // namespace
}  // namespace tavrin
