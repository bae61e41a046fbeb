/*
 * Tests the history store through the commands, which answer a JSON text or an error, and through
 * history::list, which gives decoded entries. The records are lines of JSON in one file below the
 * fixture's data directory. An append adds its line and then trims the file by age and count,
 * rewriting the kept lines with sorted keys; a delete keeps the other lines' bytes; a list answers
 * the last line first. Faults come from the hook in faults_, which stays set until it is replaced
 * or set to null.
 */
#include "history/history.h"

#include <signal.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "bounded_child.h"
#include "commands/commands.h"
#include "records_fixture.h"

namespace tavrin {
namespace {

using history::HistoryEntry;
using testing_records::RecordsTest;
namespace fs = std::filesystem;

// Milliseconds since 1970, and the time the trim measures age from in these tests. An age limit of
// 7,776,000,000 ms (90 days) puts the cut-off at 1692224000123.
constexpr int64_t kNow = 1'700'000'000'123;

// The keys stand in the order that answers use, not sorted as in a trimmed file, so a test can
// tell the two forms apart. The id goes in unescaped and must hold no quote or backslash. The
// Cyrillic texts also show that UTF-8 is stored as it is and not as escapes.
std::string entry_json(std::string_view id, int64_t created_at) {
  return R"({"id":")" + std::string(id) + R"(","created_at":)" + std::to_string(created_at) +
         R"(,"duration_sec":2.5,"style":"clean","text_raw":"привет","text_clean":"Привет.",)"
         R"("status":"delivered","source":"live","device_label":""})";
}

class HistoryTest : public RecordsTest {
 protected:
  fs::path file() const { return data_ / "history" / "history.jsonl"; }
  // A successful append answers the JSON text `null`, which is what the tests compare with; a
  // failure carries its message as the error.
  commands::Answer append(std::string_view id, int64_t created_at) {
    return commands::history_append(ctx(), entry_json(id, created_at));
  }
  // Shows just the lines that decode as entries, last line first. Lines that stay in the file
  // without being entries have to be checked by reading the file.
  std::vector<std::string> listed_ids() {
    auto r = history::list(env());
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> ids;
    for (const auto& e : *r) ids.push_back(e.id);
    return ids;
  }
};

TEST_F(HistoryTest, FirstAppendCreatesThePrivateFileInTrimmedForm) {
  ASSERT_EQ(append("a", kNow), "null");
  // Both modes give access to the owner alone.
  EXPECT_EQ(mode_of(data_ / "history"), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  // The keys are sorted because the trim that ends the append has already rewritten the line.
  EXPECT_EQ(read(file()),
            R"({"created_at":1700000000123,"device_label":"","duration_sec":2.5,"id":"a",)"
            R"("source":"live","status":"delivered","style":"clean","text_clean":"Привет.",)"
            R"("text_raw":"привет"})"
            "\n");
  // The list decodes the stored line and writes the record anew, so the answer is back in field
  // order.
  EXPECT_EQ(commands::history_list(ctx()),
            std::string("[").append(entry_json("a", kNow)).append("]"));
  // The trim replaces the file by a rename, and no temporary file may remain beside it.
  EXPECT_EQ(names_in(data_ / "history"), std::vector<std::string>{"history.jsonl"});
}

TEST_F(HistoryTest, AppendWritesTheAppendedFormAndTheTrimRewritesIt) {
  fail_at(files::Step::kRename);  // the trim cannot replace the file
  // With the trim stopped, the file shows the line just as the append wrote it. An error from an
  // append therefore does not mean that the entry is absent.
  auto r = append("a", kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "trim history: Input/output error");
  EXPECT_EQ(read(file()), entry_json("a", kNow) + "\n");  // stored although answered as failed
}

TEST_F(HistoryTest, TrimDropsByAgeAtTheCutOffAndKeepsWhatItCannotDate) {
  // The comparison keeps an entry dated exactly at the cut-off; one millisecond earlier is too
  // old.
  const int64_t cutoff = kNow - history::kMaxAgeMs;
  // Three lines go: the one that is too old, the blank one and the one that is not JSON. A date
  // counts if it is an integer that fits 64 signed bits, so 1.5, "0" and 9223372036854775808, one
  // above the largest, leave their lines in place. The array stays although its second element is
  // 0, and a repeated key keeps its later value, here b as 3.
  const std::string lines[] = {
      entry_json("old", cutoff - 1),
      entry_json("edge", cutoff),
      "   ",
      "not json",
      R"({"id":"no-date"})",
      R"({"id":"frac","created_at":1.5})",
      R"({"id":"text","created_at":"0"})",
      R"({"id":"big","created_at":9223372036854775808})",
      R"(["arr",0,1,"s","r","c","delivered","live"])",
      "42",
      R"({"b":1,"a":2,"b":3})",
  };
  std::string text;
  // The input ends its lines with CRLF, while the rewritten file has a bare newline after each.
  for (const auto& l : lines) text += l + "\r\n";
  write(file(), text);
  ASSERT_EQ(append("new", kNow), "null");
  const std::string expected =
      R"({"created_at":1692224000123,"device_label":"","duration_sec":2.5,"id":"edge",)"
      R"("source":"live","status":"delivered","style":"clean","text_clean":"Привет.",)"
      R"("text_raw":"привет"})"
      "\n"
      R"({"id":"no-date"})"
      "\n"
      R"({"created_at":1.5,"id":"frac"})"
      "\n"
      R"({"created_at":"0","id":"text"})"
      "\n"
      R"({"created_at":9223372036854775808,"id":"big"})"
      "\n"
      R"(["arr",0,1,"s","r","c","delivered","live"])"
      "\n42\n"
      R"({"a":2,"b":3})"
      "\n";
  const auto out = read(file());
  EXPECT_EQ(out, expected +
                     R"({"created_at":1700000000123,"device_label":"","duration_sec":2.5,"id":)"
                     R"("new","source":"live","status":"delivered","style":"clean",)"
                     R"("text_clean":"Привет.","text_raw":"привет"})"
                     "\n");
  // The other kept lines lack fields or have wrong types, so they stay in the file but are not
  // listed.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"new", "arr", "edge"}));
}

TEST_F(HistoryTest, ClockBefore1970CutsOnlyBelowMinusNinetyDays) {
  // A clock before 1970 counts as 0. Taken as it is, -5 s would move the cut-off 5000 ms further
  // back, and the line dated one millisecond below -kMaxAgeMs would stay.
  clock_->time = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  write(file(), entry_json("keep", -history::kMaxAgeMs) + "\n" +
                    entry_json("drop", -history::kMaxAgeMs - 1) + "\n");
  ASSERT_EQ(append("now", 0), "null");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"now", "keep"}));
}

