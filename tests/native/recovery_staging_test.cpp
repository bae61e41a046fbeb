// Set-up step 2 end to end on disk: a live file left by a crash becomes a
// pending recording with the style "clean", and the live file goes.
#include <gtest/gtest.h>

#include "lib/commands.h"
#include "pending/pending.h"
#include "records_fixture.h"

namespace tavrin::testing_records {
namespace {

class RecoveryStagingTest : public RecordsTest {
 protected:
  fs::path live() const { return data_ / "pending" / "recording.live"; }
  void write_live(size_t samples) {
    std::string bytes = {'L', 'I', 'V', 'E', char(0x80), char(0x3E), 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < samples; ++i) bytes += {char(i), char(0x10)};
    write(live(), bytes);
  }
  std::string run_step() {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(commands::recover_live_recording(app_));
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(RecoveryStagingTest, AnOrphanedRecordingIsQueuedOnceAndTheLiveFileRemoved) {
  write_live(16'000);
  EXPECT_EQ(run_step(), "[recovery] staging orphaned live recording (32044 B WAV)\n");
  auto queued = pending::list(app_);
  ASSERT_TRUE(queued) << queued.error();
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ((*queued)[0].style, "clean");
  auto wav = pending::load_wav(app_, (*queued)[0].id);
  ASSERT_TRUE(wav) << wav.error();
  EXPECT_EQ(wav->size(), 32'044u);
  EXPECT_FALSE(fs::exists(live()));

  EXPECT_EQ(run_step(), "");  // a second start finds nothing to stage
  EXPECT_EQ(pending::list(app_)->size(), 1u);
}

TEST_F(RecoveryStagingTest, AFailedStagingKeepsTheLiveFileForTheNextStart) {
  write_live(16'000);
  fail_at(files::Step::kWrite);
  run_step();
  EXPECT_TRUE(fs::exists(live()));
  faults_->before = nullptr;
  run_step();
  EXPECT_EQ(pending::list(app_)->size(), 1u);
  EXPECT_FALSE(fs::exists(live()));
}

}  // namespace
}  // namespace tavrin::testing_records
