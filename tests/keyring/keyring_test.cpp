// The Secret Service keyring backend. SecretService.* runs inside
// with_keyring.sh (a private unlocked gnome-keyring); NoSecretService.* runs
// with a session bus address that leads nowhere; SilentSecretService.* inside
// with_silent_keyring.sh (a Secret Service that owns its name and never
// answers).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "commands/commands.h"
#include "platform/secret/secret_keyring.h"
#include "settings/sign_in.h"
#include "testing/fake_context.h"

namespace tavrin {
namespace {

// The Ω takes two bytes in UTF-8, so the round trips also cover text beyond ASCII. Logs, errors
// and files are searched for the whole string, so it has to be one that cannot turn up there by
// chance.
constexpr const char* kToken = "tok-Ωmega-7c1e-SECRET";

// Items the Secret Service holds for one account, counted with secret-tool.
int items_for(const std::string& account) {
  // The account goes into the shell command unquoted, so pass plain words such as auth_token.
  const std::string cmd =
      "secret-tool search --all service app.tavrin account " + account + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  // -1 matches no expected count, so a command that could not be started fails the test instead of
  // passing as "no items".
  if (p == nullptr) return -1;
  int count = 0;
  // secret-tool heads each item it finds with a line in square brackets, so counting the lines
  // that begin with '[' counts items: two stored copies of one account give 2, whatever attribute
  // lines follow them.
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) count += line[0] == '[';
  ::pclose(p);
  return count;
}

// Owns a fresh directory for one test. The tests declare it before the FakeContext that uses its
// path, so the context is destroyed first and the directory after it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the XXXXXX in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-keyring-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// A file that cannot be opened reads as an empty string.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SecretService, ReadWriteReplaceAndRemove) {
  auto keyring = platform::secret::make_keyring();
  auto missing = keyring->read("app.tavrin", "auth_token");
  // Two layers are told apart here: the outer result says whether the keyring answered, the inner
  // optional whether it holds the item. An item that is not there is a success with nullopt, not
  // an error.
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, std::nullopt);

  ASSERT_TRUE(keyring->write("app.tavrin", "auth_token", kToken));
  ASSERT_TRUE(keyring->write("app.tavrin", "auth_email", "u@example.com"));
  EXPECT_EQ(keyring->read("app.tavrin", "auth_token").value(), kToken);
  EXPECT_EQ(keyring->read("app.tavrin", "auth_email").value(), "u@example.com");

  // Reading back "second" would not rule out an older copy beside it, so the items are counted
  // from outside as well.
  ASSERT_TRUE(keyring->write("app.tavrin", "auth_token", "second"));
  EXPECT_EQ(keyring->read("app.tavrin", "auth_token").value(), "second");
  EXPECT_EQ(items_for("auth_token"), 1);  // replaced, never a duplicate
  // The service is part of the key: the same account under another service finds nothing.
  EXPECT_EQ(keyring->read("other.service", "auth_token").value(), std::nullopt);

  ASSERT_TRUE(keyring->remove("app.tavrin", "auth_token"));
  EXPECT_EQ(keyring->read("app.tavrin", "auth_token").value(), std::nullopt);
  EXPECT_EQ(keyring->read("app.tavrin", "auth_email").value(), "u@example.com");
  EXPECT_TRUE(keyring->remove("app.tavrin", "auth_token"));  // already gone: fine
  // Both items are gone at the end, so this test leaves nothing behind for another that uses the
  // same keyring.
  EXPECT_TRUE(keyring->remove("app.tavrin", "auth_email"));
  EXPECT_EQ(items_for("auth_email"), 0);
}

TEST(SecretService, SessionCommandsKeepTheTokenInTheKeyringOnly) {
  TempDir dir;
  fakes::FakeContext fx;
  fx.app.data_dir = dir.path;
  fx.keyring = platform::secret::make_keyring();
  Context& ctx = fx.context();

  ::testing::internal::CaptureStderr();
  // Commands answer in JSON text: null for done, and strings with their quotes, which is why the
  // token is compared with quotes around it.
  ASSERT_EQ(commands::set_auth_session(ctx, kToken, "u@example.com"), "null");
  EXPECT_EQ(commands::get_auth_token(ctx), std::string("\"") + kToken + "\"");
  EXPECT_EQ(commands::get_auth_email(ctx), "\"u@example.com\"");
  const auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  // The file has to be looked at before the sign-out, while there is still a token that could have
  // been written to it.
  EXPECT_EQ(read(dir.path / "settings.json").find(kToken), std::string::npos);

  ASSERT_EQ(commands::clear_auth_session(ctx), "null");
  EXPECT_EQ(items_for("auth_token"), 0);
  EXPECT_EQ(items_for("auth_email"), 0);
}

