// The recorder on the PulseAudio input layer, fed through a virtual
// microphone (see run_with_pulse.sh): spoken audio played into it must come
// back whole from stop_recording.
//
// The checks hold on a loaded machine too: each wait is for its condition
// (the audio reached the recorder, the log line came), and the recording is
// compared with what was played. Playback on a loaded machine can stall and
// leave gaps, which only lengthen the recorded speech, and never by more
// than the playback overran the file's length; nothing shortens it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio/recovery.h"
#include "audio/stopped.h"
#include "base/byte_json.h"
#include "commands/commands.h"
#include "platform/fake/fake_app.h"
#include "platform/pulse/pulse_audio_input.h"
#include "state/app_state.h"
#include "testing/fake_context.h"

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

double seconds_of(const Pcm& pcm) {
  return pcm.rate == 0 ? 0.0 : static_cast<double>(pcm.samples.size()) / pcm.rate;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Polls `done` until it holds or the time-out passes; true if it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The recorded speech against the played one: as long, give or take 5 % and
// a 20 ms window either side, and longer by at most what the playback ran
// over the file's length (`overrun` seconds).
void expect_speech_span(const Pcm& recorded, const Pcm& speech, double overrun) {
  const double spoken = voiced_span(speech);
  const double tolerance = 0.05 * spoken + 0.04;
  EXPECT_GE(voiced_span(recorded), spoken - tolerance) << "speech was lost";
  EXPECT_LE(voiced_span(recorded), spoken + tolerance + overrun)
      << "longer than the playback allows (overrun " << overrun << " s)";
}

// Standard error sent to a file that can be read while it fills; restored
// when this goes.
class StderrFile {
 public:
  StderrFile() {
    char tmpl[] = "/tmp/tavrin-pulse-stderr-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    path_ = tmpl;
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  StderrFile(const StderrFile&) = delete;
  StderrFile& operator=(const StderrFile&) = delete;
  ~StderrFile() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    fs::remove(path_);
  }
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::string path_;
  int saved_ = -1;
};

class PulseRecording : public ::testing::Test {
 protected:
  PulseRecording() {
    char tmpl[] = "/tmp/tavrin-pulse-rec-XXXXXX";
    dir = ::mkdtemp(tmpl);
    app.data_dir = dir;
    fx.audio = platform::pulse::make_audio_input();
    context = &fx.context();
  }
  ~PulseRecording() override {
    if (commands::is_recording(ctx()).value_or("") == "true") (void)commands::stop_recording(ctx());
    std::this_thread::sleep_for(200ms);  // the ticker's check after the stop
    fs::remove_all(dir);
  }
  static std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
  }
  // One playback of the speech: paplay's exit status, when it ended and how
  // far its run outlasted the file (never below zero).
  struct Played {
    int status = -1;
    Clock::time_point ended;
    double overrun = 0;
  };
  static Played play_speech() {
    const std::string cmd = "paplay --latency-msec=20 --device=" + env("TAVRIN_TEST_SINK") + " " +
                            env("TAVRIN_SPEECH_WAV");
    const auto started = Clock::now();
    Played played;
    played.status = std::system(cmd.c_str());
    played.ended = Clock::now();
    const double length = seconds_of(parse_wav(read_file(env("TAVRIN_SPEECH_WAV"))));
    played.overrun = std::max(0.0, seconds_between(started, played.ended) - length);
    return played;
  }
  // The recording so far as WAV bytes.
  std::vector<uint8_t> snapshot_bytes() {
    auto answer = commands::snapshot_recording(ctx());
    EXPECT_TRUE(answer) << answer.error();
    auto bytes = byte_json::decode(answer.value_or("[]"));
    EXPECT_TRUE(bytes);
    return bytes.value_or(std::vector<uint8_t>{});
  }
  // Waits until the recording holds at least `seconds`; its WAV bytes then.
  std::vector<uint8_t> wait_recorded(double seconds) {
    std::vector<uint8_t> held;
    EXPECT_TRUE(wait_until([&] {
      held = snapshot_bytes();
      return seconds_of(parse_wav(held)) >= seconds;
    })) << "the recording holds "
        << seconds_of(parse_wav(held)) << " s of the " << seconds << " s played";
    return held;
  }
  Pcm stop(std::vector<uint8_t>* wav = nullptr) {
    auto answer = commands::stop_recording(ctx());
    EXPECT_TRUE(answer) << answer.error();
    auto bytes = byte_json::decode(answer.value_or("[]"));
    EXPECT_TRUE(bytes);
    EXPECT_GE(bytes->size(), 44u);
    // The canonical header: mono 16-bit, data right after it.
    EXPECT_EQ(std::memcmp(bytes->data() + 36, "data", 4), 0);
    if (wav != nullptr) *wav = *bytes;
    return parse_wav(*bytes);
  }
  // The samples of `earlier` (a snapshot) begin `later` unchanged.
  static void expect_prefix(const std::vector<uint8_t>& earlier,
                            const std::vector<uint8_t>& later) {
    ASSERT_GE(earlier.size(), 44u);
    ASSERT_GE(later.size(), earlier.size());
    EXPECT_TRUE(std::equal(earlier.begin() + 44, earlier.end(), later.begin() + 44))
        << "the samples of the snapshot changed";
  }

  // Built once, as the ticker and the audio thread read it while they run.
  Context& ctx() { return *context; }

  fakes::FakeContext fx;
  platform::fake::FakeApp& app = fx.app;
  Context* context = nullptr;
  fs::path dir;
};

