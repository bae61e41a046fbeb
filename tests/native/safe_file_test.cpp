/*
 * Exercises the file layer against a real temporary directory: bounded reads, private directories,
 * atomic replacement, linking, synced appends and the tightening of a whole tree's modes. Most
 * tests set up entries, make one call and then check the answer together with what is left on
 * disk, including stray temporaries and the targets of links. Failures are injected through the
 * fixture's shared Faults object, which acts only on calls that are given it. Calls that could
 * hang on a FIFO or an endless device go through run_bounded.
 */
#include "base/safe_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/os_error_text.h"
#include "bounded_child.h"
#include "bridge/names.h"
#include "records_fixture.h"

namespace tavrin {
namespace {

using files::Step;
using testing_records::RecordsTest;
namespace fs = std::filesystem;

// Adds nothing to the fixture: the paths, file helpers and fault seam are inherited, and only the
// suite name is new.
class SafeFileTest : public RecordsTest {};

// The file layer passes the system's messages on, and the pages tell the
// disk's refusals apart by them: each mark the list gives is that message.
TEST(SafeFileErrors, TheDisksRefusalsAreTheSystemsMessagesThePagesRead) {
  const std::pair<int, std::string_view> cases[] = {
      {ENOSPC, bridge::refusal_mark("no_space")},
      {EDQUOT, bridge::refusal_mark("disk_quota")},
      {EROFS, bridge::refusal_mark("read_only")},
      {EIO, bridge::refusal_mark("disk_io")},
  };
  // Compares whole strings, so a mark reworded on its own, without the system's message changing,
  // fails here.
  for (const auto& [code, mark] : cases) EXPECT_EQ(os_error_text(code), mark) << code;
}

TEST_F(SafeFileTest, ReadLinesHandsEachLineInOrderUpToItsBound) {
  // Puts each line in angle brackets, so the result shows where lines were cut and that their
  // newlines were kept. The callback returns false at line number stop_after, which ends the
  // reading; the default of 99 is more than these files hold. On an error the lines gathered so
  // far are dropped and only the message is returned.
  const auto lines_of = [](const fs::path& path, size_t max_line, size_t stop_after = 99) {
    std::string out;
    size_t n = 0;
    auto ok = files::read_lines(path, max_line, [&](std::string_view line) {
      out += "<" + std::string(line) + ">";
      return ++n < stop_after;
    });
    return ok ? out : "error: " + ok.error().text;
  };
  const auto path = root_ / "lines";
  // Four lines: a short one, one with just a carriage return, one of 70,000 characters and a last
  // one without a newline. The bound does not count the newline: the long line takes 70,001 bytes
  // with it, yet passes at 70,000 and fails at 69,999.
  write(path, "abc\n\r\n" + std::string(70'000, 'x') + "\nlast");
  EXPECT_EQ(lines_of(path, 70'000), "<abc\n><\r\n><" + std::string(70'000, 'x') + "\n><last>");
  EXPECT_EQ(lines_of(path, 69'999), "error: a line is larger than 69999 bytes");
  EXPECT_EQ(lines_of(path, 70'000, 2), "<abc\n><\r\n>");
  write(path, "");
  EXPECT_EQ(lines_of(path, 1), "");
  put_foreign(Foreign::kLinkToFile, root_ / "link", "a\n");
  EXPECT_EQ(lines_of(root_ / "link", 10), "error: is a symbolic link");
}

TEST_F(SafeFileTest, MakeDirsCreatesPrivateParentsAndRefusesAFileInTheWay) {
  ASSERT_TRUE(files::make_dirs(root_ / "a" / "b" / "c"));
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(mode_of(root_ / "a" / "b" / "c"), 0700u);
  ASSERT_TRUE(files::make_dirs(root_ / "a" / "b"));  // existing: fine

  write(root_ / "file", "x");
  // The file stands where a parent directory is needed, so the call must fail and leave its
  // content alone.
  auto r = files::make_dirs(root_ / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Not a directory");
  EXPECT_EQ(read(root_ / "file"), "x");
}

TEST_F(SafeFileTest, ReplaceWritesAPrivateFileAndLeavesNoTemporary) {
  const auto target = root_ / "settings.json";
  // The old file is made readable by others first, to show that the replacement gets 0600 and does
  // not inherit the mode of what it replaces.
  write(target, "old");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(files::replace(target, "new content", files::Durability::kSync));
  EXPECT_EQ(read(target), "new content");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"settings.json"});
}

TEST_F(SafeFileTest, AFailureAtAnyStepKeepsTheEarlierContent) {
  const auto target = root_ / "x.json";
  // Each round writes the earlier content afresh and breaks one step. The directory listing shows
  // that a failed replacement also removes its temporary, whichever step stopped it.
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
  // The fault hook runs just before the step, so the temporary is complete but not yet renamed.
  // _exit skips destructors: neither the temporary nor the fixture's directory is cleaned up by
  // the child, and the parent can inspect both. Exit code 3 proves the rename step was reached; a
  // replacement that returned would end in 0.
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
  // Picks whichever of the two names is not the record, so the check does not rest on sort order.
  const fs::path temp = names[0] == "1-000000001.json" ? names[1] : names[0];
  EXPECT_TRUE(temp.string().starts_with(".1-000000001.json.tmp-")) << temp;
  // A scan that selects records by the .json extension therefore passes over the temporary.
  EXPECT_NE(temp.extension(), ".json");
  EXPECT_EQ(read(root_ / temp), "new record");
}

TEST_F(SafeFileTest, ADirectoryAtTheTargetIsNotReplaced) {
  fs::create_directories(root_ / "history.jsonl" / "inner");
  auto r = files::replace(root_ / "history.jsonl", "x", files::Durability::kSync);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(root_ / "history.jsonl" / "inner"));
  // The failed replacement leaves no temporary beside the directory either.
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"history.jsonl"});

  auto read_dir = files::read_all(root_ / "history.jsonl", 1024);
  ASSERT_FALSE(read_dir);
  EXPECT_EQ(read_dir.error().text, "Is a directory");
}

TEST_F(SafeFileTest, ReadsAndAppendsTakeOnlyARegularFileAndReadsOnlyUpToTheirBound) {
  const auto path = root_ / "record";
  const struct {
    // No kind means a plain regular file, written by the test itself.
    std::optional<Foreign> kind;
    std::string read_error;
    std::string append_error;
  } cases[] = {
      {Foreign::kFifo, "not a regular file", "not a regular file"},
      {Foreign::kLinkToFile, "is a symbolic link", "is a symbolic link"},
      {Foreign::kLinkToZero, "is a symbolic link", "is a symbolic link"},
      {Foreign::kDirectory, "Is a directory", "Is a directory"},
      {std::nullopt, "larger than 4 bytes", ""},  // five bytes: too large to read, appendable
  };
  for (const auto& c : cases) {
    const std::string label = c.kind ? name_of(*c.kind) : "too large";
    if (c.kind)
      put_foreign(*c.kind, path, "kept");
    else
      write(path, "12345");
    // Opening a FIFO can block and /dev/zero never ends, so these calls are not made directly in
    // the test. The append runs before both reads: the plain file grows from "12345" to "12345x",
    // and at six bytes is still over the bound of 4. An append that succeeds adds an empty string,
    // which matches the empty append_error.
    const auto answer = testing_child::run_bounded([&] {
      const auto text = [](const auto& r) { return r ? std::string("ok") : r.error().text; };
      auto appended = files::append_synced(path, "x");
      return text(files::read_all(path, 4)) + "|" + text(files::read_bytes(path, 4)) + "|" +
             (appended ? "" : appended.error().error.text);
    });
    EXPECT_EQ(answer, c.read_error + "|" + c.read_error + "|" + c.append_error) << label;
    if (c.kind == Foreign::kLinkToFile) {
      // Neither the reads nor the append reached the file behind the link.
      EXPECT_EQ(read(elsewhere()), "kept");
    }
    // The same path is used for every case, so it must be free again before the next one.
    remove_foreign(path);
  }
  // A dangling link is refused too: nothing is created where it points.
  fs::create_symlink(root_ / "nowhere", path);
  auto appended = files::append_synced(path, "x");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().error.text, "is a symbolic link");
  EXPECT_FALSE(files::exists(root_ / "nowhere"));
}

TEST_F(SafeFileTest, ATailIsTheWholeFileUpToItsBoundAndItsLastBytesBeyond) {
  const auto path = root_ / "log";
  write(path, "abcdef");
  // A bound equal to the size still counts as whole; with 4, only the last four of the six bytes
  // come back and whole is false.
  auto whole = files::read_tail(path, 6);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes, "abcdef");
  EXPECT_TRUE(whole->whole);
  auto tail = files::read_tail(path, 4);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->bytes, "cdef");
  EXPECT_FALSE(tail->whole);
  EXPECT_EQ(files::read_all(path, 6).value_or(""), "abcdef");