TEST(NoSecretService, EveryOperationFailsClosedWithoutTheValue) {
  // Making the keyring works even with no bus to reach; the failure shows in each call.
  auto keyring = platform::secret::make_keyring();
  const auto read_r = keyring->read("app.tavrin", "auth_token");
  const auto write_r = keyring->write("app.tavrin", "auth_token", kToken);
  const auto remove_r = keyring->remove("app.tavrin", "auth_token");
  ASSERT_FALSE(read_r);
  ASSERT_FALSE(write_r);
  ASSERT_FALSE(remove_r);
  for (const auto& e : {read_r.error(), write_r.error(), remove_r.error()}) {
    EXPECT_FALSE(e.empty());
    EXPECT_EQ(e.find(kToken), std::string::npos) << e;
  }

  TempDir dir;
  fakes::FakeContext fx;
  fx.app.data_dir = dir.path;
  fx.keyring = keyring;
  Context& ctx = fx.context();
  ::testing::internal::CaptureStderr();
  auto stored = commands::set_auth_session(ctx, kToken, "u@example.com");
  // A failed read is answered as signed out, not as an error; the reason goes to the log, which is
  // checked below.
  EXPECT_EQ(commands::get_auth_token(ctx), "null");
  const auto log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().starts_with("keyring set (auth_token): ")) << stored.error();
  EXPECT_EQ(stored.error().find(kToken), std::string::npos);
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  EXPECT_NE(log.find("[auth] Secret Service read failed (keyring get (auth_token): "),
            std::string::npos)
      << log;
  const auto file = read(dir.path / "settings.json");
  // A token the keyring refused must not fall back to the file: the key is written, but with null.
  EXPECT_NE(file.find("\"auth_token\": null"), std::string::npos) << file;
  EXPECT_EQ(file.find(kToken), std::string::npos);
}

using Clock = std::chrono::steady_clock;
const std::string kNoAnswer(platform::kKeyringNoAnswer);
// A call's bound, with room for a loaded machine; well short of D-Bus's own
// 25 s time-out.
constexpr auto kBound = platform::kKeyringWait + std::chrono::seconds(3);

TEST(SilentSecretService, ACallEndsAtItsBoundAndTheNextOnesAtOnce) {
  auto keyring = platform::secret::make_keyring();
  const auto t0 = Clock::now();
  const auto read_r = keyring->read("app.tavrin", "auth_token");
  const auto waited = Clock::now() - t0;
  ASSERT_FALSE(read_r);
  EXPECT_EQ(read_r.error(), kNoAnswer);
  EXPECT_LT(waited, kBound);

  // While the keyring is known not to answer, calls do not wait again.
  const auto t1 = Clock::now();
  const auto write_r = keyring->write("app.tavrin", "auth_token", kToken);
  const auto remove_r = keyring->remove("app.tavrin", "auth_email");
  ASSERT_FALSE(write_r);
  ASSERT_FALSE(remove_r);
  EXPECT_EQ(write_r.error(), kNoAnswer);
  EXPECT_EQ(remove_r.error(), kNoAnswer);
  // Both calls together must take less than one wait, so not even one of them can have waited in
  // full.
  EXPECT_LT(Clock::now() - t1, platform::kKeyringWait);
}

// A reply that a test thread can wait for.
struct Reply {
  // Must stay declared before the future, which is made from it during construction.
  std::promise<Result<std::string>> promise;
  std::future<Result<std::string>> future = promise.get_future();
  // Calling the returned function yields the DeferredReply that fulfils the promise. Both capture
  // this, so the Reply must stay in place until it is answered, and it takes one answer only: a
  // second set_value would throw.
  std::function<platform::DeferredReply()> later() {
    return [this]() -> platform::DeferredReply {
      return [this](Result<std::string> r) { promise.set_value(std::move(r)); };
    };
  }
};

// Runs the fake main loop until `reply` is answered or `bound` has passed.
std::optional<Result<std::string>> answer_of(fakes::FakeContext& fx, Reply& reply,
                                             Clock::duration bound) {
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    // Draining and short waits alternate, so an answer that needs the main loop to run can still
    // arrive. The future is emptied by get(), so call this no more than once after a Reply is
    // ready. An empty result means no answer came; a failure that was answered comes back as a
    // Result holding an error.
    fx.app.drain();
    if (reply.future.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready)
      return reply.future.get();
  }
  return std::nullopt;
}

