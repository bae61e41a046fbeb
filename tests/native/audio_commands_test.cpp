#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "audio/live_file.h"
#include "audio/stopped.h"
#include "audio/wav.h"
#include "base/byte_json.h"
#include "commands/commands.h"
#include "commands/dispatcher.h"
#include "pending/pending.h"
#include "platform/fake/fake_app.h"
#include "platform/fake/fake_audio_input.h"
#include "shell/windows.h"
#include "state/app_state.h"
#include "testing/fake_context.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::fake::FakeApp;
using platform::fake::FakeAudioInput;

// Ticker threads hold the context until their next check, so the contexts
// of these tests outlive them.
fakes::FakeContext& lasting_context() {
  static std::vector<std::unique_ptr<fakes::FakeContext>> contexts;
  contexts.push_back(std::make_unique<fakes::FakeContext>());
  return *contexts.back();
}

int count_events(const FakeApp& app, std::string_view name) {
  int n = 0;
  for (const auto& e : app.events())
    n += e.event == name && e.payload == "null" && e.target.empty();
  return n;
}
// Waits up to a minute (a loaded machine can hold the tickers off for long).
bool wait_for_events(const FakeApp& app, std::string_view name, int n) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (count_events(app, name) < n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  return count_events(app, name) >= n;
}
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class AudioCommandsTest : public ::testing::Test {
 protected:
  AudioCommandsTest() : fx(lasting_context()), app(fx.app) {
    char tmpl[] = "/tmp/tavrin-cmd-audio-XXXXXX";
    dir = ::mkdtemp(tmpl);
    app.data_dir = dir / "data";
    fx.state = state;
    fx.audio = input;
    context = &fx.context();
  }
  ~AudioCommandsTest() override {
    if (state->recorder.lock().value()->is_recording()) (void)commands::stop_recording(ctx());
    EXPECT_TRUE(input->wait_all_closed(5s));
    fs::remove_all(dir);
  }
  // Built once, as the tickers read it while they run; a test that replaces
  // a part rebuilds it with fx.context() before its next recording.
  Context& ctx() { return *context; }
  fs::path live() const { return dir / "data" / "pending" / "recording.live"; }
  std::vector<uint8_t> decoded(const commands::Answer& a) {
    EXPECT_TRUE(a) << a.error();
    auto bytes = byte_json::decode(a.value_or("[]"));
    EXPECT_TRUE(bytes);
    return bytes.value_or(std::vector<uint8_t>{});
  }

  fakes::FakeContext& fx;
  FakeApp& app;
  Context* context = nullptr;
  fs::path dir;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<FakeAudioInput> input = std::make_shared<FakeAudioInput>();
};

TEST_F(AudioCommandsTest, TheMicrophoneCheckOpensAndClosesAStreamAndNamesWhatFailed) {
  struct Case {
    const char* what;
    std::function<void(FakeAudioInput&)> script;
    const char* error;  // nullptr: true
  };
  const Case cases[] = {
      {"a device that opens", [](FakeAudioInput&) {}, nullptr},
      {"no device", [](FakeAudioInput& i) { i.set_device_present(false); }, "no input device"},
      {"no configuration", [](FakeAudioInput& i) { i.set_config_error("no config"); }, "no config"},
      {"an odd format",
       [](FakeAudioInput& i) { i.set_config({.format = platform::SampleFormat::kI32}); },
       "unsupported sample format: I32"},
      {"a stream refused", [](FakeAudioInput& i) { i.set_build_error("busy"); }, "busy"},
      {"a stream that does not play", [](FakeAudioInput& i) { i.set_play_error("gone"); }, "gone"},
  };
  for (const auto& c : cases) {
    auto fresh = std::make_shared<FakeAudioInput>();
    c.script(*fresh);
    fx.audio = fresh;
    auto answer = commands::check_microphone(fx.context());
    if (c.error == nullptr)
      EXPECT_EQ(answer.value_or(answer.error()), "true") << c.what;
    else
      EXPECT_EQ(answer.error(), c.error) << c.what;
    EXPECT_EQ(fresh->streams_open(), 0) << c.what;
    EXPECT_FALSE(fs::exists(live())) << c.what;
  }
  // While recording the microphone evidently works: no second stream.
  fx.audio = input;
  ASSERT_TRUE(commands::start_recording(fx.context(), false));
  EXPECT_EQ(commands::check_microphone(ctx()).value_or(""), "true");
  EXPECT_EQ(input->streams_built(), 1);
}

