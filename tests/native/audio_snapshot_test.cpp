/*
 * Checks how a recorder turns its held samples into chunk WAVs, WAVs of the last seconds and raw
 * 16-bit PCM. Each test fills a recorder by hand and takes snapshots from it. A chunk cut answers
 * with a WAV and the position for the next call, and its overlap tells the outcome: 1.0 s for a
 * cut in a pause, 0.5 s for a forced cut, 0 for too little audio. The PCM pull keeps its place in
 * the recorder's own cursor instead.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audio/recorder.h"

namespace tavrin::audio {
namespace {

constexpr uint64_t kRate = 48000;

// A stopped recorder holding `samples` at `rate`.
Recorder holding(const std::vector<float>& samples, uint32_t rate = kRate) {
  Recorder r;
  r.sample_rate = rate;
  (*r.samples->lock())->append(samples);
  return r;
}

// Rounds to the nearest sample, since a product such as 5.6 * 48000 may fall just under the whole
// number and a plain cast would then lose a sample.
uint64_t sec(double s) { return static_cast<uint64_t>(s * kRate + 0.5); }
uint64_t wav_sample_count(const std::vector<uint8_t>& wav) { return (wav.size() - 44) / 2; }

// The cut is the midpoint of the silent stretch, and next_since lies 1 s before it. For the pause,
// (5.0075 + 5.5975) / 2 = 5.3025 s, less 1 s is 4.3025 s.
TEST(ChunkCut, WorkedExamplesCutInTheMiddleOfThePause) {
  std::vector<float> silence(sec(10.0), 0.0f);
  std::vector<float> paused(sec(9.0), 0.5f);
  std::fill(paused.begin() + sec(5.0), paused.begin() + sec(5.6), 0.0f);
  const struct {
    const char* name;
    std::vector<float> samples;
    uint64_t cut;
    uint64_t next_since;
  } cases[] = {
      // lower 2.0 s; start widens back to 2.01 s, end stays at 10.0 s.
      {"ten seconds of silence", silence, sec(6.005), sec(5.005)},
      // first silent window at 5.4375 s; start 5.0075 s, end 5.5975 s.
      {"pause from 5.0 to 5.6 s", paused, sec(5.3025), sec(4.3025)},
  };
  for (const auto& c : cases) {
    auto cut = holding(c.samples).snapshot_chunk_wav(0, 8);
    ASSERT_TRUE(cut) << c.name;
    EXPECT_EQ(wav_sample_count(cut->wav), c.cut) << c.name;
    EXPECT_EQ(cut->next_since, c.next_since) << c.name;
    EXPECT_EQ(cut->overlap_sec, 1.0f) << c.name;
  }
}

// 7 s are 336000 samples and all of them go out; next_since steps back 0.5 s, or 24000 samples, to
// 312000.
TEST(ChunkCut, WithoutAPauseTheCutIsForcedAtTheEnd) {
  auto cut = holding(std::vector<float>(sec(7.0), 0.5f)).snapshot_chunk_wav(0, 8);
  ASSERT_TRUE(cut);
  EXPECT_EQ(wav_sample_count(cut->wav), 336000u);
  EXPECT_EQ(cut->next_since, 312000u);
  EXPECT_EQ(cut->overlap_sec, 0.5f);
}

// 6 s at 48000 Hz are 288000 samples, counted from since and not from the start of the recording.
// One sample fewer gives a bare header and leaves next_since in place, so that audio is still
// there for a later call.
TEST(ChunkCut, SixSecondsOfNewAudioAreTheMinimum) {
  const uint64_t since = 1000;
  const struct {
    uint64_t total;
    float overlap;
  } cases[] = {{since + 288000, 0.5f}, {since + 287999, 0.0f}};
  for (const auto& c : cases) {
    auto cut = holding(std::vector<float>(c.total, 0.5f)).snapshot_chunk_wav(since, 8);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->overlap_sec, c.overlap) << c.total;
    if (c.overlap == 0.0f) {
      EXPECT_EQ(cut->wav.size(), 44u);
      EXPECT_EQ(cut->next_since, since);
    } else {
      EXPECT_EQ(wav_sample_count(cut->wav), 288000u);
    }
  }
}

TEST(ChunkCut, StartBeyondTheEndIsPulledBackAndZeroWindowForcesTheCut) {
  auto r = holding(std::vector<float>(sec(7.0), 0.0f));
  // The start is pulled back to the end, 336000, so no new audio remains and the WAV is a bare
  // header.
  auto beyond = r.snapshot_chunk_wav(UINT64_MAX, 8);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->wav.size(), 44u);
  EXPECT_EQ(beyond->next_since, sec(7.0));
  EXPECT_EQ(beyond->overlap_sec, 0.0f);

  // Silence everywhere, but a window of 0 s leaves nothing to search.
  auto forced = r.snapshot_chunk_wav(0, 0);
  ASSERT_TRUE(forced);
  EXPECT_EQ(wav_sample_count(forced->wav), sec(7.0));
  EXPECT_EQ(forced->overlap_sec, 0.5f);
}

TEST(ChunkCut, TheSearchNeverLooksBelowTheStartOrTheWindow) {
  // A pause at 1 s, then 8.5 s of sound: the pause is older than the 8 s
  // window, so the cut is forced.
  std::vector<float> s(sec(10.0), 0.5f);
  std::fill(s.begin() + sec(1.0), s.begin() + sec(1.5), 0.0f);
  auto cut = holding(s).snapshot_chunk_wav(0, 8);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->overlap_sec, 0.5f);
  // With a 9.5 s window it is found, and next_since never goes below since.
  auto found = holding(s).snapshot_chunk_wav(sec(0.9), 10);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->overlap_sec, 1.0f);
  // The cut falls in the pause, which ends at 1.5 s, so 1 s back from it would lie before 0.9 s;
  // next_since stops at since.
  EXPECT_EQ(found->next_since, sec(0.9));
}

TEST(ChunkCut, SilenceIsAnRmsStrictlyBelowOnePercent) {
  // A window (150 ms = 7200 samples) of constant level exactly 0.01 is not
  // silent; just below it is.
  for (const auto& [level, overlap] : {std::pair{0.01f, 0.5f}, std::pair{0.0099f, 1.0f}}) {
    auto cut = holding(std::vector<float>(sec(7.0), level)).snapshot_chunk_wav(0, 8);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->overlap_sec, overlap) << level;
  }
}

TEST(RecentSnapshot, TakesTheLastSecondsOrEverything) {
  std::vector<float> s(sec(3.0));
  // The ramp repeats every 100 samples and ends on 0.495, so the last two bytes must hold 16219
  // and a snapshot ending one sample early would show.
  for (size_t i = 0; i < s.size(); ++i) s[i] = (i % 100) / 200.0f;
  auto r = holding(s);
  const struct {
    uint32_t seconds;
    uint64_t samples;
  } cases[] = {{0, 0}, {1, kRate}, {3, sec(3.0)}, {10, sec(3.0)}, {UINT32_MAX, sec(3.0)}};
  for (const auto& c : cases) {
    auto wav = r.snapshot_recent_wav(c.seconds);
    ASSERT_TRUE(wav);
    ASSERT_EQ(wav_sample_count(*wav), c.samples) << c.seconds;
    if (c.samples > 0) {  // ends with the recording's last sample
      const size_t last = wav->size() - 2;
      EXPECT_EQ(static_cast<int16_t>((*wav)[last] | (*wav)[last + 1] << 8),
                static_cast<int16_t>(s.back() * 32767.0f));
    }
  }
}

// The stride is the rate divided by 16000, rounded down but at least 1: 48000 gives 3, 44100 gives
// 2, 8000 gives 1. The cursor also passes the samples that the stride skipped.
TEST(PcmPull, TakesEveryStrideSampleAndMovesTheCursorToTheEnd) {
  const struct {
    uint32_t rate;
    size_t count;
    std::vector<size_t> taken;
  } cases[] = {
      {48000, 10, {0, 3, 6, 9}}, {44100, 5, {0, 2, 4}}, {32000, 3, {0, 2}},
      {16000, 3, {0, 1, 2}},     {8000, 2, {0, 1}},
  };
  for (const auto& c : cases) {
    std::vector<float> s(c.count);
    for (size_t i = 0; i < c.count; ++i) s[i] = static_cast<float>(i + 1) / 100.0f;
    auto r = holding(s, c.rate);
    auto bytes = r.pull_pcm16_16k_chunk();
    ASSERT_TRUE(bytes);
    std::vector<uint8_t> expected;
    for (size_t i : c.taken) {
      const auto v = static_cast<uint16_t>(static_cast<int16_t>(s[i] * 32767.0f));
      expected.push_back(static_cast<uint8_t>(v));
      expected.push_back(static_cast<uint8_t>(v >> 8));
    }
    EXPECT_EQ(*bytes, expected) << c.rate;
    EXPECT_EQ(r.pull_cursor, c.count);
    auto again = r.pull_pcm16_16k_chunk();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
  }
}

TEST(PcmPull, ANewPullStartsAtTheCursor) {
  auto r = holding(std::vector<float>(7, 0.0f));
  ASSERT_TRUE(r.pull_pcm16_16k_chunk());  // samples 0, 3, 6; cursor 7
  (*r.samples->lock())->append(std::vector<float>{0.5f, 0.25f, 0.125f, 1.0f});
  // The stride starts anew at the cursor and takes samples 7 and 10. Had it run on from sample 6,
  // the next would be 9.
  auto bytes = r.pull_pcm16_16k_chunk();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{0xFF, 0x3F, 0xFF, 0x7F}));  // 0.5 and 1.0
  EXPECT_EQ(r.pull_cursor, 11u);
}

}  // namespace
}  // namespace tavrin::audio