TEST_F(HistoryTest, TheFileKeepsTheLastTwoHundredLines) {
  // The ids run from 0 to 200, so the last append finds one line too many and its trim drops id 0.
  for (int i = 0; i < 201; ++i) ASSERT_EQ(append(std::to_string(i), kNow), "null");
  const auto ids = listed_ids();
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.front(), "200");
  EXPECT_EQ(ids.back(), "1");
  size_t lines = 0;
  // The comparison adds 1 for a newline and 0 otherwise. Lines are counted in the file itself,
  // since the limit is on what is stored and not just on what is listed.
  for (char c : read(file())) lines += c == '\n';
  EXPECT_EQ(lines, 200u);
}

TEST_F(HistoryTest, ListReadsEntriesByTheRules) {
  // An entry is an object with the right types or an array of 8 or 9 values in field order. The
  // device label is the one field shown as optional, and unknown keys are ignored. What keeps a
  // line off the list: a repeated key, a null id, a date of 1.0 (a floating-point number) or
  // beyond 64 signed bits, an array of another length, and text after the JSON value.
  const struct {
    std::string line;
    bool listed;
  } cases[] = {
      {entry_json("plain", 1), true},
      {R"({"id":"nolabel","created_at":1,"duration_sec":1,"style":"s","text_raw":"",)"
       R"("text_clean":"","status":"x","source":"y","extra":null})",
       true},
      {R"(["arr9",1,0.5,"s","r","c","delivered","live","mic"])", true},
      {R"(["arr8",1,0.5,"s","r","c","delivered","live"])", true},
      {R"(["arr10",1,0.5,"s","r","c","delivered","live","mic",1])", false},
      {R"(["arr7",1,0.5,"s","r","c","delivered"])", false},
      {entry_json("dup", 1).substr(0, entry_json("dup", 1).size() - 1) + R"(,"id":"dup2"})", false},
      {R"({"id":null,"created_at":1,"duration_sec":1,"style":"s","text_raw":"","text_clean":"",)"
       R"("status":"x","source":"y"})",
       false},
      {R"({"id":"f","created_at":1.0,"duration_sec":1,"style":"s","text_raw":"",)"
       R"("text_clean":"","status":"x","source":"y"})",
       false},
      {R"({"id":"big","created_at":9223372036854775808,"duration_sec":1,"style":"s",)"
       R"("text_raw":"","text_clean":"","status":"x","source":"y"})",
       false},
      {entry_json("trailing", 1) + " x", false},
      {R"({"id":"no-date"})", false},
      {"\"text\"", false},
  };
  std::string text;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    // The second newline puts an empty line after each case, which the list has to skip.
    text += c.line + "\n\n";
    // Each id is inserted at the front because the list answers the file in reverse. It is element
    // 0 of an array and the `id` key of an object.
    if (c.listed)
      expected.insert(expected.begin(), nlohmann::json::parse(c.line).is_array()
                                            ? nlohmann::json::parse(c.line)[0]
                                            : nlohmann::json::parse(c.line)["id"]);
  }
  write(file(), text);
  EXPECT_EQ(listed_ids(), expected);

  auto answer = commands::history_list(ctx());
  ASSERT_TRUE(answer);
  // ordered_json keeps the key order of the answer, so the dump below also checks that. "arr8" is
  // the last case listed and so comes first; its missing ninth value is answered as an empty
  // `device_label`.
  const auto arr = nlohmann::ordered_json::parse(*answer);
  ASSERT_EQ(arr.size(), expected.size());
  EXPECT_EQ(arr[0].dump(),  // the array form, answered as a full record
            R"({"id":"arr8","created_at":1,"duration_sec":0.5,"style":"s","text_raw":"r",)"
            R"("text_clean":"c","status":"delivered","source":"live","device_label":""})");
}

