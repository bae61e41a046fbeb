// Set-up step 2 end to end on disk: a live file or a stopped recording left
// by a crash becomes a pending recording with the style "clean", once, and
// its file goes.
#include <gtest/gtest.h>

#include <algorithm>

#include "audio/stopped.h"
#include "audio/wav.h"
#include "pending/pending.h"
#include "records_fixture.h"
#include "shell/rescue.h"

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
  // A stopped recording of `samples` samples counting from `from`; answers
  // the WAV its stop gave the pages.
  std::vector<uint8_t> write_stopped(const char* stamp, size_t samples, char from) {
    std::string bytes = {'L', 'I', 'V', 'E', char(0x80), char(0x3E), 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < samples; ++i) bytes += {char(from + i), char(i >> 8)};
    write(data_ / "pending" / (std::string("stopped-") + stamp + ".live"), bytes);
    const std::string_view pcm = std::string_view(bytes).substr(12);
    return audio::wav_from_pcm16({reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size()}, 16000)
        .value();
  }
  std::vector<std::vector<uint8_t>> queued_wavs() {
    std::vector<std::vector<uint8_t>> out;
    const auto items = pending::list(env()).value();
    for (const auto& m : items) out.push_back(pending::load_wav(env(), m.id).value());
    return out;
  }
  std::string run_step() {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(rescue::recover_at_start(ctx()));
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(RecoveryStagingTest, AnOrphanedRecordingIsQueuedOnceAndTheLiveFileRemoved) {
  write_live(16'000);
  EXPECT_EQ(run_step(), "[recovery] staging orphaned live recording (32044 B WAV)\n");
  auto queued = pending::list(env());
  ASSERT_TRUE(queued) << queued.error();
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ((*queued)[0].style, "clean");
  auto wav = pending::load_wav(env(), (*queued)[0].id);
  ASSERT_TRUE(wav) << wav.error();
  EXPECT_EQ(wav->size(), 32'044u);
  EXPECT_FALSE(fs::exists(live()));

  EXPECT_EQ(run_step(), "");  // a second start finds nothing to stage
  EXPECT_EQ(pending::list(env())->size(), 1u);
}

TEST_F(RecoveryStagingTest, AFailedStagingKeepsTheLiveFileForTheNextStart) {
  write_live(16'000);
  fail_at(files::Step::kWrite);
  run_step();
  EXPECT_TRUE(fs::exists(live()));
  faults_->before = nullptr;
  run_step();
  EXPECT_EQ(pending::list(env())->size(), 1u);
  EXPECT_FALSE(fs::exists(live()));
}

TEST_F(RecoveryStagingTest, StoppedRecordingsAreStagedOnceExactlyAsTheStopGaveThem) {
  // The queue's clock reads 1700000000123 ms.
  const auto older = write_stopped("1700000000100-000000000", 3000, 1);
  const auto newer = write_stopped("1700000000110-000000000", 3000, 2);
  // Killed after the queue held the newer one but before its copy went.
  ASSERT_TRUE(pending::save(env(), newer, "business"));
  write_live(16'000);

  EXPECT_EQ(run_step(),
            "[recovery] staging stopped recording (6044 B WAV)\n"
            "[recovery] stopped recording already queued, removing its copy\n"
            "[recovery] staging orphaned live recording (32044 B WAV)\n");
  const auto wavs = queued_wavs();
  ASSERT_EQ(wavs.size(), 3u);
  EXPECT_EQ(std::count(wavs.begin(), wavs.end(), newer), 1);
  EXPECT_EQ(std::count(wavs.begin(), wavs.end(), older), 1);
  EXPECT_TRUE(audio::stopped_files(data_ / "pending").empty());

  EXPECT_EQ(run_step(), "");
  EXPECT_EQ(queued_wavs().size(), 3u);
}

TEST_F(RecoveryStagingTest, IdenticalRecordingsAreToldApartByWhenTheyStopped) {
  // Digital silence: every recording of one length has the same bytes.
  const auto silence = write_stopped("1700000000100-000000000", 3000, 0);
  ASSERT_TRUE(pending::save(env(), silence, "clean"));  // at 1700000000123: the copy above
  write_stopped("1700000000200-000000000", 3000, 0);    // stopped later: another recording
  write_stopped("1700000000300-000000000", 3000, 0);    // and one more
  write_stopped("1699999000000-000000000", 3000, 0);    // its staging failed long before

  EXPECT_EQ(run_step(),
            "[recovery] staging stopped recording (6044 B WAV)\n"
            "[recovery] stopped recording already queued, removing its copy\n"
            "[recovery] staging stopped recording (6044 B WAV)\n"
            "[recovery] staging stopped recording (6044 B WAV)\n");
  const auto wavs = queued_wavs();
  EXPECT_EQ(wavs.size(), 4u);
  EXPECT_EQ(std::count(wavs.begin(), wavs.end(), silence), 4);
  EXPECT_TRUE(audio::stopped_files(data_ / "pending").empty());
}

TEST_F(RecoveryStagingTest, AFailedStagingKeepsTheStoppedRecordingAndABrokenOneIsRemoved) {
  write_stopped("1700000000100-000000000", 3000, 1);
  write(data_ / "pending" / "stopped-1700000000200-000000000.live", "RIFF....");
  fail_at(files::Step::kWrite);
  EXPECT_EQ(run_step(),
            "[recovery] staging stopped recording (6044 B WAV)\n"
            "[recovery] failed to read stopped recording: live file too small (8 B)\n");
  EXPECT_EQ(audio::stopped_files(data_ / "pending").size(), 1u);
  faults_->before = nullptr;
  run_step();
  EXPECT_EQ(queued_wavs().size(), 1u);
  EXPECT_TRUE(audio::stopped_files(data_ / "pending").empty());
}

}  // namespace
}  // namespace tavrin::testing_records
