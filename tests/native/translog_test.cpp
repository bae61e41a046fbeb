#include "translog/translog.h"

#include "lib/commands.h"
#include "records_fixture.h"

namespace tavrin {
namespace {

using testing_records::RecordsTest;
namespace fs = std::filesystem;

class TranslogTest : public RecordsTest {
 protected:
  fs::path file() const { return data_ / "transcription-log.jsonl"; }
  void append(std::string_view entry) {
    EXPECT_EQ(commands::append_transcription_log(app_, std::string(entry)), "null");
  }
};

TEST_F(TranslogTest, AppendsKeepTheLastFiveHundredLines) {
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
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(names_in(data_), std::vector<std::string>{"transcription-log.jsonl"});

  platform::fake::FakeApp bare;
  EXPECT_EQ(commands::append_transcription_log(bare, "x"), "null");
}

TEST_F(TranslogTest, FailuresAnswerNullAndKeepTheEarlierLog) {
  fs::create_directories(data_);
  append("kept");
  for (auto step : {files::Step::kOpen, files::Step::kWrite, files::Step::kRename}) {
    fail_at(step);
    append("lost");
    EXPECT_EQ(read(file()), "kept\n");
  }
  EXPECT_EQ(names_in(data_), std::vector<std::string>{"transcription-log.jsonl"});
  faults_->before = nullptr;

  fs::remove(file());
  fs::create_directories(file() / "inner");  // a directory where the log should be
  append("x");
  EXPECT_TRUE(fs::is_directory(file() / "inner"));
}

}  // namespace
}  // namespace tavrin