TEST_F(HistoryTest, MissingEmptyOrUnreadableFilesListAsEmpty) {
  EXPECT_EQ(commands::history_list(ctx()), "[]");
  write(file(), "");
  EXPECT_EQ(commands::history_list(ctx()), "[]");
  write(file(), entry_json("x", 1) + "\n\xFF\n");  // not UTF-8: the whole file is unreadable
  EXPECT_EQ(commands::history_list(ctx()), "[]");
  ASSERT_EQ(append("y", kNow), "null");  // the trim leaves an unreadable file alone
  // The append itself succeeds and adds its line at the end, so the old bytes must still be there,
  // unchanged, at the front.
  EXPECT_TRUE(read(file()).starts_with(entry_json("x", 1) + "\n\xFF\n"));
  fs::remove(file());
  fs::create_directories(file());
  // A directory in the file's place is also answered as an empty list and not as an error.
  EXPECT_EQ(commands::history_list(ctx()), "[]");
}

TEST_F(HistoryTest, DeleteDropsMatchingIdsAndKeepsOtherLinesVerbatim) {
  // Entry "a" stands first with CRLF and last without a newline, and both must go. The blank line
  // goes too, while the others keep their bytes, as the two blanks before "id" in the line of "b"
  // show.
  const std::string text = entry_json("a", 1) + "\r\n" + "  \n" + "not json\n" +
                           R"({"z":1,  "id":"b"})" + "\n" + R"({"id":5})" + "\n" + "[1]\n" +
                           entry_json("a", 2);
  write(file(), text);
  ASSERT_EQ(commands::history_delete(ctx(), "a"), "null");
  EXPECT_EQ(read(file()),
            "not json\n"
            R"({"z":1,  "id":"b"})"
            "\n"
            R"({"id":5})"
            "\n[1]\n");
  // {"id":5} and [1] parse but have no text id, so they match "". The line that is not JSON
  // matches nothing and stays.
  ASSERT_EQ(commands::history_delete(ctx(), ""), "null");  // no text id counts as ""
  EXPECT_EQ(read(file()),
            "not json\n"
            R"({"z":1,  "id":"b"})"
            "\n");
  ASSERT_EQ(commands::history_delete(ctx(), "b"), "null");
  // The id is compared with parsed values and not with the raw line, so this call finds nothing to
  // drop.
  ASSERT_EQ(commands::history_delete(ctx(), "not json"), "null");
  EXPECT_EQ(read(file()), "not json\n");

  write(file(), entry_json("only", 1) + "\n");
  ASSERT_EQ(commands::history_delete(ctx(), "only"), "null");
  // With its last entry gone the file holds a single newline instead of being empty, and the list
  // reads that as no entries.
  EXPECT_EQ(read(file()), "\n");
  EXPECT_EQ(commands::history_list(ctx()), "[]");

  fs::remove(file());
  ASSERT_EQ(commands::history_delete(ctx(), "x"), "null");
  // A delete without a history file succeeds and must not create one.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(HistoryTest, ClearEmptiesAnExistingFileAndCreatesNone) {
  // Even with nothing to clear, the command creates the directory, but it leaves the file for the
  // first append.
  ASSERT_EQ(commands::history_clear(ctx()), "null");
  EXPECT_TRUE(fs::is_directory(data_ / "history"));
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_EQ(append("a", kNow), "null");
  ASSERT_EQ(commands::history_clear(ctx()), "null");
  EXPECT_EQ(read(file()), "");
}

