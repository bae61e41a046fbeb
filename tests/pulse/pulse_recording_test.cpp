// The recorder on the PulseAudio input layer, fed through a virtual
// microphone (see run_with_pulse.sh): spoken audio played into it must come
// back whole from stop_recording.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/recovery.h"
#include "base/byte_json.h"
#include "lib/app_state.h"
#include "lib/commands.h"
#include "platform/fake/fake_app.h"
#include "platform/pulse/pulse_audio_input.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Pcm {
  uint32_t rate = 0;
  std::vector<float> samples;  // mono
};

// A 16-bit PCM WAV (any chunk layout), channels averaged.
Pcm parse_wav(const std::vector<uint8_t>& b) {
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(b[at] | b[at + 1] << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  Pcm out;
  uint32_t channels = 1;
  size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::string id(b.begin() + at, b.begin() + at + 4);
    const size_t size = std::min<size_t>(u32(at + 4), b.size() - at - 8);
    if (id == "fmt ") {
      channels = u16(at + 10);
      out.rate = u32(at + 12);
      EXPECT_EQ(u16(at + 22), 16u);
    } else if (id == "data") {
      for (size_t i = 0; i + 2 * channels <= size; i += 2 * channels) {
        float sum = 0;
        for (uint32_t c = 0; c < channels; ++c)
          sum += static_cast<int16_t>(u16(at + 8 + i + 2 * c)) / 32768.0f;
        out.samples.push_back(sum / static_cast<float>(channels));
      }
    }
    at += 8 + size + (size & 1);
  }
  return out;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Seconds from the first to the last 20 ms window whose RMS is above 0.02.
double voiced_span(const Pcm& pcm) {
  const size_t win = pcm.rate / 50;
  std::optional<size_t> first, last;
  for (size_t i = 0; i + win <= pcm.samples.size(); i += win) {
    double sum = 0;
    for (size_t k = 0; k < win; ++k) sum += pcm.samples[i + k] * pcm.samples[i + k];
    if (std::sqrt(sum / win) > 0.02) {
      if (!first) first = i;
      last = i + win;
    }
  }
  return first ? static_cast<double>(*last - *first) / pcm.rate : 0.0;
}

double rms(const Pcm& pcm) {
  double sum = 0;
  for (float s : pcm.samples) sum += s * s;
  return pcm.samples.empty() ? 0.0 : std::sqrt(sum / pcm.samples.size());
}

class PulseRecording : public ::testing::Test {
 protected:
  PulseRecording() {
    char tmpl[] = "/tmp/tavrin-pulse-rec-XXXXXX";
    dir = ::mkdtemp(tmpl);
    app.data_dir = dir;
    app.manage(std::make_shared<AppState>());
    app.manage(platform::pulse::make_audio_input());
  }
  ~PulseRecording() override {
    if (commands::is_recording(app).value_or("") == "true") (void)commands::stop_recording(app);
    std::this_thread::sleep_for(200ms);  // the ticker's check after the stop
    fs::remove_all(dir);
  }
  static std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
  }
  static int play_speech() {
    const std::string cmd = "paplay --latency-msec=20 --device=" + env("TAVRIN_TEST_SINK") + " " +
                            env("TAVRIN_SPEECH_WAV");
    return std::system(cmd.c_str());
  }
  Pcm stop() {
    auto answer = commands::stop_recording(app);
    EXPECT_TRUE(answer) << answer.error();
    auto bytes = byte_json::decode(answer.value_or("[]"));
    EXPECT_TRUE(bytes);
    EXPECT_GE(bytes->size(), 44u);
    // The canonical header: mono 16-bit, data right after it.
    EXPECT_EQ(std::memcmp(bytes->data() + 36, "data", 4), 0);
    return parse_wav(*bytes);
  }

  platform::fake::FakeApp app;
  fs::path dir;
};

