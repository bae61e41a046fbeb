/*
 * Checks the transcription log at two levels: translog::appended as a plain text function, and the
 * append command working on a real file in the fixture's data directory. The command answers null
 * even when nothing was written, so the outcome is read from the file, the directory listing and
 * stderr. Faults injected into the file steps, and objects that are no regular file, show that
 * existing content survives a failed append.
 */
#include "translog/translog.h"

#include "bounded_child.h"
#include "commands/commands.h"
#include "records_fixture.h"

namespace tavrin {
namespace {

using testing_records::RecordsTest;
namespace fs = std::filesystem;

class TranslogTest : public RecordsTest {
 protected:
  fs::path file() const { return data_ / "transcription-log.jsonl"; }
  // Each append expects the answer null, also in the tests where writing fails, so a caller has to
  // check the file itself to learn whether the entry arrived.
  void append(std::string_view entry) {
    EXPECT_EQ(commands::append_transcription_log(ctx(), std::string(entry)), "null");
  }
};

TEST_F(TranslogTest, AppendsKeepTheLastFiveHundredLines) {
  // The entry is taken as it is, without checking that it is JSON or a single line. A last line
  // without a newline gets one before the entry is added.
  const struct {
    std::string current;
    std::string entry;
    std::string expected;
  } cases[] = {
      {"", R"({"ts":"x"})", "{\"ts\":\"x\"}\n"},
      {"a\r\n\n  \nb", "c", "a\n\n  \nb\nc\n"},  // blank lines stay, \r\n becomes \n
      {"a\n", "not json", "a\nnot json\n"},
      {"a\n", "two\nlines", "a\ntwo\nlines\n"},
      {"a\xFF\n", "b", "a\xFF\nb\n"},  // kept byte for byte
  };
  for (const auto& c : cases)
    EXPECT_EQ(translog::appended(c.current, c.entry), c.expected) << c.current;

  std::string full;
  for (int i = 0; i < 500; ++i) full += std::to_string(i) + "\n";
  const auto out = translog::appended(full, "new");
  EXPECT_TRUE(out.starts_with("1\n2\n")) << out.substr(0, 10);
  EXPECT_TRUE(out.ends_with("499\nnew\n"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 500);
}

TEST_F(TranslogTest, TheCommandWritesThePrivateFileOnlyWhereTheDirectoryExists) {
  append("first");
  EXPECT_FALSE(fs::exists(data_));  // the directory is never created

  fs::create_directories(data_);
  append("first");
  append("second");
  EXPECT_EQ(read(file()), "first\nsecond\n");
  // Only the owner may read or write the log.
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(names_in(data_), std::vector<std::string>{"transcription-log.jsonl"});

  fakes::FakeContext bare;
  EXPECT_EQ(commands::append_transcription_log(bare.context(), "x"), "null");
}

TEST_F(TranslogTest, FailuresAnswerNullAndKeepTheEarlierLog) {
  fs::create_directories(data_);
  append("kept");
  // Whichever step fails, the earlier content must stay whole, and the listing after the loop
  // shows that no temporary file is left behind.
  for (auto step : {files::Step::kOpen, files::Step::kWrite, files::Step::kRename}) {
    fail_at(step);
    append("lost");
    EXPECT_EQ(read(file()), "kept\n");
  }
  EXPECT_EQ(names_in(data_), std::vector<std::string>{"transcription-log.jsonl"});
  // Removes the injected fault, so that the next append fails because of the directory alone.
  faults_->before = nullptr;

  fs::remove(file());
  fs::create_directories(file() / "inner");  // a directory where the log should be
  append("x");
  EXPECT_TRUE(fs::is_directory(file() / "inner"));
}

TEST_F(TranslogTest, WhatIsNoLogIsLeftAloneWithALine) {
  const struct {
    Foreign kind;
    std::string error;
  } cases[] = {
      {Foreign::kFifo, "not a regular file"},
      {Foreign::kLinkToFile, "is a symbolic link"},
      {Foreign::kLinkToZero, "is a symbolic link"},
  };
  for (const auto& c : cases) {
    put_foreign(c.kind, file(), "the user's own file\n");
    // Opening a FIFO for reading can block until a writer appears, so the append runs under a time
    // bound instead of hanging the test.
    const auto log = testing_child::run_bounded([this] {
      ::testing::internal::CaptureStderr();
      append("entry");
      return ::testing::internal::GetCapturedStderr();
    });
    EXPECT_EQ(log, "[translog] cannot read transcription-log.jsonl: " + c.error + "\n")
        << name_of(c.kind);
    // symlink_status does not follow links, so a link replaced by a regular file would be noticed
    // here.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file()))) << name_of(c.kind);
    if (c.kind == Foreign::kLinkToFile) {
      EXPECT_EQ(read(elsewhere()), "the user's own file\n");
    }
    EXPECT_EQ(names_in(data_), std::vector<std::string>{"transcription-log.jsonl"});
    remove_foreign(file());
  }
}

TEST_F(TranslogTest, ALogOverTheBoundKeepsItsLastLinesOnlyWhenTheyLieInItsTail) {
  // 1000 lines of 8000 bytes: the last 499 lie within the part read.
  std::string many;
  for (int i = 0; i < 1000; ++i) many += std::to_string(i) + std::string(8000, '.') + "\n";
  ASSERT_GT(many.size(), translog::kMaxReadBytes);
  write(file(), many);
  append("new");
  const auto out = read(file());
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 500);
  EXPECT_TRUE(out.starts_with("501.")) << out.substr(0, 10);
  EXPECT_TRUE(out.ends_with(".\nnew\n"));

  // 100 lines of 50,000 bytes: fewer than 499 lie within it.
  std::string few;
  // Only about 83 such lines fit in the part read, too few to be sure of the last 499, so the file
  // stays unchanged and the new entry is not added.
  for (int i = 0; i < 100; ++i) few += std::string(50'000, 'x') + "\n";
  write(file(), few);
  ::testing::internal::CaptureStderr();
  append("new");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[translog] transcription-log.jsonl is larger than 4194304 bytes; left as it is\n");
  EXPECT_EQ(read(file()), few);
}

}  // namespace
}  // namespace tavrin