TEST_F(AudioCommandsTest, RecordingRoundTripWritesAndRemovesThePrivateLiveFile) {
  EXPECT_EQ(commands::is_recording(ctx()).value(), "false");
  ASSERT_EQ(commands::start_recording(ctx(), false).value(), "null");
  EXPECT_EQ(commands::is_recording(ctx()).value(), "true");
  ASSERT_TRUE(fs::exists(live()));
  EXPECT_EQ(mode_of(live()), 0600u);
  EXPECT_EQ(mode_of(live().parent_path()), 0700u);
  EXPECT_EQ(commands::start_recording(ctx(), false).error(), "already recording");

  ASSERT_TRUE(input->deliver(std::vector<float>{0.5f, -0.5f, 1.0f}));
  auto snapshot = decoded(commands::snapshot_recording(ctx()));
  EXPECT_EQ(snapshot.size(), 50u);
  auto wav = decoded(commands::stop_recording(ctx()));
  EXPECT_EQ(wav, snapshot);
  EXPECT_EQ(std::vector<uint8_t>(wav.begin() + 44, wav.end()),
            (std::vector<uint8_t>{0xFF, 0x3F, 0x01, 0xC0, 0xFF, 0x7F}));
  EXPECT_FALSE(fs::exists(live()));
  EXPECT_EQ(commands::is_recording(ctx()).value(), "false");
  EXPECT_EQ(commands::stop_recording(ctx()).error(), "not recording");
}

