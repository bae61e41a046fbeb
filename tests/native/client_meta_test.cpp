/*
 * Checks how the application version, platform, architecture, system version and device model are
 * gathered into one record and written as JSON. The rules for each text are tested first on
 * strings in memory. The fixture then writes small files and passes their paths as the sources, so
 * the results do not depend on the system files of the machine running the tests. The architecture
 * is the exception: it is compared with what uname reports there.
 */
#include "shell/client_meta.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fake/fake_app.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

TEST(ClientMeta, NormalizesOsVersions) {
  // One to three dotted parts made of digits are filled up to three with zeros and lose leading
  // zeros: 22.04 becomes 22.4.0. Other text stays as it is after trimming, including four parts,
  // signs, inner blanks and a number too large for 64 bits. Nothing, or only white space, gives
  // Unknown.
  const struct {
    std::optional<std::string_view> found;
    const char* expected;
  } cases[] = {
      {std::nullopt, "Unknown"},
      {"", "Unknown"},
      {" \t\n", "Unknown"},
      {"12", "12.0.0"},
      {"14.5", "14.5.0"},
      {"1.2.3", "1.2.3"},
      {" 15\n", "15.0.0"},
      {"\xc2\xa0"
       "13.1\xe3\x80\x80",
       "13.1.0"},  // no-break and ideographic spaces
      {"22.04", "22.4.0"},
      {"0.0", "0.0.0"},
      {"1.2.3.4", "1.2.3.4"},
      {"12.x", "12.x"},
      {"1..2", "1..2"},
      {"1.", "1."},
      {".1", ".1"},
      {"-1", "-1"},
      {"+1", "+1"},
      {"1 .2", "1 .2"},
      {"99999999999999999999", "99999999999999999999"},
      {" bookworm/sid ", "bookworm/sid"},
      {"rolling", "rolling"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_os_version(c.found), c.expected) << (c.found ? *c.found : "<none>");
  }
}

TEST(ClientMeta, ReadsShellQuotedOsReleaseValues) {
  // The value follows shell quoting. Quoted and bare pieces join into one value, and inside double
  // quotes a backslash disappears only before characters it can escape, so \x keeps it. The last
  // assignment wins, and a quote left open runs to the end. A name with nothing after "=" gives an
  // empty text, which is distinct from a name that is absent.
  const struct {
    const char* content;
    std::optional<std::string> expected;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n", "12"},
      {"VERSION_ID='22.04'\n", "22.04"},
      {"VERSION_ID=41", "41"},
      {"VERSION_ID=\"12\"\r\n", "12"},
      {"VERSION_ID=\"12\" # trailing comment\n", "12"},
      {"  VERSION_ID=1\nVERSION_ID=2\n", "2"},
      {"VERSION_ID=\"a\\\"b\\\\c\\$d\\x\"", "a\"b\\c$d\\x"},
      {"VERSION_ID=a\\ b'c d'\"e\"", "a bc de"},
      {"VERSION_ID=\"unterminated", "unterminated"},
      {"VERSION_ID=", ""},
      {"#VERSION_ID=9\n", std::nullopt},
      {"XVERSION_ID=9\nVERSION_ID_LIKE=9\nVERSION_ID =9\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os_release_value(c.content, "VERSION_ID"), c.expected) << c.content;
  }
}

TEST(ClientMeta, DeviceModelIsTrimmedUtf8OrEmpty) {
  // Text that is not valid UTF-8 is dropped whole instead of being cut or repaired: a stray 0xFF
  // byte or a sequence broken off at the end gives an empty model.
  const struct {
    std::optional<std::string> content;
    const char* expected;
  } cases[] = {
      {std::nullopt, ""},
      {"Standard PC (Q35 + ICH9, 2009)\n", "Standard PC (Q35 + ICH9, 2009)"},
      {"  ThinkPad X1 \n\n", "ThinkPad X1"},
      {"Mod\xc3\xa8le\xe2\x80\x83\n", "Mod\xc3\xa8le"},  // em space trimmed, è kept
      {"\n", ""},
      {"Box\xff\n", ""},
      {"Box\xe2\x80", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_model_from(c.content), c.expected) << (c.content ? *c.content : "<none>");
  }
}

// Gives each test an empty directory of its own. The process id in its name keeps test processes
// running side by side apart, and TearDown removes it before the next test of the same process.
class ClientMetaFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("client_meta_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    // The stream is a temporary, destroyed at the end of this statement, so the content is flushed
    // and the file closed before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  fs::path dir_;
};

TEST_F(ClientMetaFiles, CollectsFromTheGivenSources) {
  ClientMetaSources sources;
  // The first candidate does not exist, so the second one must be read.
  sources.os_release = {dir_ / "missing", write("os-release", "ID=x\nVERSION_ID=\"14.5\"\n")};
  sources.product_name = write("product_name", "Box 3000\n");
  const ClientMeta meta = collect_client_meta("2.0.0-75", sources);

  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(meta.app_version, "2.0.0-75");
  EXPECT_EQ(meta.platform, "linux");
  EXPECT_EQ(meta.arch, u.machine);
  EXPECT_EQ(meta.os_version, "14.5.0");
  EXPECT_EQ(meta.device_model, "Box 3000");
}

TEST_F(ClientMetaFiles, FirstReadableOsReleaseIsTheOnlyOneUsed) {
  ClientMetaSources sources;
  // The first file can be read but has no VERSION_ID. The search ends there all the same: the 9 in
  // the second file must not be mixed in, so the version is Unknown.
  sources.os_release = {write("etc", "ID=debian\n"), write("usr", "VERSION_ID=9\n")};
  sources.product_name = dir_ / "missing";
  const ClientMeta meta = collect_client_meta("1.0.0", sources);
  EXPECT_EQ(meta.os_version, "Unknown");
  EXPECT_EQ(meta.device_model, "");

  sources.os_release = {dir_ / "missing", dir_ / "also-missing"};
  EXPECT_EQ(collect_client_meta("1.0.0", sources).os_version, "Unknown");
}

TEST_F(ClientMetaFiles, UsesTheApplicationVersion) {
  platform::FrameworkConfig config;
  config.version = "3.1.4-rc.1+build.5";
  platform::fake::FakeApp app(config);
  ClientMetaSources sources;
  sources.os_release = {write("os-release", "VERSION_ID=12\n")};
  // A lone 0xFF byte is not UTF-8. The model becomes empty while the other fields are still
  // filled.
  sources.product_name = write("product_name", "\xff");
  const ClientMeta meta = client_meta(app, sources);
  EXPECT_EQ(meta.app_version, "3.1.4-rc.1+build.5");
  EXPECT_EQ(meta.os_version, "12.0.0");
  EXPECT_EQ(meta.device_model, "");
}

TEST(ClientMeta, RecordIsCompactJsonInFieldOrder) {
  // The fields are filled by position and all hold text, so swapping two of them in the struct
  // would still compile; the expected JSON shows such a swap. The model holds quotes and a
  // backslash to check the escaping.
  const ClientMeta meta{"2.0.0-75", "linux", "aarch64", "12.0.0", "Box \"3\"\\"};
  EXPECT_EQ(to_json(meta), R"({"app_version":"2.0.0-75","platform":"linux","arch":"aarch64",)"
                           R"("os_version":"12.0.0","device_model":"Box \"3\"\\"})");
}

}  // namespace
}  // namespace tavrin
