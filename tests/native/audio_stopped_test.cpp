#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "audio/stopped.h"
#include "audio/wav.h"

namespace tavrin::audio {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}
ino_t inode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ino;
}

// 16-bit samples counting up from `from`, as WAV at `rate`.
std::vector<uint8_t> wav_of(size_t samples, uint8_t from = 0, uint32_t rate = 16000) {
  std::vector<uint8_t> pcm;
  for (size_t i = 0; i < samples; ++i) {
    pcm.push_back(static_cast<uint8_t>(from + i));
    pcm.push_back(static_cast<uint8_t>(i >> 8));
  }
  return wav_from_pcm16(pcm, rate).value();
}

// Keeps the recording `wav` as the stop keeps its samples.
Status keep_wav(const fs::path& live_path, const FlushReport* report,
                const std::vector<uint8_t>& wav) {
  const uint32_t rate = wav[24] | wav[25] << 8 | wav[26] << 16 | uint32_t{wav[27]} << 24;
  auto pcm16 = [&wav](uint64_t from, uint64_t to) -> Result<std::vector<uint8_t>> {
    return std::vector<uint8_t>(wav.begin() + kWavHeaderBytes + 2 * from,
                                wav.begin() + kWavHeaderBytes + 2 * to);
  };
  return keep_stopped(live_path, report,
                      StoppedSamples{(wav.size() - kWavHeaderBytes) / 2, rate, pcm16});
}
// The same keep with every step of the file layer refused.
Status keep_wav_refused(const fs::path& live_path, const std::vector<uint8_t>& wav,
                        const files::Faults& faults) {
  auto pcm16 = [&wav](uint64_t from, uint64_t to) -> Result<std::vector<uint8_t>> {
    return std::vector<uint8_t>(wav.begin() + kWavHeaderBytes + 2 * from,
                                wav.begin() + kWavHeaderBytes + 2 * to);
  };
  return keep_stopped(live_path, nullptr,
                      StoppedSamples{(wav.size() - kWavHeaderBytes) / 2, 16000, pcm16}, &faults);
}
// The live file's form of the same samples, the last `missing` of them absent.
std::vector<uint8_t> live_of(const std::vector<uint8_t>& wav, size_t missing = 0) {
  const size_t pcm = wav.size() - kWavHeaderBytes - 2 * missing;
  std::vector<uint8_t> out(12 + pcm, 0);
  std::copy_n("LIVE", 4, out.begin());
  std::copy_n(wav.begin() + 24, 4, out.begin() + 4);  // the sample rate
  std::copy_n(wav.begin() + kWavHeaderBytes, pcm, out.begin() + 12);
  return out;
}