  ::unlink(path.c_str());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(testing_child::run_bounded([&] { return files::read_tail(path, 4).error().text; }),
            "not a regular file");
}

TEST_F(SafeFileTest, LinkAsNeverReplacesAnExistingName) {
  write(root_ / "a.wav", "first");
  auto temp = files::TempFile::create(root_, "wav");
  ASSERT_TRUE(temp);
  ASSERT_TRUE(temp->write_all("second"));
  auto taken = temp->link_as(root_ / "a.wav");
  ASSERT_FALSE(taken);
  // The caller can tell a taken name from other failures by this code.
  EXPECT_EQ(taken.error().code, EEXIST);
  EXPECT_EQ(read(root_ / "a.wav"), "first");
  // A refused link does not use up the temporary: the same object can be linked again under a free
  // name.
  ASSERT_TRUE(temp->link_as(root_ / "b.wav"));
  EXPECT_EQ(read(root_ / "b.wav"), "second");
  EXPECT_EQ(mode_of(root_ / "b.wav"), 0600u);
  // temp is still in scope, so its own name must be gone once the link succeeds, not only after
  // destruction.
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"a.wav", "b.wav"}));
}

TEST_F(SafeFileTest, AppendReportsTheStepThatFailed) {
  const auto path = root_ / "log";
  ASSERT_TRUE(files::append_synced(path, "a\n"));
  ASSERT_TRUE(files::append_synced(path, "b\n"));
  EXPECT_EQ(read(path), "a\nb\n");
  EXPECT_EQ(mode_of(path), 0600u);
  // Each step is broken in turn, and the error must name that very step.
  for (Step step : {Step::kOpen, Step::kWrite, Step::kSync}) {
    fail_at(step);
    auto r = files::append_synced(path, "c\n", faults_.get());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, step);
  }
}