TEST_F(HistoryTest, FailuresCarryTheirLabelsAndKeepTheStoredLines) {
  // This context has no data directory, so the path cannot be built and the error comes before any
  // file is touched.
  fakes::FakeContext bare;
  EXPECT_EQ(commands::history_list(bare.context()).error(),
            "app_data_dir: the application data directory is unknown");

  // A plain file where the directory belongs makes creating the directory fail.
  write(data_ / "history", "file in the way");
  EXPECT_EQ(commands::history_list(ctx()).error(), "create history dir: Not a directory");
  fs::remove(data_ / "history");

  // A directory where the file belongs makes append and clear fail, each under its own label.
  fs::create_directories(file());
  EXPECT_EQ(append("a", kNow).error(), "open history for append: Is a directory");
  EXPECT_EQ(commands::history_clear(ctx()).error(), "clear history: Is a directory");
  fs::remove(file());

  fail_at(files::Step::kWrite);
  EXPECT_EQ(append("a", kNow).error(), "write history: Input/output error");
  fail_at(files::Step::kSync);
  EXPECT_EQ(append("a", kNow).error(), "sync history: Input/output error");
  // The fault lasts until it is removed, and the steps from here on have to succeed again.
  faults_->before = nullptr;

  // Clearing first gives the file a known content, whatever the two failed appends left in it.
  ASSERT_EQ(commands::history_clear(ctx()), "null");
  ASSERT_EQ(append("a", kNow), "null");
  const auto before = read(file());
  fail_at(files::Step::kRename);
  EXPECT_EQ(commands::history_delete(ctx(), "a").error(), "rewrite history: Input/output error");
  EXPECT_EQ(commands::history_clear(ctx()).error(), "clear history: Input/output error");
  // Delete and clear both put a new file in place by renaming, so a failed rename leaves the old
  // content untouched.
  EXPECT_EQ(read(file()), before);
  faults_->before = nullptr;

  ASSERT_EQ(commands::history_delete(ctx(), "a"), "null");
  fail_at(files::Step::kRename);
  // The file has no entries left, and "b" is one millisecond too old. The trim then has nothing to
  // keep and answers under its separate label for an empty result.
  EXPECT_EQ(append("b", kNow - history::kMaxAgeMs - 1).error(),
            "trim history (empty): Input/output error");
}

