#include "base/safe_file.h"

#include <unistd.h>

#include "records_fixture.h"

namespace tavrin {
namespace {

using files::Step;
using testing_records::RecordsTest;
namespace fs = std::filesystem;

class SafeFileTest : public RecordsTest {};

TEST_F(SafeFileTest, MakeDirsCreatesPrivateParentsAndRefusesAFileInTheWay) {
  ASSERT_TRUE(files::make_dirs(root_ / "a" / "b" / "c"));
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(mode_of(root_ / "a" / "b" / "c"), 0700u);
  ASSERT_TRUE(files::make_dirs(root_ / "a" / "b"));  // existing: fine

  write(root_ / "file", "x");
  auto r = files::make_dirs(root_ / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Not a directory");
  EXPECT_EQ(read(root_ / "file"), "x");
}

TEST_F(SafeFileTest, ReplaceWritesAPrivateFileAndLeavesNoTemporary) {
  const auto target = root_ / "settings.json";
  write(target, "old");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(files::replace(target, "new content", files::Durability::kSync));
  EXPECT_EQ(read(target), "new content");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"settings.json"});
}

TEST_F(SafeFileTest, AFailureAtAnyStepKeepsTheEarlierContent) {
  const auto target = root_ / "x.json";
  for (Step step : {Step::kOpen, Step::kWrite, Step::kSync, Step::kRename}) {
    write(target, "earlier");
    fail_at(step);
    auto r = files::replace(target, "later", files::Durability::kSync, faults_.get());
    ASSERT_FALSE(r) << static_cast<int>(step);
    EXPECT_EQ(r.error().text, "Input/output error");
    EXPECT_EQ(read(target), "earlier") << static_cast<int>(step);
    EXPECT_EQ(names_in(root_), std::vector<std::string>{"x.json"}) << static_cast<int>(step);
  }
}

TEST_F(SafeFileTest, ACrashBeforeTheRenameLeavesTheOldContentAndAHiddenTemporary) {
  const auto target = root_ / "1-000000001.json";
  write(target, "old record");
  GTEST_FLAG_SET(death_test_style, "fast");  // fork: the child shares this fixture's paths
  EXPECT_EXIT(
      {
        files::Faults crash{[](Step s, const fs::path&) -> std::optional<files::Error> {
          if (s == Step::kRename) ::_exit(3);  // the process dies here
          return std::nullopt;
        }};
        (void)files::replace(target, "new record", files::Durability::kSync, &crash);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(read(target), "old record");
  const auto names = names_in(root_);
  ASSERT_EQ(names.size(), 2u);
  const fs::path temp = names[0] == "1-000000001.json" ? names[1] : names[0];
  EXPECT_TRUE(temp.string().starts_with(".1-000000001.json.tmp-")) << temp;
  EXPECT_NE(temp.extension(), ".json");
  EXPECT_EQ(read(root_ / temp), "new record");
}

TEST_F(SafeFileTest, ADirectoryAtTheTargetIsNotReplaced) {
  fs::create_directories(root_ / "history.jsonl" / "inner");
  auto r = files::replace(root_ / "history.jsonl", "x", files::Durability::kSync);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(root_ / "history.jsonl" / "inner"));
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"history.jsonl"});

  auto read_dir = files::read_all(root_ / "history.jsonl");
  ASSERT_FALSE(read_dir);
  EXPECT_EQ(read_dir.error().text, "Is a directory");
}

TEST_F(SafeFileTest, LinkAsNeverReplacesAnExistingName) {
  write(root_ / "a.wav", "first");
  auto temp = files::TempFile::create(root_, "wav");
  ASSERT_TRUE(temp);
  ASSERT_TRUE(temp->write_all("second"));
  auto taken = temp->link_as(root_ / "a.wav");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, EEXIST);
  EXPECT_EQ(read(root_ / "a.wav"), "first");
  ASSERT_TRUE(temp->link_as(root_ / "b.wav"));
  EXPECT_EQ(read(root_ / "b.wav"), "second");
  EXPECT_EQ(mode_of(root_ / "b.wav"), 0600u);
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"a.wav", "b.wav"}));
}

TEST_F(SafeFileTest, AppendReportsTheStepThatFailed) {
  const auto path = root_ / "log";
  ASSERT_TRUE(files::append_synced(path, "a\n"));
  ASSERT_TRUE(files::append_synced(path, "b\n"));
  EXPECT_EQ(read(path), "a\nb\n");
  EXPECT_EQ(mode_of(path), 0600u);
  for (Step step : {Step::kOpen, Step::kWrite, Step::kSync}) {
    fail_at(step);
    auto r = files::append_synced(path, "c\n", faults_.get());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, step);
  }
}

}  // namespace
}  // namespace tavrin