TEST_F(SafeFileTest, MakeTreePrivateMendsEveryEntryAndFollowsNoLink) {
  const auto data = root_ / "data";
  const auto outside = root_ / "outside";
  write(outside / "secret", "x");
  ::chmod(outside.c_str(), 0755);
  ::chmod((outside / "secret").c_str(), 0644);
  // Entry, mode before, mode after.
  const std::tuple<fs::path, unsigned, unsigned> files[] = {
      {"settings.json", 0644, 0600},
      {"webview/cache/hsts-storage.sqlite", 0644, 0600},
      {"webview/localstorage/app.localstorage-wal", 0664, 0600},
      {"pending/1.wav", 04755, 0600},  // set-id and execute bits go too
      {"history/history.jsonl", 0400, 0600},
      {"translog.jsonl", 0600, 0600},
  };
  // Private means exactly 0600, so modes are widened as well as narrowed: 0400 gains the owner's
  // write bit, and 04755 loses everything beyond owner read and write.
  for (const auto& [rel, before, after] : files) {
    write(data / rel, "x");
    ASSERT_EQ(::chmod((data / rel).c_str(), before), 0) << rel;
  }
  // The empty path is the root itself. These modes are set only after all entries exist, because
  // webview/localstorage at 0500 would refuse new files to an ordinary user.
  const std::pair<fs::path, unsigned> dirs[] = {
      {"", 0755},        {"webview", 0755}, {"webview/cache", 0775}, {"webview/localstorage", 0500},
      {"pending", 0700}, {"history", 0711},
  };
  ASSERT_EQ(::mkfifo((data / "fifo").c_str(), 0644), 0);
  fs::create_symlink(outside, data / "webview" / "linked-dir");
  fs::create_symlink(outside / "secret", data / "linked-file");
  fs::create_symlink(root_ / "nowhere", data / "dangling");
  for (const auto& [rel, before] : dirs) ASSERT_EQ(::chmod((data / rel).c_str(), before), 0);
  // Taken after the last chmod of the set-up, so that only make_tree_private could alter it.
  struct stat untouched_before;
  ASSERT_EQ(::stat((data / "translog.jsonl").c_str(), &untouched_before), 0);

  ASSERT_TRUE(files::make_tree_private(data));

  for (const auto& [rel, before, after] : files) EXPECT_EQ(mode_of(data / rel), after) << rel;
  for (const auto& [rel, before] : dirs) EXPECT_EQ(mode_of(data / rel), 0700u) << rel;
  EXPECT_EQ(mode_of(data / "fifo"), 0600u);
  // The links are links still, and what they point at is as it was.
  for (const char* link : {"webview/linked-dir", "linked-file", "dangling"})
    EXPECT_TRUE(fs::is_symlink(data / link)) << link;
  EXPECT_EQ(mode_of(outside), 0755u);
  EXPECT_EQ(mode_of(outside / "secret"), 0644u);
  EXPECT_EQ(names_in(outside), std::vector<std::string>{"secret"});
  // An entry already private is not changed at all.
  struct stat untouched_after;
  ASSERT_EQ(::stat((data / "translog.jsonl").c_str(), &untouched_after), 0);
  // A chmod updates the change time even when the mode stays the same, so equal times mean that
  // the entry was skipped rather than set to 0600 again.
  EXPECT_EQ(untouched_after.st_ctim.tv_sec, untouched_before.st_ctim.tv_sec);
  EXPECT_EQ(untouched_after.st_ctim.tv_nsec, untouched_before.st_ctim.tv_nsec);
}

TEST_F(SafeFileTest, MakeTreePrivateTakesAMissingRootAndRefusesAFile) {
  // Nothing to mend counts as success.
  EXPECT_TRUE(files::make_tree_private(root_ / "missing"));
  write(root_ / "file", "x");
  ::chmod((root_ / "file").c_str(), 0644);
  auto r = files::make_tree_private(root_ / "file");
  ASSERT_FALSE(r);
  // The error carries the path it arose at besides the system's message, and the refused file
  // keeps its mode.
  EXPECT_EQ(r.error().path, root_ / "file");
  EXPECT_EQ(r.error().error.text, "Not a directory");
  EXPECT_EQ(mode_of(root_ / "file"), 0644u);
}

}  // namespace
}  // namespace tavrin