TEST_F(PulseRecording, SpeechComesBackWhole) {
  ASSERT_FALSE(env("TAVRIN_SPEECH_WAV").empty()) << "run through run_with_pulse.sh";
  const Pcm speech = parse_wav(read_file(env("TAVRIN_SPEECH_WAV")));
  ASSERT_GT(voiced_span(speech), 1.0);

  const auto t0 = Clock::now();
  auto started = commands::start_recording(ctx(), false);
  ASSERT_TRUE(started) << started.error();
  const fs::path live = dir / "pending" / "recording.live";
  ASSERT_TRUE(fs::exists(live));
  struct stat st;
  ASSERT_EQ(::lstat(live.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::this_thread::sleep_for(300ms);  // silence before the speech
  const Played played = play_speech();
  ASSERT_EQ(played.status, 0);
  // Everything played, and 300 ms of silence after it: the recording holds
  // at least the time from its start until then.
  const std::vector<uint8_t> held = wait_recorded(seconds_between(t0, played.ended) + 0.3);
  std::vector<uint8_t> wav;
  const Pcm recorded = stop(&wav);
  const double elapsed = seconds_between(t0, Clock::now());
  EXPECT_FALSE(fs::exists(live));

  const double seconds = seconds_of(recorded);
  std::printf(
      "recorded %.3f s within %.3f s at %u Hz; voiced %.3f s, spoken %.3f s, playback overran "
      "%.3f s; rms %.3f\n",
      seconds, elapsed, recorded.rate, voiced_span(recorded), voiced_span(speech), played.overrun,
      rms(recorded));
  // No more than real time: the rate in the header is the samples' own.
  EXPECT_LE(seconds, 1.05 * elapsed) << "rate " << recorded.rate;
  expect_prefix(held, wav);        // the stop keeps all that was already there
  EXPECT_GT(rms(recorded), 0.01);  // not silence
  expect_speech_span(recorded, speech, played.overrun);
  // At least one preview tick came while it ran.
  int ticks = 0;
  for (const auto& e : app.events()) ticks += e.event == "snapshot-tick";
  EXPECT_GE(ticks, 1);
}

TEST_F(PulseRecording, DeviceLossKeepsTheRecordingRunningWithWhatWasCaptured) {
  const auto t0 = Clock::now();
  ASSERT_TRUE(commands::start_recording(ctx(), false));
  std::thread player([] { (void)play_speech(); });
  // Some speech is in before the device goes.
  std::vector<uint8_t> held;
  const bool speaking = wait_until([&] {
    held = snapshot_bytes();
    const Pcm pcm = parse_wav(held);
    return seconds_of(pcm) >= 0.6 && rms(pcm) > 0.01;
  });
  std::string log;
  {
    StderrFile err;
    const int unloaded = std::system("pactl unload-module module-null-sink");
    const bool reported = wait_until([&] {
      return err.text().find(
                 "audio input stream error: the audio input device is no longer available") !=
             std::string::npos;
    });
    log = err.text();
    player.join();
    ASSERT_TRUE(speaking) << "no speech reached the recording";
    ASSERT_EQ(unloaded, 0);
    EXPECT_TRUE(reported) << log;
  }
  const double until_loss = seconds_between(t0, Clock::now());
  EXPECT_EQ(commands::is_recording(ctx()).value(), "true");

  auto before = byte_json::decode(commands::snapshot_recording(ctx()).value());
  std::this_thread::sleep_for(300ms);
  std::vector<uint8_t> wav;
  const Pcm recorded = stop(&wav);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size(), 44 + 2 * recorded.samples.size());  // nothing arrived after the loss
  expect_prefix(held, wav);                                     // what came before the loss is kept
  EXPECT_LE(seconds_of(recorded), 1.05 * until_loss);
  EXPECT_GT(rms(recorded), 0.01);
}

// The sound server killed mid-recording (PulseAudio or PipeWire restarting):
// the recorder reports it once, the page is told which recording lost its
// microphone, and the stop answers everything captured until the kill.
TEST_F(PulseRecording, AKilledServerEndsTheRecordingWithAllItCaptured) {
  const pid_t server = static_cast<pid_t>(std::atoi(env("TAVRIN_PULSE_PID").c_str()));
  ASSERT_GT(server, 0) << "run through run_with_pulse.sh";
  lock_or_die(fx.state->recorder)->owner = "dictation-1";
  const auto t0 = Clock::now();
  ASSERT_TRUE(commands::start_recording(ctx(), false));
  std::thread player([] { (void)play_speech(); });  // fails once the server is gone
  std::vector<uint8_t> held;
  const bool speaking = wait_until([&] {
    held = snapshot_bytes();
    const Pcm pcm = parse_wav(held);
    return seconds_of(pcm) >= 1.0 && rms(pcm) > 0.01;
  });
  auto lost_events = [&] {
    int n = 0;
    for (const auto& e : app.events())
      n += e.event == "microphone-lost" && e.target.empty() &&
           e.payload == R"({"requestId":"dictation-1"})";
    return n;
  };
  std::string log;
  bool told = false;
  {
    StderrFile err;
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    told = wait_until(
        [&] {
          app.drain();
          return lost_events() > 0;
        },
        20s);
    std::this_thread::sleep_for(300ms);
    app.drain();
    log = err.text();
  }
  player.join();
  const double until_kill = seconds_between(t0, Clock::now());
  ASSERT_TRUE(speaking) << "no speech reached the recording";
  EXPECT_TRUE(told) << "the page was not told; stderr:\n" << log;
  EXPECT_EQ(lost_events(), 1);
  const std::string line =
      "audio input stream error: the audio input device is no longer available";
  EXPECT_EQ(log.find(line), 0u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(commands::is_recording(ctx()).value(), "true") << "the page's stop ends it";

  std::vector<uint8_t> wav;
  const Pcm recorded = stop(&wav);
  std::printf("recorded %.3f s (%.3f s held at the kill) within %.3f s\n", seconds_of(recorded),
              seconds_of(parse_wav(held)), until_kill);
  expect_prefix(held, wav);  // everything captured before the kill is delivered
  EXPECT_LE(seconds_of(recorded), 1.05 * until_kill);
  EXPECT_GT(rms(recorded), 0.01);
  // The stopped file that delivery stages holds the same bytes.
  const auto kept = audio::stopped_files(dir / "pending");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(audio::read_stopped_wav(kept[0]).value(), wav);
}

TEST_F(PulseRecording, AKilledRecordingComesBackAtTheNextStart) {
  const Pcm speech = parse_wav(read_file(env("TAVRIN_SPEECH_WAV")));
  // What the recording process saw in the live file just before its end.
  struct Report {
    uint64_t samples = 0;  // in the live file
    double alive = 0;      // seconds since the start
    double overrun = 0;    // of the playback
  };
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The recording process: speech, then a kill once the live file holds
    // all of it (the recorder writes the file every 5 s).
    ::close(pipe_fds[0]);
    const auto t0 = Clock::now();
    if (!commands::start_recording(ctx(), false)) ::_exit(3);
    std::this_thread::sleep_for(300ms);
    const Played played = play_speech();
    if (played.status != 0) ::_exit(4);
    const fs::path live = dir / "pending" / "recording.live";
    const double wanted = seconds_between(t0, played.ended) + 0.3;
    Report report{0, 0, played.overrun};
    if (!wait_until([&] {
          const std::vector<uint8_t> bytes = read_file(live);
          if (bytes.size() < 12) return false;
          const uint32_t rate =
              bytes[4] | bytes[5] << 8 | bytes[6] << 16 | static_cast<uint32_t>(bytes[7]) << 24;
          report.samples = (bytes.size() - 12) / 2;
          return rate > 0 && static_cast<double>(report.samples) / rate >= wanted;
        }))
      ::_exit(5);
    report.alive = seconds_between(t0, Clock::now());
    if (::write(pipe_fds[1], &report, sizeof report) != sizeof report) ::_exit(6);
    ::kill(::getpid(), SIGKILL);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  Report report;
  const bool reported = ::read(pipe_fds[0], &report, sizeof report) == sizeof report;
  ::close(pipe_fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
  ASSERT_TRUE(reported);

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
  std::printf(
      "restored %.3f s at %u Hz (%.3f s recorded); voiced %.3f s, spoken %.3f s, playback "
      "overran %.3f s\n",
      seconds_of(restored), restored.rate, report.alive, voiced_span(restored), voiced_span(speech),
      report.overrun);
  // All the file held when the process died, and no more than it recorded.
  EXPECT_GE(restored.samples.size(), report.samples);
  EXPECT_LE(seconds_of(restored), 1.05 * report.alive);
  expect_speech_span(restored, speech, report.overrun);
}

TEST_F(PulseRecording, NoServerMeansNoInputDevice) {
  ::setenv("PULSE_SERVER", ("unix:" + (dir / "nothing-here").string()).c_str(), 1);
  EXPECT_EQ(commands::start_recording(ctx(), false).error(), "no input device");
  EXPECT_EQ(commands::is_recording(ctx()).value(), "false");
}

}  // namespace
}  // namespace tavrin
