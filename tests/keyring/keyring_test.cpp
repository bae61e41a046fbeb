// The Secret Service keyring backend. SecretService.* runs inside
// with_keyring.sh (a private unlocked gnome-keyring); NoSecretService.* runs
// with a session bus address that leads nowhere.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "commands/commands.h"
#include "platform/secret/secret_keyring.h"
#include "testing/fake_context.h"

namespace tavrin {
namespace {

constexpr const char* kToken = "tok-Ωmega-7c1e-SECRET";

// Items the Secret Service holds for one account, counted with secret-tool.
int items_for(const std::string& account) {
  const std::string cmd =
      "secret-tool search --all service app.tavrin account " + account + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  int count = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) count += line[0] == '[';
  ::pclose(p);
  return count;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-keyring-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SecretService, ReadWriteReplaceAndRemove) {
  auto keyring = platform::secret::make_keyring();
  auto missing = keyring->read("app.tavrin", "auth_token");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, std::nullopt);

  ASSERT_TRUE(keyring->write("app.tavrin", "auth_token", kToken));
  ASSERT_TRUE(keyring->write("app.tavrin", "auth_email", "u@example.com"));
  EXPECT_EQ(keyring->read("app.tavrin", "auth_token").value(), kToken);
  EXPECT_EQ(keyring->read("app.tavrin", "auth_email").value(), "u@example.com");

  ASSERT_TRUE(keyring->write("app.tavrin", "auth_token", "second"));
  EXPECT_EQ(keyring->read("app.tavrin", "auth_token").value(), "second");
  EXPECT_EQ(items_for("auth_token"), 1);  // replaced, never a duplicate
  EXPECT_EQ(keyring->read("other.service", "auth_token").value(), std::nullopt);

  ASSERT_TRUE(keyring->remove("app.tavrin", "auth_token"));
  EXPECT_EQ(keyring->read("app.tavrin", "auth_token").value(), std::nullopt);
  EXPECT_EQ(keyring->read("app.tavrin", "auth_email").value(), "u@example.com");
  EXPECT_TRUE(keyring->remove("app.tavrin", "auth_token"));  // already gone: fine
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
  ASSERT_EQ(commands::set_auth_session(ctx, kToken, "u@example.com"), "null");
  EXPECT_EQ(commands::get_auth_token(ctx), std::string("\"") + kToken + "\"");
  EXPECT_EQ(commands::get_auth_email(ctx), "\"u@example.com\"");
  const auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  EXPECT_EQ(read(dir.path / "settings.json").find(kToken), std::string::npos);

  ASSERT_EQ(commands::clear_auth_session(ctx), "null");
  EXPECT_EQ(items_for("auth_token"), 0);
  EXPECT_EQ(items_for("auth_email"), 0);
}

TEST(NoSecretService, EveryOperationFailsClosedWithoutTheValue) {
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
  EXPECT_EQ(commands::get_auth_token(ctx), "null");
  const auto log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().starts_with("keyring set (auth_token): ")) << stored.error();
  EXPECT_EQ(stored.error().find(kToken), std::string::npos);
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  EXPECT_NE(log.find("[auth] keychain read failed (keyring get (auth_token): "), std::string::npos)
      << log;
  const auto file = read(dir.path / "settings.json");
  EXPECT_NE(file.find("\"auth_token\": null"), std::string::npos) << file;
  EXPECT_EQ(file.find(kToken), std::string::npos);
}

}  // namespace
}  // namespace tavrin