TEST_F(HistoryTest, WhatIsNoHistoryFileReadsAsUnreadableAndIsNeverAppendedTo) {
  const std::string stored = entry_json("elsewhere", kNow) + "\n";
  const struct {
    Foreign kind;
    std::string error;
  } cases[] = {
      {Foreign::kFifo, "not a regular file"},
      {Foreign::kLinkToFile, "is a symbolic link"},
      {Foreign::kLinkToZero, "is a symbolic link"},
  };
  for (const auto& c : cases) {
    put_foreign(c.kind, file(), stored);
    // Runs in a bounded child, because a plain open of a FIFO can wait without end for its other
    // side and would hang the whole test run. The child hands back one string, so the three
    // answers and the captured stderr are joined with "|".
    const auto answer = testing_child::run_bounded([this] {
      ::testing::internal::CaptureStderr();
      auto appended = append("a", kNow);
      std::string out = appended ? *appended : appended.error();
      out += "|" + *commands::history_list(ctx());
      out += "|" + *commands::history_delete(ctx(), "elsewhere");
      return out + "|" + ::testing::internal::GetCapturedStderr();
    });
    // The text appears twice in the expected output, once for the list and once for the delete.
    // The append writes none and answers the reason as its error.
    const std::string line = "[history] cannot read history.jsonl: " + c.error + "\n";
    EXPECT_EQ(answer, "open history for append: " + c.error + "|[]|null|" + line + line)
        << name_of(c.kind);
    // Whatever stands at the path has to remain there: nothing may be renamed over it or left
    // beside it.
    EXPECT_EQ(names_in(data_ / "history"), std::vector<std::string>{"history.jsonl"});
    if (c.kind == Foreign::kLinkToFile) {
      // The link's target keeps its content, although it holds the very entry the delete named,
      // and the link itself is not replaced by a file.
      EXPECT_EQ(read(elsewhere()), stored);
      EXPECT_TRUE(fs::is_symlink(file()));
    }
    remove_foreign(file());
  }
}

TEST_F(HistoryTest, AHistoryOverTheBoundIsTrimmedOnlyWhenItsLastEntriesLieInItsTail) {
  // An entry with a text of `bytes` bytes.
  // An entry line of about `bytes` bytes (blanks inside, cheap to read).
  const auto big = [](std::string_view id, size_t bytes) {
    std::string line = entry_json(id, kNow);
    // The blanks go in just before the closing brace, where JSON allows them, so the line grows
    // without a change to its value.
    line.insert(line.size() - 1, bytes, ' ');
    return line + "\n";
  };
  const std::string prefix = "[history] history.jsonl is larger than 16777216 bytes; ";

  // 300 entries of 64 KiB: the last 256 lie within the part read.
  std::string many;
  // 300 lines of a little over 64 KiB exceed the 16 MiB bound, but the 200 that a trim keeps take
  // about 12.5 MiB and fit within the tail.
  for (int i = 0; i < 300; ++i) many += big(std::to_string(i), 64 << 10);
  ASSERT_GT(many.size(), history::kMaxReadBytes);
  write(file(), many);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(append("new", kNow), "null");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), prefix + "trimmed to its last 200 entries\n");
  auto ids = listed_ids();
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.front(), "new");
  // The new entry and the 199 before it are kept, ids 299 down to 101.
  EXPECT_EQ(ids.back(), "101");

  // 20 entries of 1 MiB: the trim would keep them all, and the part read
  // holds only the last ones. Nothing is dropped or rewritten.
  std::string few;
  // About 20 MiB in just 21 entries with the new one. The tail does not hold 200 entries, so
  // trimming to what was read would lose stored ones.
  for (int i = 0; i < 20; ++i) few += big(std::to_string(i), 1 << 20);
  write(file(), few);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(append("new", kNow), "null");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            prefix + "its last 200 entries are not within them; left as it is\n");
  const std::string kept = few + entry_json("new", kNow) + "\n";
  // The new line is still in its appended form, which shows that no rewrite took place.
  EXPECT_EQ(read(file()), kept);

  ::testing::internal::CaptureStderr();
  ids = listed_ids();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            prefix + "listing the entries within its last part of that size\n");
  // Each big line is a little over 1 MiB, so 15 of them fit beside "new", ids 19 down to 5. The
  // line of id 4 is cut by the start of the part read and left out.
  ASSERT_EQ(ids.size(), 16u);  // the whole lines within the last 16 MiB
  EXPECT_EQ(ids.front(), "new");
  EXPECT_EQ(ids.back(), "5");
}

