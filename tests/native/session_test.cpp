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

constexpr const char* kToken = "tok-3f9a-SECRET";

class SessionTest : public RecordsTest {
 protected:
  std::optional<std::string> item(std::string_view account) const {
    auto it = keyring_->items.find({"app.tavrin", std::string(account)});
    if (it == keyring_->items.end()) return std::nullopt;
    return it->second;
  }
  void begin_log() { ::testing::internal::CaptureStderr(); }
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
  EXPECT_EQ(end_log(), "[auth] no token (neither keychain nor settings)\n");
}

TEST_F(SessionTest, StoreWritesTokenThenEmailThenTheSettingsMirror) {
  begin_log();
  EXPECT_EQ(commands::set_auth_session(ctx(), kToken, "u@example.com"), "null");
  EXPECT_EQ(end_log(), "[auth] session stored (keychain + settings.json mirror)\n");
  EXPECT_EQ(keyring_->calls, (std::vector<std::string>{"write auth_token", "write auth_email"}));
  EXPECT_EQ(item("auth_token"), kToken);
  EXPECT_EQ(settings::load(env()).auth_email, "u@example.com");
  EXPECT_EQ(read(data_ / "settings.json").find(kToken), std::string::npos);

  begin_log();
  EXPECT_EQ(commands::get_auth_token(ctx()), std::string("\"") + kToken + "\"");
  EXPECT_EQ(commands::get_auth_email(ctx()), "\"u@example.com\"");
  EXPECT_EQ(end_log(), "[auth] token from keychain\n");

  ASSERT_EQ(commands::set_auth_session(ctx(), "second", "u@example.com"), "null");
  EXPECT_EQ(keyring_->items.size(), 2u);  // replaced, not added
  EXPECT_EQ(item("auth_token"), "second");
}

TEST_F(SessionTest, KeyringWriteFailuresAreAnsweredAfterTheMirrorIsSaved) {
  const struct {
    const char* failing;
    std::vector<std::string> calls;
    const char* error;
  } cases[] = {
      {"auth_token", {"write auth_token"}, "keyring set (auth_token): locked"},
      {"auth_email", {"write auth_token", "write auth_email"}, "keyring set (auth_email): locked"},
  };
  for (const auto& c : cases) {
    keyring_->items.clear();
    keyring_->calls.clear();
    keyring_->failures.clear();
    keyring_->fail(Op::kWrite, c.failing, "locked");
    begin_log();
    EXPECT_EQ(commands::set_auth_session(ctx(), kToken, "e@x").error(), c.error);
    EXPECT_EQ(end_log(), "");
    EXPECT_EQ(keyring_->calls, c.calls);
    EXPECT_EQ(settings::load(env()).auth_email, "e@x");
    EXPECT_EQ(read(data_ / "settings.json").find(kToken), std::string::npos);
  }
}

TEST_F(SessionTest, ASettingsSaveFailureComesBeforeTheKeyringOne) {
  keyring_->fail(Op::kWrite, "auth_token", "locked");
  fs::create_directories(data_ / "settings.json");
  auto r = commands::set_auth_session(ctx(), kToken, "e@x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("write \"")) << r.error();
}

TEST_F(SessionTest, EmailFallsBackToTheSettingsCopy) {
  ASSERT_TRUE(settings::save(env(), Settings{"F5", "clean", {}, "file@x"}));
  EXPECT_EQ(commands::get_auth_email(ctx()), "\"file@x\"");

  keyring_->items[{"app.tavrin", "auth_email"}] = "ring@x";
  keyring_->fail(Op::kRead, "auth_email", "no service");
  begin_log();
  EXPECT_EQ(commands::get_auth_email(ctx()), "\"file@x\"");
  EXPECT_EQ(end_log(),
            "[auth] keychain read failed (keyring get (auth_email): no service); using "
            "settings.json\n");

  keyring_->fail(Op::kRead, "auth_token", "no service");
  begin_log();
  EXPECT_EQ(commands::get_auth_token(ctx()), "null");
  EXPECT_EQ(end_log(), "[auth] keychain read failed (keyring get (auth_token): no service)\n");
}

TEST_F(SessionTest, ClearDeletesBothItemsLogsFailuresAndNullsTheSettings) {
  ASSERT_EQ(commands::set_auth_session(ctx(), kToken, "e@x"), "null");
  keyring_->calls.clear();
  begin_log();
  EXPECT_EQ(commands::clear_auth_session(ctx()), "null");
  EXPECT_EQ(end_log(), "[auth] session cleared\n");
  EXPECT_EQ(keyring_->calls, (std::vector<std::string>{"remove auth_token", "remove auth_email"}));
  EXPECT_TRUE(keyring_->items.empty());
  EXPECT_EQ(settings::load(env()), Settings{});

  keyring_->fail(Op::kRemove, "auth_token", "denied");
  begin_log();
  EXPECT_EQ(commands::clear_auth_session(ctx()), "null");
  EXPECT_EQ(end_log(), "[keystore] keyring delete (auth_token): denied\n[auth] session cleared\n");

  fs::remove(data_ / "settings.json");
  fs::create_directories(data_ / "settings.json");
  EXPECT_TRUE(commands::clear_auth_session(ctx()).error().starts_with("write \""));
}

TEST_F(SessionTest, StartUpMovesAnOlderFilesSessionIntoTheKeyring) {
  write(data_ / "settings.json",
        std::string(R"({"hotkey":"F8","auth_token":")") + kToken + R"(","auth_email":"o@x"})");
  begin_log();
  ASSERT_TRUE(commands::move_session_to_keyring(ctx()));
  EXPECT_EQ(end_log(), "[settings] auth session mirrored to keychain\n");
  EXPECT_EQ(item("auth_token"), kToken);
  EXPECT_EQ(item("auth_email"), "o@x");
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
  EXPECT_EQ(commands::get_auth_token(ctx()), "null");

  // A failed token write: logged, no e-mail write, the file keeps both for the next start.
  const std::string both =
      std::string(R"({"hotkey":"F5","auth_token":")") + kToken + R"(","auth_email":""})";
  write(data_ / "settings.json", both);
  keyring_->calls.clear();
  keyring_->fail(Op::kWrite, "auth_token", "no Secret Service");
  begin_log();
  ASSERT_TRUE(commands::move_session_to_keyring(ctx()));
  EXPECT_EQ(end_log(),
            "[settings] keychain write skipped: keyring set (auth_token): no Secret Service\n");
  EXPECT_EQ(keyring_->calls, std::vector<std::string>{"write auth_token"});
  EXPECT_EQ(read(data_ / "settings.json"), both);
}

}  // namespace
}  // namespace tavrin
