/*
 * Checks what becomes of a live recording found on disk at start: it is staged as a WAV, discarded
 * as too short, or logged as unreadable. The fixture writes a live file into a temporary
 * directory, runs the recovery with a callback that notes what it is given, and the tests compare
 * the log, the staged bytes and whether the file remains.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "audio/recovery.h"

namespace tavrin::audio {
namespace {

namespace fs = std::filesystem;

class RecoveryTest : public ::testing::Test {
 protected:
  RecoveryTest() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/tavrin-recovery-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~RecoveryTest() override { fs::remove_all(dir_); }

  fs::path live() const { return dir_ / "pending" / "recording.live"; }
  void write_live(const std::vector<uint8_t>& bytes) {
    fs::create_directories(live().parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the recovery reads it.
    std::ofstream(live(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  // A 12-byte header, then two little-endian bytes per sample: sample i is 0x1000 plus the low
  // byte of i.
  static std::vector<uint8_t> live_file(size_t samples) {
    std::vector<uint8_t> b = {'L', 'I', 'V', 'E', 0x80, 0x3E, 0, 0, 0, 0, 0, 0};  // 16000 Hz
    for (size_t i = 0; i < samples; ++i) {
      b.push_back(static_cast<uint8_t>(i));
      b.push_back(0x10);
    }
    return b;
  }
  // Runs the recovery; answers its log.
  std::string recover(const std::optional<fs::path>& dir,
                      Result<std::string> stage_answer = "1-1") {
    ::testing::internal::CaptureStderr();
    // The callback notes each attempt before it answers, so a refused staging is noted too. The
    // bytes are copied because the span only views them.
    recover_live_recording(dir, [&](std::span<const uint8_t> wav, std::string_view style) {
      staged.emplace_back(wav.begin(), wav.end());
      styles.emplace_back(style);
      return stage_answer;
    });
    return ::testing::internal::GetCapturedStderr();
  }

  fs::path dir_;
  std::vector<std::vector<uint8_t>> staged;
  std::vector<std::string> styles;
};

TEST_F(RecoveryTest, NothingHappensWithoutADataDirectoryOrALiveFile) {
  EXPECT_EQ(recover(std::nullopt), "");
  EXPECT_EQ(recover(dir_), "");
  EXPECT_TRUE(staged.empty());
  EXPECT_FALSE(fs::exists(dir_ / "pending"));
}

TEST_F(RecoveryTest, SixteenThousandFortyFourBytesAreDiscardedOneSampleMoreIsStaged) {
  write_live(live_file(8000));  // a WAV of exactly 16,044 bytes
  EXPECT_EQ(recover(dir_), "[recovery] orphaned live recording too short, discarding\n");
  EXPECT_TRUE(staged.empty());
  EXPECT_FALSE(fs::exists(live()));

  write_live(live_file(8001));
  EXPECT_EQ(recover(dir_), "[recovery] staging orphaned live recording (16046 B WAV)\n");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(styles[0], "clean");
  ASSERT_EQ(staged[0].size(), 16046u);
  EXPECT_EQ(std::string(staged[0].begin(), staged[0].begin() + 4), "RIFF");
  EXPECT_EQ(staged[0][44], 0x00);  // first sample 0x1000
  EXPECT_EQ(staged[0][45], 0x10);
  EXPECT_FALSE(fs::exists(live()));  // cannot be staged twice
  EXPECT_EQ(recover(dir_), "");
}

TEST_F(RecoveryTest, AFailedStagingKeepsTheFileForTheNextStart) {
  write_live(live_file(9000));
  EXPECT_EQ(recover(dir_, Err("disk full")),
            "[recovery] staging orphaned live recording (18044 B WAV)\n");
  EXPECT_TRUE(fs::exists(live()));
}

// The first case has 14 bytes, enough for the header, so its magic is judged. The second is one
// byte short of the 12-byte header and is reported by size, although its magic is wrong as well.
TEST_F(RecoveryTest, AnUnreadableLiveFileIsLoggedAndRemoved) {
  const struct {
    std::vector<uint8_t> bytes;
    const char* line;
  } cases[] = {
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "[recovery] failed to read live file: invalid live file magic\n"},
      {std::vector<uint8_t>(11, 'L'),
       "[recovery] failed to read live file: live file too small (11 B)\n"},
  };
  for (const auto& c : cases) {
    write_live(c.bytes);
    EXPECT_EQ(recover(dir_), c.line);
    EXPECT_FALSE(fs::exists(live()));
  }
  EXPECT_TRUE(staged.empty());
}

}  // namespace
}  // namespace tavrin::audio
