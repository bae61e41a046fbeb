// The data directory's own folders (`pending/`, `history/`) are never
// followed: a link in a folder's place is refused by every record that lives
// there, and nothing is read or written where it points.
#include <sys/stat.h>

#include <chrono>

#include "audio/live_file.h"
#include "audio/recovery.h"
#include "audio/stopped.h"
#include "bounded_child.h"
#include "bridge/names.h"
#include "commands/commands.h"
#include "history/history.h"
#include "pending/pending.h"
#include "records_fixture.h"

namespace tavrin {
namespace {

using testing_records::RecordsTest;
namespace fs = std::filesystem;

constexpr char kEntry[] =
    R"({"id":"a","created_at":1700000000123,"duration_sec":2.5,"style":"clean",)"
    R"("text_raw":"r","text_clean":"c","status":"delivered","source":"live","device_label":""})";

class RecordsFoldersTest : public RecordsTest {
 protected:
  // A folder anyone may write to, as /dev/shm is, holding what a record of
  // `folder` would be.
  fs::path shared_target(std::string_view folder) {
    const fs::path target = root_ / "shared";
    fs::create_directories(target);
    ::chmod(target.c_str(), 01777);
    if (folder == "pending") {
      write(target / "1-000000001.json", R"({"id":"1-000000001","style":"s","created_at":1,)"
                                         R"("retry_count":0})");
      write(target / "1-000000001.wav", "RIFF");
      write(target / "stopped-1-000000001.live", "LIVE\x80\x3e\0\0\0\0\0\0ab");
    } else {
      write(target / "history.jsonl", std::string(kEntry) + "\n");
    }
    return target;
  }
  // The names and contents under `dir`, to tell that nothing changed.
  static std::string snapshot(const fs::path& dir) {
    std::string out;
    if (!fs::exists(dir)) return "(missing)";
    for (const auto& name : names_in(dir)) out += name + "=" + read(dir / name) + ";";
    return out;
  }
};

TEST_F(RecordsFoldersTest, ALinkInAFoldersPlaceIsRefusedAndWhereItPointsIsLeftAlone) {
  const std::string mark(bridge::refusal_mark("link_in_place"));
  ASSERT_EQ(mark, "is a symbolic link");
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "a link to a missing folder" : "a link to a shared folder");
    for (const std::string folder : {"pending", "history"}) {
      SCOPED_TRACE(folder);
      const fs::path target = dangling ? root_ / "missing" : shared_target(folder);
      fs::create_directories(data_);
      fs::create_symlink(target, data_ / folder);
      const std::string before = snapshot(target);

      const auto answers = testing_child::run_bounded([&] {
        ::testing::internal::CaptureStderr();
        std::string out;
        const auto add = [&out](const commands::Answer& a) { out += (a ? *a : a.error()) + "|"; };
        if (folder == "pending") {
          add(commands::pending_save(ctx(), {'R', 'I', 'F', 'F'}, "clean"));
          add(commands::pending_list(ctx()));
          add(commands::pending_load(ctx(), "1-000000001"));
          add(commands::pending_release(ctx(), {'R', 'I', 'F', 'F'}));
        } else {
          add(commands::history_append(ctx(), kEntry));
          add(commands::history_list(ctx()));
          add(commands::history_delete(ctx(), "a"));
        }
        return out + ::testing::internal::GetCapturedStderr();
      });
      const std::string refused = "create " + folder + " dir: " + mark + "|";
      const std::string line =
          "[" + folder + "] refused the folder " + folder + "/: " + mark + "\n";
      const int calls = folder == "pending" ? 4 : 3;
      std::string expected;
      for (int i = 0; i < calls; ++i) expected += refused;
      for (int i = 0; i < calls; ++i) expected += line;
      EXPECT_EQ(answers, expected);

      if (folder == "pending") {
        // The recording's own files: the live file is not made there, and
        // no stopped file there is listed or moved.
        const fs::path live = audio::live_file_path(data_);
        auto flush = audio::start_live_flush(live, 16000, audio::make_sample_buffer(),
                                             std::chrono::milliseconds(10));
        ASSERT_FALSE(flush);
        EXPECT_EQ(flush.error(), "live flush open: pending: " + mark);
        EXPECT_TRUE(audio::stopped_files(data_ / "pending").empty());
        EXPECT_FALSE(audio::move_aside(live));
      }
      EXPECT_EQ(snapshot(target), before);
      EXPECT_TRUE(fs::is_symlink(data_ / folder));
      fs::remove(data_ / folder);
      fs::remove_all(target);
    }
  }
}

// A folder of the data directory that is missing is made, private; one
// already there is taken as it is; a file in its place is no folder.
TEST_F(RecordsFoldersTest, AFolderIsMadePrivateOrTakenAsItIs) {
  auto made = files::make_folder(data_, "pending");
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(*made, data_ / "pending");
  EXPECT_EQ(mode_of(data_), 0700u);
  EXPECT_EQ(mode_of(data_ / "pending"), 0700u);
  ::chmod(made->c_str(), 0750);
  ASSERT_TRUE(files::make_folder(data_, "pending"));
  EXPECT_EQ(mode_of(data_ / "pending"), 0750u);

  write(data_ / "history", "a file");
  auto file = files::make_folder(data_, "history");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, "Not a directory");
  EXPECT_FALSE(files::is_refusal(file.error()));
  EXPECT_EQ(read(data_ / "history"), "a file");
}

}  // namespace
}  // namespace tavrin