TEST_F(PulseRecording, SpeechComesBackWhole) {
  ASSERT_FALSE(env("TAVRIN_SPEECH_WAV").empty()) << "run through run_with_pulse.sh";
  const Pcm speech = parse_wav(read_file(env("TAVRIN_SPEECH_WAV")));
  ASSERT_GT(voiced_span(speech), 1.0);

  auto started = commands::start_recording(app, false);
  ASSERT_TRUE(started) << started.error();
  const auto t0 = Clock::now();
  const fs::path live = dir / "pending" / "recording.live";
  ASSERT_TRUE(fs::exists(live));
  struct stat st;
  ASSERT_EQ(::lstat(live.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(play_speech(), 0);
  std::this_thread::sleep_for(300ms);
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const Pcm recorded = stop();
  EXPECT_FALSE(fs::exists(live));

  const double seconds = static_cast<double>(recorded.samples.size()) / recorded.rate;
  std::printf("recorded %.3f s of %.3f s at %u Hz; voiced %.3f s, spoken %.3f s; rms %.3f\n",
              seconds, elapsed, recorded.rate, voiced_span(recorded), voiced_span(speech),
              rms(recorded));
  EXPECT_NEAR(seconds, elapsed, 0.05 * elapsed) << "rate " << recorded.rate;
  EXPECT_GT(rms(recorded), 0.01);  // not silence
  EXPECT_NEAR(voiced_span(recorded), voiced_span(speech), 0.05 * voiced_span(speech) + 0.04);
  // At least one preview tick came while it ran.
  int ticks = 0;
  for (const auto& e : app.events()) ticks += e.event == "snapshot-tick";
  EXPECT_GE(ticks, 1);
}

TEST_F(PulseRecording, DeviceLossKeepsTheRecordingRunningWithWhatWasCaptured) {
  ASSERT_TRUE(commands::start_recording(app, false));
  std::thread player([] { (void)play_speech(); });
  std::this_thread::sleep_for(800ms);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(std::system("pactl unload-module module-null-sink"), 0);
  std::this_thread::sleep_for(300ms);
  const std::string log = ::testing::internal::GetCapturedStderr();
  player.join();
  EXPECT_NE(log.find("audio input stream error: the audio input device is no longer available"),
            std::string::npos)
      << log;
  EXPECT_EQ(commands::is_recording(app).value(), "true");

  auto before = byte_json::decode(commands::snapshot_recording(app).value());
  std::this_thread::sleep_for(300ms);
  const Pcm recorded = stop();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size(), 44 + 2 * recorded.samples.size());  // nothing arrived after the loss
  const double seconds = static_cast<double>(recorded.samples.size()) / recorded.rate;
  EXPECT_GT(seconds, 0.6);
  EXPECT_LT(seconds, 1.3);
  EXPECT_GT(rms(recorded), 0.01);
}

TEST_F(PulseRecording, AKilledRecordingComesBackAtTheNextStart) {
  const Pcm speech = parse_wav(read_file(env("TAVRIN_SPEECH_WAV")));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The recording process: speech, then a kill after the first flush (5 s).
    if (!commands::start_recording(app, false)) ::_exit(3);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(300ms);
    if (play_speech() != 0) ::_exit(4);
    std::this_thread::sleep_until(t0 + 5600ms);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);

  const fs::path live = dir / "pending" / "recording.live";
  ASSERT_TRUE(fs::exists(live));
  std::vector<uint8_t> staged;
  ::testing::internal::CaptureStderr();
  audio::recover_live_recording(dir, [&](std::span<const uint8_t> wav, std::string_view style) {
    staged.assign(wav.begin(), wav.end());
    EXPECT_EQ(style, "clean");
    return Result<std::string>("1-000000001");
  });
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[recovery] staging orphaned live recording (" + std::to_string(staged.size()) +
                     " B WAV)\n");
  EXPECT_FALSE(fs::exists(live));

  const Pcm restored = parse_wav(staged);
  const double seconds = static_cast<double>(restored.samples.size()) / restored.rate;
  std::printf("restored %.3f s at %u Hz; voiced %.3f s, spoken %.3f s\n", seconds, restored.rate,
              voiced_span(restored), voiced_span(speech));
  EXPECT_NEAR(seconds, 5.0, 0.25);  // everything up to the first flush
  EXPECT_NEAR(voiced_span(restored), voiced_span(speech), 0.05 * voiced_span(speech) + 0.04);
}

TEST_F(PulseRecording, NoServerMeansNoInputDevice) {
  ::setenv("PULSE_SERVER", ("unix:" + (dir / "nothing-here").string()).c_str(), 1);
  EXPECT_EQ(commands::start_recording(app, false).error(), "no input device");
  EXPECT_EQ(commands::is_recording(app).value(), "false");
}

}  // namespace
}  // namespace tavrin