class StoppedTest : public ::testing::Test {
 protected:
  StoppedTest() {
    char tmpl[] = "/tmp/tavrin-stopped-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~StoppedTest() override { fs::remove_all(dir_); }
  fs::path live() const { return dir_ / "recording.live"; }

  fs::path dir_;
};

TEST_F(StoppedTest, TheStopKeepsExactlyTheRecordingRenamedOrWrittenAnew) {
  const auto wav = wav_of(3000);
  const struct {
    const char* name;
    size_t missing;  // samples the live file lacks
    std::optional<FlushReport> report;
    bool renamed;
  } cases[] = {
      {"complete final flush", 0, FlushReport{3000, true}, true},
      {"final flush not confirmed", 0, std::nullopt, false},
      {"a write failed on the way", 0, FlushReport{3000, false}, false},
      {"samples arrived after the final flush", 10, FlushReport{2990, true}, true},
      {"a report that does not match the file", 10, FlushReport{3000, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(live(), live_of(wav, c.missing));
    fs::permissions(live(),
                    fs::perms::owner_read | fs::perms::owner_write);  // as the recorder makes it
    const ino_t before = inode(live());
    ASSERT_TRUE(keep_wav(live(), c.report ? &*c.report : nullptr, wav));
    EXPECT_FALSE(fs::exists(live()));
    const auto kept = stopped_files(dir_);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read(kept[0]), live_of(wav));
    EXPECT_EQ(inode(kept[0]) == before, c.renamed);
    EXPECT_EQ(fs::status(kept[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_stopped_wav(kept[0]).value(), wav);
    fs::remove(kept[0]);
  }
}

TEST_F(StoppedTest, OnlyTheExactBytesReleaseAStoppedFile) {
  const auto wav = wav_of(3000);
  write(live(), live_of(wav));
  ASSERT_TRUE(keep_wav(live(), nullptr, wav));
  const auto kept = stopped_files(dir_);
  ASSERT_EQ(kept.size(), 1u);

  auto one_byte_off = wav;
  ASSERT_GT(one_byte_off.size(), kWavHeaderBytes);
  one_byte_off.back() ^= 1;
  const std::vector<uint8_t> others[] = {
      one_byte_off,
      wav_of(3000, 0, 48000),  // same samples, another rate
      wav_of(2999),
      wav_of(3001),
      std::vector<uint8_t>(wav.begin(), wav.begin() + 40),  // not even a header
  };
  for (const auto& other : others) EXPECT_FALSE(release_stopped(dir_, other));
  EXPECT_TRUE(fs::exists(kept[0]));
  EXPECT_TRUE(release_stopped(dir_, wav));
  EXPECT_FALSE(fs::exists(kept[0]));
  EXPECT_FALSE(release_stopped(dir_, wav));
}

// A release compares whole samples within both bounds: a last odd byte (of
// the page's WAV or of a torn file) is none; a piece is the recording's start
// exactly, with sound in it, and never longer.
TEST_F(StoppedTest, ReleaseTakesOnlyAFileOfExactlyTheRecordingsSamples) {
  // `bytes` and one more, without spare capacity (a read past it is caught).
  const auto with_odd_byte = [](std::vector<uint8_t> bytes, uint8_t odd = 0x7F) {
    bytes.push_back(odd);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  };
  const auto silence = [](size_t samples) {
    return wav_from_pcm16(std::vector<uint8_t>(2 * samples, 0), 16000).value();
  };
  auto gapped = live_of(wav_of(2000, 1));
  std::fill(gapped.begin() + 12 + 2 * 500, gapped.begin() + 12 + 2 * 900, 0);
  const struct {
    const char* name;
    std::vector<uint8_t> file;  // the stopped file's bytes
    bool piece;
    std::vector<uint8_t> wav;  // what is released
    bool released;
  } cases[] = {
      {"the WAV has a last odd byte", live_of(wav_of(3000)), false, with_odd_byte(wav_of(3000)),
       true},
      {"the file has a last odd byte", with_odd_byte(live_of(wav_of(3000))), false, wav_of(3000),
       true},
      {"a piece one sample longer than an odd WAV", live_of(wav_of(3001)), true,
       with_odd_byte(wav_of(3000), 3000 & 0xFF), false},  // the odd byte as the next sample's first
      {"a piece of the start", live_of(wav_of(2999)), true, wav_of(3000), true},
      {"a piece with a gap of silence", gapped, true, wav_of(3000, 1), false},
      {"a silent piece of another recording", live_of(silence(16000)), true, silence(32000), false},
      {"a silent piece of the same length", live_of(silence(16000)), true, silence(16000), true},
      {"a silent copy of another recording", live_of(silence(16000)), false, silence(32000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file =
        dir_ / (c.piece ? "stopped-1-000000001.piece.live" : "stopped-1-000000001.live");
    write(file, c.file);
    EXPECT_EQ(release_stopped(dir_, c.wav), c.released);
    EXPECT_EQ(fs::exists(file), !c.released);
    fs::remove(file);
  }
}

// The disk refuses the writes of the keep: the live file, as far as it got,
// becomes a piece of the recording that no later live file replaces and
// that the recording's delivery releases.
TEST_F(StoppedTest, AKeepTheDiskRefusesLeavesThePieceForTheRecordingsDeliveryToRelease) {
  using files::Step;
  const auto wav = wav_of(3000);
  const struct {
    const char* name;
    size_t held;  // samples in the live file
    std::optional<FlushReport> report;
    std::vector<Step> refused;
    size_t kept;  // samples in the piece
  } cases[] = {
      {"the rest cannot be appended", 1000, FlushReport{1000, true}, {Step::kWrite}, 1000},
      {"appended, but neither renamed nor linked",
       1000,
       FlushReport{1000, true},
       {Step::kRename, Step::kLink},
       3000},
      {"no temporary file", 1000, std::nullopt, {Step::kOpen}, 1000},
      {"everything refused",
       2999,
       FlushReport{2999, false},
       {Step::kOpen, Step::kWrite, Step::kSync, Step::kRename, Step::kLink},
       2999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(live(), live_of(wav, 3000 - c.held));
    files::Faults full{[&c](Step s, const fs::path&) -> std::optional<files::Error> {
      if (std::find(c.refused.begin(), c.refused.end(), s) == c.refused.end()) return std::nullopt;
      return files::Error{ENOSPC, "No space left on device"};
    }};
    const uint32_t rate = 16000;
    auto pcm16 = [&wav](uint64_t from, uint64_t to) -> Result<std::vector<uint8_t>> {
      return std::vector<uint8_t>(wav.begin() + kWavHeaderBytes + 2 * from,
                                  wav.begin() + kWavHeaderBytes + 2 * to);
    };
    auto kept = keep_stopped(live(), c.report ? &*c.report : nullptr,
                             StoppedSamples{3000, rate, pcm16}, &full);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), "keep stopped recording: No space left on device");
    EXPECT_FALSE(fs::exists(live()));  // free for the next recording
    const auto pieces = stopped_files(dir_);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(read(pieces[0]), live_of(wav, 3000 - c.kept));

    // Only this recording's delivery releases it.
    EXPECT_FALSE(release_stopped(dir_, wav_of(3000, 5)));
    EXPECT_FALSE(release_stopped(dir_, wav_of(3000, 0, 48000)));
    EXPECT_TRUE(release_stopped(dir_, wav));
    EXPECT_TRUE(stopped_files(dir_).empty());
  }

  // A live file without a sample is no piece.
  write(live(), live_of(wav, 3000));
  files::Faults refused{[](Step, const fs::path&) -> std::optional<files::Error> {
    return files::Error{ENOSPC, "No space left on device"};
  }};
  EXPECT_FALSE(keep_wav_refused(live(), wav, refused));
  EXPECT_FALSE(fs::exists(live()));
  EXPECT_TRUE(stopped_files(dir_).empty());
}

// A piece with silence where a write was refused is not taken for its
// recording's: it stays for the next start, and a complete stopped file of
// another recording is released beside it.
TEST_F(StoppedTest, APieceWithGapsStaysAndAnEarlierLiveFileIsMovedAside) {
  const auto wav = wav_of(3000, 1);
  auto gapped = live_of(wav, 1000);
  std::fill(gapped.begin() + 12 + 2 * 500, gapped.begin() + 12 + 2 * 900, 0);
  write(live(), gapped);
  ASSERT_TRUE(move_aside(live()));
  EXPECT_FALSE(fs::exists(live()));
  auto pieces = stopped_files(dir_);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(read(pieces[0]), gapped);
  EXPECT_TRUE(pieces[0].filename().string().ends_with(".piece.live"));

  auto shorter = live_of(wav, 1000);
  shorter.resize(shorter.size() - 2);
  write(live(), std::vector<uint8_t>(shorter.begin(), shorter.end()));
  ASSERT_TRUE(keep_wav(live(), nullptr, wav_of(1999, 1)));  // a complete copy of another
  EXPECT_FALSE(release_stopped(dir_, wav_of(3000, 2)));
  EXPECT_FALSE(release_stopped(dir_, wav));
  EXPECT_EQ(stopped_files(dir_).size(), 2u);
  EXPECT_TRUE(release_stopped(dir_, wav_of(1999, 1)));
  pieces = stopped_files(dir_);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(read(pieces[0]), gapped);

  write(live(), {'L', 'I', 'V', 'E', 0x80, 0x3E, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(move_aside(live()));  // nothing in it: removed
  EXPECT_EQ(stopped_files(dir_).size(), 1u);
  EXPECT_TRUE(move_aside(live()));  // nothing there
}

TEST_F(StoppedTest, StoppedFilesAreListedOldestFirstAndNothingElse) {
  for (const char* name : {"stopped-1700000000123-000000002.live", "recording.live",
                           "stopped-999999999999-000000000.live", "1-1.wav", "stopped-.live",
                           "stopped-1700000000123-000000001.live"})
    write(dir_ / name, {});
  std::vector<std::string> names;
  for (const auto& p : stopped_files(dir_)) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"stopped-999999999999-000000000.live",
                                             "stopped-1700000000123-000000001.live",
                                             "stopped-1700000000123-000000002.live"}));
}

}  // namespace
}  // namespace tavrin::audio
