// WAV header reading and the style rewrites.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "test_support.h"
#include "text_style.h"
#include "wav.h"

namespace tavrin::service {
namespace {

// These cases check parse_wav on headers built in memory by make_wav, and apply_style on short
// texts. No case starts the service. Results are checked with ASSERT before they are dereferenced,
// so a refused input ends its test with the reason instead of reading a missing value.
TEST(Wav, CountsSecondsFromPcmHeader) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint32_t frames;
    double seconds;
  };
  // Stereo shows that channels count: 24000 frames are 96000 bytes, at 48000 * 2 * 2 = 192000
  // bytes a second, so 0.5 s. An empty data chunk is accepted as 0 seconds.
  for (const Case& c : {Case{16000, 1, 16000, 1.0}, Case{16000, 1, 40000, 2.5},
                        Case{48000, 2, 24000, 0.5}, Case{8000, 1, 0, 0.0}}) {
    auto info = parse_wav(test::make_wav(c.frames, c.rate, c.channels));
    ASSERT_TRUE(info) << info.error();
    EXPECT_DOUBLE_EQ(info->seconds, c.seconds) << c.rate << "/" << c.channels;
    EXPECT_EQ(info->sample_rate, c.rate);
  }
}

TEST(Wav, SkipsUnknownChunksAndCountsOnlyBytesPresent) {
  std::string wav = test::make_wav(16000, 16000, 1);
  // An odd-sized LIST chunk (padded) between fmt and data.
  std::string list = std::string("LIST") + std::string("\x03\0\0\0", 4) + "abc" + '\0';
  // Offset 36 is where the "data" tag starts: 12 bytes of RIFF header plus 24 of format chunk.
  wav.insert(36, list);
  auto info = parse_wav(wav);
  ASSERT_TRUE(info) << info.error();
  EXPECT_DOUBLE_EQ(info->seconds, 1.0);
  // Cut short: the declared size is larger than what arrived.
  auto cut = parse_wav(wav.substr(0, wav.size() - 16000));
  ASSERT_TRUE(cut) << cut.error();
  // 16000 of the 32000 sample bytes remain: 8000 mono frames at 16000 Hz.
  EXPECT_DOUBLE_EQ(cut->seconds, 0.5);
}

TEST(Wav, RejectsWhatIsNotPcm16) {
  std::string good = test::make_wav(100, 16000, 1);
  std::string float32 = good;
  float32[20] = 3;  // format tag: IEEE float
  std::string eight_bit = good;
  // Low byte of the bits-per-sample field; the high byte is already 0.
  eight_bit[34] = 8;
  std::string no_data = good.substr(0, 36);
  // Drops bytes 12 to 35, the whole format chunk.
  std::string data_first = good.substr(0, 12) + good.substr(36);
  struct Case {
    std::string bytes;
    const char* error;
  };
  for (const Case& c :
       {Case{"", "audio is not a WAV file"}, Case{"RIFF\0\0\0\0WAVX", "audio is not a WAV file"},
        Case{"ID3\x04 mp3 bytes here", "audio is not a WAV file"},
        Case{float32, "unsupported WAV format: 16-bit PCM required"},
        Case{eight_bit, "unsupported WAV format: 16-bit PCM required"},
        Case{no_data, "WAV has no data chunk"},
        Case{data_first, "WAV data chunk comes before its format chunk"},
        Case{good.substr(0, 30), "WAV format chunk is truncated"}}) {
    auto info = parse_wav(c.bytes);
    ASSERT_FALSE(info) << c.error;
    EXPECT_EQ(info.error(), c.error);
  }
}

TEST(Style, RewritesPerStyle) {
  struct Case {
    const char* style;
    const char* in;
    const char* out;
  };
  // Blank text must stay empty, without a lone full stop. The Cyrillic rows need case mapping
  // beyond ASCII, and Ё lies outside the contiguous А to Я range.
  for (const Case& c : {
           Case{"clean", "  hello   world  ", "Hello world."},
           Case{"clean", "is it done?", "Is it done?"},
           Case{"clean", "привет мир", "Привет мир."},
           Case{"clean", "   ", ""},
           Case{"casual", "Hello World.", "hello world"},
           Case{"casual", "ПРИВЕТ Ёлка", "привет ёлка"},
           Case{"business", "first point. second point", "First point. Second point."},
           Case{"notes", "buy milk. call mom", "- Buy milk.\n- Call mom."},
           Case{"task", "fix the bug", "- [ ] Fix the bug."},
           Case{"brief", "one thing. and more", "One thing."},
           Case{"poet", "roses are red. violets blue", "Roses are red.\nViolets blue."},
       }) {
    auto out = apply_style(c.in, c.style);
    ASSERT_TRUE(out) << c.style;
    EXPECT_EQ(*out, c.out) << c.style << ": " << c.in;
  }
  // Style names are case-sensitive, and an unknown one yields no result rather than a default
  // style.
  EXPECT_FALSE(apply_style("x", "Clean"));
  EXPECT_FALSE(apply_style("x", "essence"));
}

}  // namespace
}  // namespace tavrin::service