TEST_F(AudioCommandsTest, AStoppedRecordingStaysOnDiskUntilTheSameBytesAreStaged) {
  ASSERT_TRUE(commands::capture_target(ctx(), "dictation-1"));
  ASSERT_TRUE(commands::start_recording(ctx(), false));
  ASSERT_TRUE(input->deliver(std::vector<float>(3000, 0.25f)));
  auto wav = decoded(commands::stop_recording(ctx()));
  ASSERT_EQ(wav.size(), 6044u);
  EXPECT_FALSE(fs::exists(live()));
  const auto kept = audio::stopped_files(live().parent_path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(audio::read_stopped_wav(kept[0]).value(), wav);

  // The staging of other bytes leaves it; the staging of these frees it.
  auto other = wav;
  other.back() ^= 1;
  ASSERT_TRUE(commands::pending_save(ctx(), other, "clean"));
  EXPECT_TRUE(fs::exists(kept[0]));
  auto id = commands::pending_save(ctx(), wav, "clean");
  ASSERT_TRUE(id) << id.error();
  EXPECT_FALSE(fs::exists(kept[0]));
  EXPECT_TRUE(audio::stopped_files(live().parent_path()).empty());
}

TEST_F(AudioCommandsTest, TheStopKeepsNothingOfACancelledOrTooShortRecording) {
  const struct {
    const char* name;
    size_t samples;
    const char* cancel;  // the id released while recording, if any
    bool kept;
  } cases[] = {
      {"long enough", 1978, nullptr, true},  // a WAV of exactly 4,000 bytes
      {"too short to deliver", 1977, nullptr, false},
      {"cancelled by its dictation", 5000, "dictation-1", false},
      {"another dictation's target released", 5000, "dictation-0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(commands::capture_target(ctx(), "dictation-1"));
    ASSERT_TRUE(commands::start_recording(ctx(), false));
    ASSERT_TRUE(input->deliver(std::vector<float>(c.samples, 0.5f)));
    if (c.cancel) {
      ASSERT_TRUE(commands::cancel_target(ctx(), c.cancel));
      // Gone at once: a crash before the stop cannot bring it back either.
      EXPECT_EQ(fs::exists(live()), c.kept);
    }
    EXPECT_EQ(decoded(commands::stop_recording(ctx())).size(), 44 + 2 * c.samples);
    EXPECT_FALSE(fs::exists(live()));
    const auto kept = audio::stopped_files(live().parent_path());
    EXPECT_EQ(kept.size(), c.kept ? 1u : 0u);
    for (const auto& p : kept) fs::remove(p);
  }
}

TEST_F(AudioCommandsTest, WithoutADataDirectoryTheRecordingRunsWithoutALiveFile) {
  app.data_dir.reset();
  ASSERT_TRUE(commands::start_recording(fx.context(), false));
  EXPECT_FALSE(fs::exists(dir / "data"));
  EXPECT_EQ(decoded(commands::stop_recording(ctx())).size(), 44u);
}

TEST_F(AudioCommandsTest, ALiveFileThatCannotBeCreatedIsLoggedAndTheRecordingRuns) {
  fs::create_directories(live());  // a directory in the file's place
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(commands::start_recording(ctx(), false));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[audio] live flush setup failed: live flush open: File exists\n");
  ASSERT_TRUE(input->deliver(std::vector<float>{0.5f}));
  EXPECT_EQ(decoded(commands::stop_recording(ctx())).size(), 46u);
  EXPECT_TRUE(fs::is_directory(live()));  // the stop deletes nothing
}

// The recorder holds the last recording until it is staged (by the queue, or
// by the pages after a delivery from memory): only the exact bytes free it,
// and a recording that runs keeps its samples whatever is staged.
TEST_F(AudioCommandsTest, TheSamplesOfAStoppedRecordingGoOnceItsExactBytesAreStaged) {
  const auto held_samples = [&] {
    auto recorder = state->recorder.lock();
    return (*recorder.value()->samples->lock())->size();
  };
  struct Case {
    const char* name;
    std::function<commands::Answer(const std::vector<uint8_t>&)> stage;
  };
  const Case cases[] = {
      {"queued", [&](const auto& wav) { return commands::pending_save(ctx(), wav, "clean"); }},
      {"delivered from memory",
       [&](const auto& wav) { return commands::pending_release(ctx(), wav); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(commands::start_recording(ctx(), false));
    ASSERT_TRUE(input->deliver(std::vector<float>(3000, 0.25f)));
    auto wav = decoded(commands::stop_recording(ctx()));
    ASSERT_EQ(wav.size(), 6044u);

    auto other = wav;
    other[44 + 2 * 1500] ^= 1;  // one sample in the middle
    ASSERT_TRUE(c.stage(other));
    auto shorter = std::vector<uint8_t>(wav.begin(), wav.end() - 2);
    ASSERT_TRUE(c.stage(shorter));
    EXPECT_EQ(held_samples(), 3000u);
    EXPECT_EQ(decoded(commands::snapshot_recording(ctx())), wav);

    ASSERT_TRUE(c.stage(wav));
    EXPECT_EQ(held_samples(), 0u);
    const auto empty = decoded(commands::snapshot_recording(ctx()));
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(audio::wav_sample_rate(empty), audio::wav_sample_rate(wav));
  }

  // While the next recording runs, staging the last one's bytes frees nothing.
  ASSERT_TRUE(commands::start_recording(ctx(), false));
  ASSERT_TRUE(input->deliver(std::vector<float>(3000, 0.25f)));
  std::vector<uint8_t> same_bytes;
  {
    auto recorder = state->recorder.lock();
    same_bytes = audio::write_wav(**recorder.value()->samples->lock(), 0, 3000,
                                  recorder.value()->sample_rate)
                     .value();
  }
  ASSERT_TRUE(commands::pending_save(ctx(), same_bytes, "clean"));
  EXPECT_EQ(held_samples(), 3000u);
}

TEST_F(AudioCommandsTest, SnapshotAnswersAreEncodedForTheBridge) {
  EXPECT_EQ(commands::pull_pcm16_chunk(ctx()).value(), "[]");
  const std::string empty_wav = byte_json::encode(decoded(commands::snapshot_recording(ctx())));
  EXPECT_EQ(commands::snapshot_chunk_wav(ctx(), 5, 8).value(), "[" + empty_wav + ",0,0]");
  EXPECT_EQ(commands::snapshot_recent(ctx(), 0).value(), empty_wav);

  {
    auto recorder = state->recorder.lock();
    (*recorder.value()->samples->lock())->append(std::vector<float>(7 * 48000, 0.5f));
  }
  auto forced = commands::snapshot_chunk_wav(ctx(), 0, 8);
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->ends_with(",312000,0.5]"));
  auto pulled = commands::pull_pcm16_chunk(ctx());
  ASSERT_TRUE(pulled);
  EXPECT_EQ(byte_json::decode(*pulled)->size(), 2u * 7 * 16000);
}

// Through the dispatcher, the bridge's binary path carries the stop's WAV to
// the page and back to the queue as bytes; a caller without it gets the same
// bytes as JSON integers, and the argument errors are the same either way.
TEST_F(AudioCommandsTest, TheBinaryPathCarriesTheSameBytesAsTheJsonPath) {
  auto run = [&](std::string_view name, std::string_view args, platform::BinaryPath* binary) {
    auto out = dispatch(ctx(), platform::CommandCall{name, args, "main", binary});
    EXPECT_TRUE(out.has_value()) << name;
    return out.value_or(Err("not handled"));
  };
  auto answering = [] {
    platform::BinaryPath binary;
    binary.answers = true;
    return binary;
  };
  ASSERT_TRUE(commands::start_recording(ctx(), false));
  ASSERT_TRUE(input->deliver(std::vector<float>(7 * 48000, 0.5f)));

  // A group: the bytes' place is the first item.
  const std::string chunk_json =
      run("snapshot_chunk_wav", R"({"sinceSamples":0})", nullptr).value();
  const size_t bytes_end = chunk_json.find(']') + 1;
  platform::BinaryPath chunk = answering();
  EXPECT_EQ(run("snapshot_chunk_wav", R"({"sinceSamples":0})", &chunk).value(),
            "[null" + chunk_json.substr(bytes_end));
  ASSERT_TRUE(chunk.answer);
  EXPECT_EQ(*chunk.answer, decoded(chunk_json.substr(1, bytes_end - 1)));
  EXPECT_GT(chunk.answer->size(), 44u);

  platform::BinaryPath stop = answering();
  EXPECT_EQ(run("stop_recording", "{}", &stop).value(), "null");
  ASSERT_TRUE(stop.answer);
  const std::vector<uint8_t> wav = *stop.answer;
  ASSERT_EQ(wav.size(), 44u + 2 * 7 * 48000);

  // Byte arguments without byte answers: the answer is JSON.
  platform::BinaryPath save;
  save.args["wav"] = wav;
  auto id = run("pending_save", R"({"style":"clean"})", &save);
  ASSERT_TRUE(id) << id.error();
  EXPECT_FALSE(save.answer);
  EXPECT_TRUE(audio::stopped_files(live().parent_path()).empty());  // the same bytes arrived

  const std::string load_args = R"({"id":)" + *id + "}";
  platform::BinaryPath load = answering();
  EXPECT_EQ(run("pending_load", load_args, &load).value(), "null");
  EXPECT_EQ(load.answer, wav);
  EXPECT_EQ(run("pending_load", load_args, nullptr).value(), byte_json::encode(wav));
  platform::BinaryPath no_answers;
  EXPECT_EQ(run("pending_load", load_args, &no_answers).value(), byte_json::encode(wav));

  platform::BinaryPath missing = answering();
  missing.args["other"] = wav;
  for (const char* args : {R"({"style":"clean"})", R"({"wav":"x","style":"clean"})"})
    EXPECT_EQ(run("pending_save", args, &missing).error(),
              run("pending_save", args, nullptr).error())
        << args;
}

// A bridge that waits for byte answers gets the stop's WAV made later: the
// recording is on disk when the stop answers, and the bytes made afterwards
// on another thread, with a new recording running, are the ones kept.
TEST_F(AudioCommandsTest, AStopAnsweredLaterHasKeptTheRecordingItsBytesAreMadeFrom) {
  ASSERT_TRUE(commands::start_recording(ctx(), false));
  ASSERT_TRUE(input->deliver(std::vector<float>(3000, 0.25f)));
  platform::BinaryPath stop;
  stop.answers = true;
  stop.answers_later = true;
  auto out = dispatch(ctx(), platform::CommandCall{"stop_recording", "{}", "main", &stop});
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(**out, "null");
  EXPECT_FALSE(stop.answer);
  ASSERT_TRUE(stop.later);
  EXPECT_FALSE(fs::exists(live()));
  const auto kept = audio::stopped_files(live().parent_path());
  ASSERT_EQ(kept.size(), 1u);

  ASSERT_TRUE(commands::start_recording(ctx(), false));
  ASSERT_TRUE(input->deliver(std::vector<float>(100, -0.5f)));
  auto wav = std::async(std::launch::async, stop.later).get();
  ASSERT_TRUE(wav) << wav.error();
  EXPECT_EQ(wav->size(), 6044u);
  EXPECT_EQ(audio::read_stopped_wav(kept[0]).value(), *wav);
}

// The microphone lost while recording: the pages hear once which recording
// it was, and their stop gets everything captured until then.
TEST_F(AudioCommandsTest, ALostMicrophoneIsToldOnceWithItsRecordingAndTheStopKeepsAll) {
  const auto told = [&] {
    int n = 0;
    for (const auto& e : app.events())
      n += e.event == "microphone-lost" && e.target.empty() &&
           e.payload == R"({"requestId":"dictation-1"})";
    return n;
  };
  ASSERT_TRUE(commands::capture_target(ctx(), "dictation-1"));
  ASSERT_TRUE(commands::start_recording(ctx(), false));
  ASSERT_TRUE(input->deliver(std::vector<float>(3000, 0.25f)));
  ::testing::internal::CaptureStderr();
  input->lose_device("the audio input device is no longer available (Connection terminated)");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "audio input stream error: the audio input device is no longer available (Connection "
            "terminated)\n");
  EXPECT_EQ(told(), 0);  // on the main thread
  app.drain();
  EXPECT_EQ(told(), 1);
  EXPECT_EQ(commands::is_recording(ctx()).value(), "true");
  EXPECT_FALSE(input->deliver(std::vector<float>(10, 0.5f)));
  auto wav = decoded(commands::stop_recording(ctx()));
  EXPECT_EQ(wav.size(), 6044u);
  const auto kept = audio::stopped_files(live().parent_path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(audio::read_stopped_wav(kept[0]).value(), wav);
  app.drain();
  EXPECT_EQ(told(), 1);
}

// A loss that reaches the main thread after its recording was stopped (the
// user's press came first) tells nothing, also while the next one runs.
TEST_F(AudioCommandsTest, ALossToldAfterItsRecordingEndedTellsNothing) {
  ASSERT_TRUE(commands::start_recording(ctx(), false));
  input->lose_device("gone");
  ASSERT_TRUE(commands::stop_recording(ctx()));
  ASSERT_TRUE(commands::start_recording(ctx(), false));
  app.drain();
  for (const auto& e : app.events()) EXPECT_NE(e.event, "microphone-lost");
  EXPECT_EQ(commands::is_recording(ctx()).value(), "true");
}

class EndedPageTest : public AudioCommandsTest {
 protected:
  void page(platform::RunEvent::Kind kind, const char* window = "main") {
    platform::RunEvent event(kind, window, true);
    windows::on_run_event(ctx(), event);
  }
  // A recording of `samples` samples, stopped by the page.
  std::vector<uint8_t> record(size_t samples, float value) {
    EXPECT_TRUE(commands::start_recording(ctx(), false));
    EXPECT_TRUE(input->deliver(std::vector<float>(samples, value)));
    return decoded(commands::stop_recording(ctx()));
  }
  std::vector<std::vector<uint8_t>> queued() {
    const auto items = pending::list(fx.records()).value();
    std::vector<std::vector<uint8_t>> out;
    for (const auto& item : items) out.push_back(pending::load_wav(fx.records(), item.id).value());
    return out;
  }
  std::vector<uint8_t> wav_of(size_t samples, float value) {
    return audio::write_wav(std::vector<float>(samples, value), 48000).value();
  }
};

// The page ended while recording and with a stopped recording it had not
// staged: both are on disk at once, in the queue once the page has loaded
// again, and a recording stopped after the end (the new page's) is left to
// its own delivery.
TEST_F(EndedPageTest, ItsRecordingsAreKeptAtTheEndAndStagedOnceAtTheReload) {
  const auto unstaged = record(3000, 0.25f);
  ASSERT_TRUE(commands::start_recording(ctx(), false));
  ASSERT_TRUE(input->deliver(std::vector<float>(4000, -0.5f)));
  ::testing::internal::CaptureStderr();
  page(platform::RunEvent::Kind::kPageEnded);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[audio] recording stopped: the main page ended\n");
  EXPECT_EQ(commands::is_recording(ctx()).value(), "false");
  EXPECT_FALSE(fs::exists(live()));
  EXPECT_EQ(audio::stopped_files(live().parent_path()).size(), 2u);
  EXPECT_TRUE(queued().empty());  // not before the page is back

  const auto fresh = record(2500, 0.75f);  // the new page's, in its delivery
  ::testing::internal::CaptureStderr();
  page(platform::RunEvent::Kind::kPageReloaded);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[recovery] staging stopped recording (6044 B WAV)\n"
            "[recovery] staging stopped recording (8044 B WAV)\n");
  EXPECT_EQ(queued(), (std::vector<std::vector<uint8_t>>{unstaged, wav_of(4000, -0.5f)}));
  const auto left = audio::stopped_files(live().parent_path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(audio::read_stopped_wav(left[0]).value(), fresh);

  // A later load stages nothing again.
  ::testing::internal::CaptureStderr();
  page(platform::RunEvent::Kind::kPageReloaded);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(queued().size(), 2u);
}

// An end while idle stops nothing; a live file that no recording writes is
// an orphan and staged at the reload, one that a recording writes is not.
TEST_F(EndedPageTest, AnOrphanedLiveFileIsStagedAndARunningOneIsNot) {
  ASSERT_TRUE(audio::create_private_dirs(live().parent_path()));
  {
    std::ofstream out(live(), std::ios::binary);
    const char header[12] = {'L', 'I', 'V', 'E', char(0x80), char(0xBB), 0, 0, 0, 0, 0, 0};
    out.write(header, sizeof header);
    out.write(std::string(2 * 9000, '\x10').data(), 2 * 9000);
  }
  ::testing::internal::CaptureStderr();
  page(platform::RunEvent::Kind::kPageEnded);
  page(platform::RunEvent::Kind::kPageReloaded);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[recovery] staging orphaned live recording (18044 B WAV)\n");
  EXPECT_FALSE(fs::exists(live()));
  EXPECT_EQ(queued().size(), 1u);

  ASSERT_TRUE(commands::start_recording(ctx(), false));
  ASSERT_TRUE(input->deliver(std::vector<float>(9000, 0.25f)));
  page(platform::RunEvent::Kind::kPageReloaded);  // a load without an end before it
  EXPECT_TRUE(fs::exists(live()));
  EXPECT_EQ(commands::is_recording(ctx()).value(), "true");
  EXPECT_EQ(queued().size(), 1u);
}

// Only the main page's process counts: the overlay's and the chip's pages
// have no recordings.
TEST_F(EndedPageTest, AnotherWindowsPageEndingLeavesTheRecordingRunning) {
  const auto unstaged = record(3000, 0.25f);
  ASSERT_TRUE(commands::start_recording(ctx(), false));
  page(platform::RunEvent::Kind::kPageEnded, "overlay");
  page(platform::RunEvent::Kind::kPageReloaded, "overlay");
  EXPECT_EQ(commands::is_recording(ctx()).value(), "true");
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(audio::stopped_files(live().parent_path()).size(), 1u);
}

TEST_F(AudioCommandsTest, RampIsClampedAndLoggedAsReceived) {
  const struct {
    uint64_t first, fast_step, fast_until, tick;
    uint64_t stored[4];
    const char* line;
  } cases[] = {
      {0, 0, 0, 0, {1, 1, 1, 1}, "[preview] ramp: first=0s fast_step=0s fast_until=0s tick=0s\n"},
      {20,
       20,
       100,
       100,
       {10, 10, 60, 30},
       "[preview] ramp: first=20s fast_step=20s fast_until=100s tick=100s\n"},
      {2,
       4,
       10,
       30,
       {2, 4, 10, 30},
       "[preview] ramp: first=2s fast_step=4s fast_until=10s tick=30s\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(commands::set_preview_ramp(ctx(), c.first, c.fast_step, c.fast_until, c.tick).value(),
              "null");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(**state->first_tick_sec.lock(), c.stored[0]);
    EXPECT_EQ(**state->fast_step_sec.lock(), c.stored[1]);
    EXPECT_EQ(**state->fast_until_sec.lock(), c.stored[2]);
    EXPECT_EQ(**state->tick_sec.lock(), c.stored[3]);
  }
  for (const auto& [sent, stored] : {std::pair{45, 30}, std::pair{0, 1}, std::pair{7, 7}}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(commands::set_preview_tick_sec(ctx(), sent).value(), "null");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[preview] tick_sec set to " + std::to_string(stored) + " s\n");
    EXPECT_EQ(**state->tick_sec.lock(), static_cast<uint64_t>(stored));
  }
}

TEST_F(AudioCommandsTest, StreamingRecordingsPullEveryHundredMillisecondsAndStopWithTheRecording) {
  ASSERT_TRUE(commands::start_recording(ctx(), true));
  ASSERT_TRUE(wait_for_events(app, "stream-pull-tick", 3));
  ASSERT_TRUE(commands::stop_recording(ctx()));
  const int after_stop = count_events(app, "stream-pull-tick");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_events(app, "stream-pull-tick"), after_stop);
  EXPECT_EQ(count_events(app, "snapshot-tick"), 0);
}

TEST_F(AudioCommandsTest, AnOldTickerNeverEmitsBesideTheNextRecording) {
  ASSERT_TRUE(commands::set_preview_ramp(ctx(), 1, 1, 1, 1));
  ASSERT_TRUE(commands::start_recording(ctx(), false));
  ASSERT_TRUE(wait_for_events(app, "snapshot-tick", 1));
  // A stop and a new start before the old ticker's next check, with a ramp
  // whose first tick is far away: every tick then comes from the old one.
  ASSERT_TRUE(commands::set_preview_ramp(ctx(), 10, 10, 60, 30));
  ASSERT_TRUE(commands::stop_recording(ctx()));
  ASSERT_TRUE(commands::start_recording(ctx(), false));
  const int before = count_events(app, "snapshot-tick");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count_events(app, "snapshot-tick"), before);
  EXPECT_EQ(count_events(app, "stream-pull-tick"), 0);
}

TEST_F(AudioCommandsTest, AFailedStartStartsNoTicker) {
  ASSERT_TRUE(commands::set_preview_ramp(ctx(), 1, 1, 1, 1));
  input->set_device_present(false);
  EXPECT_EQ(commands::start_recording(ctx(), true).error(), "no input device");
  EXPECT_EQ(commands::start_recording(ctx(), false).error(), "no input device");
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace tavrin