TEST(SilentSecretService, SignInAndSignOutAnswerLaterWithTheFailure) {
  TempDir dir;
  fakes::FakeContext fx;
  fx.app.data_dir = dir.path;
  fx.keyring = platform::secret::make_keyring();
  Context& ctx = fx.context();

  ::testing::internal::CaptureStderr();
  Reply stored;
  const auto t0 = Clock::now();
  commands::set_auth_session(ctx, kToken, "u@example.com", stored.later());
  // The command returned without waiting for the keyring: the main loop is free.
  EXPECT_LT(Clock::now() - t0, platform::kKeyringWait);
  // A zero wait only polls: the failure must not have been answered yet.
  EXPECT_NE(stored.future.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  auto store_r = answer_of(fx, stored, kBound);
  ASSERT_TRUE(store_r) << "set_auth_session was not answered";
  ASSERT_FALSE(*store_r);
  EXPECT_EQ(store_r->error(), "keyring set (auth_token): " + kNoAnswer);

  Reply cleared;
  commands::clear_auth_session(ctx, cleared.later());
  auto clear_r = answer_of(fx, cleared, kBound);
  ASSERT_TRUE(clear_r) << "clear_auth_session was not answered";
  ASSERT_FALSE(*clear_r) << "a sign-out the keyring did not take answered success";
  EXPECT_EQ(clear_r->error(), "keyring delete (auth_token): " + kNoAnswer);
  EXPECT_TRUE(std::filesystem::exists(dir.path / sign_in::kSignOutOwedFile));

  // The next start tries the sign-out again, without holding the start.
  std::this_thread::sleep_for(platform::kKeyringWait);  // past the quiet time
  // A new keyring and context over the same directory stand for a restarted program, which knows
  // of the owed sign-out only through the file left there.
  fx.keyring = platform::secret::make_keyring();
  Context& next = fx.context();
  const auto t2 = Clock::now();
  ASSERT_TRUE(commands::move_session_to_keyring(next));
  EXPECT_LT(Clock::now() - t2, std::chrono::seconds(1));
  Reply token;
  commands::get_auth_token(next, token.later());
  // Twice the bound leaves room for two keyring calls that each run out, one after the other.
  auto token_r = answer_of(fx, token, 2 * kBound);
  ASSERT_TRUE(token_r) << "get_auth_token was not answered";
  // The token was never stored and a sign-out is owed, so the answer is signed out, not an error.
  EXPECT_EQ(*token_r, "null");
  const auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[auth] sign-out still owed: keyring delete (auth_token): " + kNoAnswer),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
}

TEST(SilentSecretService, AnOlderFilesSessionStaysInTheFile) {
  TempDir dir;
  fakes::FakeContext fx;
  fx.app.data_dir = dir.path;
  fx.keyring = platform::secret::make_keyring();
  Context& ctx = fx.context();
  // Compact JSON on purpose: the final comparison is byte for byte, so even a rewrite with the
  // same settings but other spacing would show.
  const std::string legacy = std::string(R"({"hotkey":"F8","auth_token":")") + kToken +
                             R"(","auth_email":"old@example.com"})";
  { std::ofstream(dir.path / "settings.json") << legacy; }

  ::testing::internal::CaptureStderr();
  const auto t0 = Clock::now();
  // Success here does not mean that the session was moved, only that the start may go on.
  ASSERT_TRUE(commands::move_session_to_keyring(ctx));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  // A sign-in the keyring does not take either leaves the file as it is.
  Reply stored;
  commands::set_auth_session(ctx, "new-token", "new@example.com", stored.later());
  auto store_r = answer_of(fx, stored, 2 * kBound);
  // Runs what may still be queued after the answer, so that the log and the file are final when
  // they are checked.
  fx.app.drain();
  const auto log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store_r);
  EXPECT_FALSE(*store_r);
  EXPECT_NE(
      log.find("[settings] Secret Service write skipped: keyring set (auth_token): " + kNoAnswer),
      std::string::npos)
      << log;
  // The file holds the only copy of the old session, so it has to survive until the keyring has
  // taken it.
  EXPECT_EQ(read(dir.path / "settings.json"), legacy);
}

}  // namespace
}  // namespace tavrin