// A delete reads the whole file, however big, and replaces it as a trim
// does: an entry before the part a list reads goes too, and a failure at any
// step answers its error and leaves the file as it was.
TEST_F(HistoryTest, ADeleteReachesEveryLineOfAHistoryOverTheBound) {
  const auto big = [](std::string_view id, size_t bytes) {
    std::string line = entry_json(id, kNow);
    line.insert(line.size() - 1, bytes, ' ');
    return line + "\n";
  };
  std::string lines[20];
  std::string all;
  // The assignment on the right is done first, so each line is kept in the array and then added to
  // the whole text.
  for (int i = 0; i < 20; ++i) all += lines[i] = big(std::to_string(i), 1 << 20);
  // Blank lines and a last line without a newline are included, to show that a failed delete keeps
  // these bytes as well.
  write(file(), all + "\r\n  \n" + entry_json("new", kNow));
  ASSERT_GT(fs::file_size(file()), history::kMaxReadBytes);

  // Fails each step of writing the replacement in turn. The old file must stay complete and no
  // temporary file may be left behind.
  for (auto step :
       {files::Step::kOpen, files::Step::kWrite, files::Step::kSync, files::Step::kRename}) {
    fail_at(step);
    EXPECT_EQ(commands::history_delete(ctx(), "1").error(), "rewrite history: Input/output error");
    EXPECT_EQ(read(file()), all + "\r\n  \n" + entry_json("new", kNow));
    EXPECT_EQ(names_in(data_ / "history"), std::vector<std::string>{"history.jsonl"});
  }
  faults_->before = nullptr;

  ::testing::internal::CaptureStderr();
  ASSERT_EQ(commands::history_delete(ctx(), "1"), "null");  // outside the last 16 MiB
  ASSERT_EQ(commands::history_delete(ctx(), "new"), "null");
  // Nothing is noted on stderr, since the read bound that makes a list skip the front of the file
  // does not limit a delete.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::string expected;
  for (int i = 0; i < 20; ++i)
    if (i != 1) expected += lines[i];
  // Besides the two entries, the blank lines have gone, as in any successful delete.
  EXPECT_EQ(read(file()), expected);
  // The replacement is a new file, so it has to be given the private mode again.
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(names_in(data_ / "history"), std::vector<std::string>{"history.jsonl"});

  // A line longer than any read takes is no entry it can tell: the delete
  // fails and changes nothing.
  const std::string longer = big("long", history::kMaxReadBytes);
  // The entry to delete stands before the line that is too long, so the failure comes after a
  // match was already found, and still nothing may change.
  write(file(), lines[0] + longer + lines[2]);
  EXPECT_EQ(commands::history_delete(ctx(), "0").error(),
            "rewrite history: a line is larger than 16777216 bytes");
  EXPECT_EQ(read(file()), lines[0] + longer + lines[2]);
  EXPECT_EQ(names_in(data_ / "history"), std::vector<std::string>{"history.jsonl"});
}

