/*
 * Checks the conversions between device samples, floats and 16-bit PCM, and the mono WAV built
 * from them. Small inputs are compared with bytes and numbers worked out by hand. Longer ones are
 * compared with a second path that must agree: each encoded sample with the single-sample
 * conversion, and a run from a chunked store with the same run from one span.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "audio/pcm.h"
#include "audio/samples.h"
#include "audio/wav.h"

namespace tavrin::audio {
namespace {

// Little-endian. The top byte is widened first because 0x80 or more, shifted by 24 as an int,
// would reach the sign bit.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
// The cast restores the sign: bytes 01 80 make 0x8001, which is -32767.
int16_t i16_at(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<int16_t>(b[at] | b[at + 1] << 8);
}

TEST(WavEncoder, ThreeSamplesGiveTheCanonicalHeaderByteForByte) {
  auto wav = write_wav(std::vector<float>{0.0f, 1.0f, -1.0f}, 48000);
  ASSERT_TRUE(wav) << wav.error();
  // The RIFF size is 36 + 6 data bytes = 42; the byte rate is 48000 * 2 = 96000, or 0x17700, low
  // byte first.
  const std::vector<uint8_t> expected = {
      'R', 'I', 'F', 'F', 42,  0,   0,   0,    'W',  'A', 'V', 'E',  'f',  'm',  't',  ' ',  16,
      0,   0,   0,   1,   0,   1,   0,   0x80, 0xBB, 0,   0,   0x00, 0x77, 0x01, 0,  // 48000, 96000
      2,   0,   16,  0,   'd', 'a', 't', 'a',  6,    0,   0,   0,    0,    0,    0xFF, 0x7F, 0x01,
      0x80};  // 0, 32767, -32767
  EXPECT_EQ(*wav, expected);
}

TEST(WavEncoder, NoSamplesGiveExactlyTheHeader) {
  auto wav = write_wav({}, 16000);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->size(), 44u);
  EXPECT_EQ(u32_at(*wav, 4), 36u);
  EXPECT_EQ(u32_at(*wav, 24), 16000u);
  EXPECT_EQ(u32_at(*wav, 28), 32000u);
  EXPECT_EQ(u32_at(*wav, 40), 0u);
}

TEST(WavEncoder, SamplesAreEncodedInOrderAcrossConversionBlocks) {
  // More than one internal block, with a ramp that shows any reordering.
  std::vector<float> samples(3001);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 4000.0f - 0.3f;
  // Values that need clamping or are not numbers, in every lane position.
  const float special[] = {std::numeric_limits<float>::quiet_NaN(), 1.5f,  -1.5f,   -0.99999f,
                           std::numeric_limits<float>::infinity(),  -2e9f, 0.99999f};
  // Each value recurs every 21 samples. As 21 mod 4 is 1, its five rounds move it through all
  // positions of a four-sample group.
  for (size_t i = 0; i < 7 * 5; ++i) samples[100 + i * 3] = special[i % 7];
  samples.back() = std::numeric_limits<float>::quiet_NaN();  // the scalar tail
  auto wav = write_wav(samples, 44100);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->size(), 44u + 6002u);
  for (size_t i = 0; i < samples.size(); ++i)
    ASSERT_EQ(i16_at(*wav, 44 + 2 * i), to_pcm16(samples[i])) << i;
}

TEST(WavEncoder, AStoreIsEncodedAsTheSameSamplesInOneSpanWouldBe) {
  // Runs that start and end inside chunks and cross their edges, an odd tail
  // in the last one, and ends past the size (clamped).
  SampleStore store;
  std::vector<float> all(2 * SampleStore::kChunkSamples + 5);
  for (size_t i = 0; i < all.size(); ++i) all[i] = std::sin(static_cast<float>(i) * 0.01f);
  store.append(all);
  const uint64_t edge = SampleStore::kChunkSamples;
  const struct {
    uint64_t begin, end;
  } cases[] = {{0, all.size()}, {edge - 3, edge + 3}, {edge, 2 * edge},    {7, 9},
               {5, 5},          {edge + 1, 1u << 30}, {1u << 30, 1u << 31}};
  for (const auto& c : cases) {
    const uint64_t end = std::min<uint64_t>(c.end, all.size());
    // A begin past the samples is pulled to the clamped end and gives an empty run, not an
    // underflowing length.
    const uint64_t begin = std::min(c.begin, end);
    auto expected = write_wav(std::span(all).subspan(begin, end - begin), 16000);
    auto wav = write_wav(store, c.begin, c.end, 16000);
    ASSERT_TRUE(wav && expected);
    EXPECT_EQ(*wav, *expected) << c.begin << ".." << c.end;
  }
}

// The header also stores the byte rate, twice the sample rate, in 32 bits: 0x80000000 * 2 is 2^32
// and no longer fits.
TEST(WavEncoder, RatesThatTheHeaderCannotHoldAreRefused) {
  EXPECT_EQ(write_wav({}, 0).error(), "invalid WAV sample rate: 0");
  EXPECT_EQ(write_wav({}, 0x80000000u).error(), "invalid WAV sample rate: 2147483648");
  EXPECT_TRUE(write_wav({}, 192000));
}

TEST(WavEncoder, DataSizeLimitIsWhereTheRiffSizeStillFits) {
  // kMax is 2147483629: its 4294967258 data bytes plus 36 make 4294967294. One sample more makes
  // 4294967296, past the 32-bit field.
  constexpr uint64_t kMax = (0xFFFFFFFFull - 36) / 2;
  ASSERT_TRUE(wav_data_size(kMax));
  EXPECT_EQ(*wav_data_size(kMax), kMax * 2);
  EXPECT_LE(36 + *wav_data_size(kMax), 0xFFFFFFFFull);
  EXPECT_EQ(wav_data_size(kMax + 1).error(),
            "recording too long for a WAV file: 2147483630 samples");
}

// The range is symmetric, so -1.0 and anything below it give -32767, never -32768. NaN compares
// false with every bound and needs a rule of its own, which is 0.
TEST(PcmConversion, FloatToSixteenBitClampsScalesAndTruncates) {
  const struct {
    float in;
    int16_t out;
  } cases[] = {
      {0.0f, 0},
      {1.0f, 32767},
      {-1.0f, -32767},
      {1.5f, 32767},
      {-1.5f, -32767},
      {0.99999f, 32766},
      {-0.99999f, -32766},  // toward zero, not down
      {0.5f, 16383},        // 16383.5
      {-0.5f, -16383},
      {1e-6f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {-std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
      {-32768.0f / 32767.0f, -32767},
  };
  for (const auto& c : cases) EXPECT_EQ(to_pcm16(c.in), c.out) << c.in;
}

// Signed samples are divided by 32767, so -32768 lands just below -1.0 and comes back as -32767.
// Unsigned ones are centred on 32768 and divided by it, so the top value stays just under 1.0.
TEST(PcmConversion, DeviceSamplesUseTheirOwnDivisors) {
  EXPECT_EQ(from_i16(-32768), -32768.0f / 32767.0f);
  EXPECT_LT(from_i16(-32768), -1.0f);
  EXPECT_EQ(from_i16(32767), 1.0f);
  EXPECT_EQ(from_i16(1), 1.0f / 32767.0f);
  EXPECT_EQ(from_u16(0), -1.0f);
  EXPECT_EQ(from_u16(32768), 0.0f);
  EXPECT_EQ(from_u16(65535), 32767.0f / 32768.0f);
  EXPECT_EQ(to_pcm16(from_i16(-32768)), -32767);
  EXPECT_EQ(to_pcm16(from_i16(32767)), 32767);
}

}  // namespace
}  // namespace tavrin::audio
