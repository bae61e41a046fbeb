// Error texts under a Russian desktop: the client's toolkit applies the
// user's locale (setlocale(LC_ALL, "") from LANG), where strerror speaks
// Russian; the texts that reach the pages and the records stay the C
// locale's, so that the pages find the disk's refusal marks.
#include "base/os_error_text.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/safe_file.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class RussianLocaleTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tavrin-locale-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // A locale of the test's own, as `locale-gen` would make it.
    const std::string make =
        "localedef -i ru_RU -f UTF-8 '" + (dir_ / "ru_RU.UTF-8").string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << "localedef could not make ru_RU.UTF-8";
    ::setenv("LOCPATH", dir_.c_str(), 1);
    ::setenv("LC_ALL", "ru_RU.UTF-8", 1);
    ASSERT_NE(::setlocale(LC_ALL, ""), nullptr);
    // The locale speaks Russian here, or the test would prove nothing.
    ASSERT_STRNE(::strerror(ENOSPC), "No space left on device");
  }
  void TearDown() override {
    ::setlocale(LC_ALL, "C");
    ::unsetenv("LC_ALL");
    ::unsetenv("LOCPATH");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(RussianLocaleTest, TheSystemsMessagesStayInTheCLocale) {
  const std::pair<int, const char*> cases[] = {
      {ENOSPC, "No space left on device"},   {EDQUOT, "Disk quota exceeded"},
      {EROFS, "Read-only file system"},      {EIO, "Input/output error"},
      {ENOENT, "No such file or directory"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(os_error_text(code), text) << code;
}

TEST_F(RussianLocaleTest, TheRecordsErrorsCarryTheCLocalesMessages) {
  auto missing = files::read_all(dir_ / "absent.json", 1024);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("No such file or directory"), std::string::npos)
      << missing.error().text;
}

}  // namespace
}  // namespace tavrin