// A full disk refuses an append: the stored lines stay as they were, and a
// line the disk took only in part is cut off again, so that the next entry
// does not continue it.
TEST_F(HistoryTest, ARefusedAppendKeepsTheStoredLinesAndTheNextAppendReadable) {
  ASSERT_EQ(append("a", kNow), "null");
  const auto before = read(file());
  for (auto [step, error] : {std::pair{files::Step::kOpen, "open history for append: "},
                             std::pair{files::Step::kWrite, "write history: "}}) {
    // The hook is asked about each step: an Error makes that step fail, and nullopt lets it go on.
    faults_->before = [step](files::Step s, const fs::path&) -> std::optional<files::Error> {
      if (s == step) return files::Error{ENOSPC, "No space left on device"};
      return std::nullopt;
    };
    EXPECT_EQ(append("b", kNow).error(), std::string(error) + "No space left on device");
    EXPECT_EQ(read(file()), before);
  }
  faults_->before = nullptr;

  // The file size limit lets a part of the line in, as a disk that fills
  // during the write does.
  struct sigaction ignore = {};
  // Writing beyond the size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write fails with EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous = {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Leaves room for 10 bytes of the new line, so the write begins and then fails. Just the soft
  // limit is lowered, because a lowered hard limit could not be raised again without privileges.
  small.rlim_cur = before.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto torn = append("b", kNow);
  // Limit and signal handling belong to the whole process, so both are restored before the outcome
  // is checked.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);
  EXPECT_EQ(torn.error(), "write history: File too large");
  // The 10 bytes that got in have been cut off again.
  EXPECT_EQ(read(file()), before);

  ASSERT_EQ(append("c", kNow), "null");
  auto listed = history::list(env());
  ASSERT_TRUE(listed);
  // Had the torn part stayed, the line of "c" would have continued it and would not decode.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "c");
  EXPECT_EQ((*listed)[1].id, "a");
}

TEST_F(HistoryTest, TheEntryArgumentIsReadBeforeAnythingIsWritten) {
  const struct {
    std::string json;
    const char* error;
  } cases[] = {
      {R"({"id":"1","status":"delivered"})", "missing field `created_at`"},
      {R"({"id":"1","created_at":1.5})",
       "invalid type for `created_at`: expected a signed "
       "64-bit integer, found a floating-point number"},
      {R"({"id":null})", "invalid type for `id`: expected a string, found null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commands::history_append(ctx(), c.json).error(),
              "invalid argument `entry` for command `history_append`: " + std::string(c.error));
  }
  // The argument is decoded before the directories are made, so a rejected entry leaves no trace
  // on disk.
  EXPECT_FALSE(fs::exists(data_));

  // A repeated key of the argument holds its later value.
  const auto twice = entry_json("first", kNow).substr(0, entry_json("first", kNow).size() - 1) +
                     R"(,"id":"later"})";
  // An argument is more lenient here than a stored line, which is not listed while a key in it is
  // repeated.
  ASSERT_EQ(commands::history_append(ctx(), twice), "null");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"later"});
}

TEST_F(HistoryTest, ALineWithARepeatedKeyIsListedOnceATrimHasRewrittenIt) {
  const auto line = entry_json("first", kNow);
  // Cutting the closing brace and adding a second `id` gives valid JSON with a repeated key, which
  // the list refuses. The trim run by the next append parses the line, keeps the later value and
  // writes each key once, so the line then decodes with the id "later".
  write(file(), line.substr(0, line.size() - 1) + R"(,"id":"later"})" + "\n");
  EXPECT_TRUE(listed_ids().empty());
  ASSERT_EQ(append("new", kNow), "null");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"new", "later"}));
}

}  // namespace
}  // namespace tavrin
