#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "audio/recorder.h"
#include "audio/stopped.h"
#include "audio/ticker.h"
#include "platform/fake/fake_audio_input.h"

namespace tavrin::audio {
namespace {

using platform::InputConfig;
using platform::SampleFormat;
using platform::fake::FakeAudioInput;
using namespace std::chrono_literals;

std::vector<int16_t> wav_samples(const std::vector<uint8_t>& wav) {
  std::vector<int16_t> out;
  for (size_t i = 44; i + 1 < wav.size(); i += 2)
    out.push_back(static_cast<int16_t>(wav[i] | wav[i + 1] << 8));
  return out;
}
uint32_t wav_rate(const std::vector<uint8_t>& wav) {
  return wav[24] | wav[25] << 8 | wav[26] << 16 | static_cast<uint32_t>(wav[27]) << 24;
}
std::vector<float> stored(const Recorder& r) { return (*r.samples->lock())->copy(0, UINT64_MAX); }

class RecorderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (recorder.is_recording()) (void)recorder.stop();
    // Every stream of the test is closed before the fake goes.
    EXPECT_TRUE(input->wait_all_closed(5s));
  }
  Status start() { return recorder.start(input, std::nullopt); }

  std::shared_ptr<FakeAudioInput> input = std::make_shared<FakeAudioInput>();
  Recorder recorder;
};

TEST_F(RecorderTest, StopRightAfterStartGivesAnEmptyWavAtTheDeviceRate) {
  input->set_config({1, 44100, SampleFormat::kF32});
  ASSERT_TRUE(start());
  EXPECT_TRUE(recorder.is_recording());
  EXPECT_EQ(recorder.sample_rate, 44100u);
  auto wav = recorder.stop();
  ASSERT_TRUE(wav) << wav.error();
  EXPECT_EQ(wav->size(), 44u);
  EXPECT_EQ(wav_rate(*wav), 44100u);
  EXPECT_FALSE(recorder.is_recording());
  EXPECT_EQ(input->streams_open(), 0);
}

TEST_F(RecorderTest, SecondStartAndSecondStopAreRefused) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(input->deliver(std::vector<float>{0.25f}));
  EXPECT_EQ(start().error(), "already recording");
  EXPECT_EQ(input->streams_built(), 1);
  ASSERT_TRUE(input->deliver(std::vector<float>{0.5f}));
  EXPECT_EQ(stored(recorder), (std::vector<float>{0.25f, 0.5f}));  // untouched
  ASSERT_TRUE(recorder.stop());
  EXPECT_EQ(recorder.stop().error(), "not recording");
}

TEST_F(RecorderTest, FramesAreMixedDownPerFormat) {
  const struct {
    InputConfig config;
    platform::fake::FakeBuffer buffer;
    std::vector<float> expected;
  } cases[] = {
      {{2, 48000, SampleFormat::kF32}, std::vector<float>{0.5f, -0.5f, 0.25f, 0.75f}, {0.0f, 0.5f}},
      // A short last frame is still divided by the channel count.
      {{2, 48000, SampleFormat::kF32}, std::vector<float>{0.5f, 0.5f, 0.5f}, {0.5f, 0.25f}},
      {{1, 48000, SampleFormat::kI16},
       std::vector<int16_t>{-32768, 32767, 0},
       {-32768.0f / 32767.0f, 1.0f, 0.0f}},
      {{1, 48000, SampleFormat::kU16},
       std::vector<uint16_t>{0, 32768, 65535},
       {-1.0f, 0.0f, 32767.0f / 32768.0f}},
      {{3, 48000, SampleFormat::kI16},
       std::vector<int16_t>{32767, 32767, -32767},
       {(1.0f + 1.0f - 1.0f) / 3.0f}},
      {{1, 48000, SampleFormat::kF32}, std::vector<float>{}, {}},
  };
  for (const auto& c : cases) {
    input->set_config(c.config);
    ASSERT_TRUE(start());
    ASSERT_TRUE(input->deliver(c.buffer));
    EXPECT_EQ(stored(recorder), c.expected) << c.config.channels;
    ASSERT_TRUE(recorder.stop());
  }
}

TEST_F(RecorderTest, StopReturnsTheWholeRecordingAndKeepsIt) {
  input->set_config({1, 16000, SampleFormat::kI16});
  ASSERT_TRUE(start());
  ASSERT_TRUE(input->deliver(std::vector<int16_t>{-32768, 100}));
  ASSERT_TRUE(input->deliver(std::vector<int16_t>{32767}));
  auto wav = recorder.stop();
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav_rate(*wav), 16000u);
  EXPECT_EQ(wav_samples(*wav), (std::vector<int16_t>{-32767, 100, 32767}));
  // Snapshots after the stop still see it.
  auto again = recorder.snapshot_wav();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *wav);
}

// A kill loses at most the last second: the samples reach the live file
// while the recording runs, the first ones within its first second, without
// waiting for a stop.
TEST_F(RecorderTest, TheLiveFileHoldsTheSamplesWithinASecondWhileRecording) {
  char tmpl[] = "/tmp/tavrin-recorder-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const auto live = dir / "recording.live";
  input->set_config({1, 16000, SampleFormat::kF32});
  ASSERT_TRUE(recorder.start(input, live));
  const auto started = std::chrono::steady_clock::now();
  for (int second = 1; second <= 2; ++second) {
    ASSERT_TRUE(input->deliver(std::vector<float>(16000, 0.5f)));
    const uintmax_t expected = 12 + 2 * 16000 * static_cast<uintmax_t>(second);
    std::error_code ec;
    while (std::filesystem::file_size(live, ec) != expected &&
           std::chrono::steady_clock::now() - started < 10s)
      std::this_thread::sleep_for(5ms);
    // Within the period (one second) and the thread's wake-up on a loaded machine.
    EXPECT_EQ(std::filesystem::file_size(live, ec), expected) << "second " << second;
    EXPECT_LT(std::chrono::steady_clock::now() - started, second * 1000ms + 900ms)
        << "second " << second;
    std::this_thread::sleep_until(started + second * 1000ms);
  }
  EXPECT_TRUE(recorder.is_recording());
  ASSERT_TRUE(recorder.stop());
  std::filesystem::remove_all(dir);
}

TEST_F(RecorderTest, FailedStartsNameTheirCauseAndEmptyTheBuffer) {
  input->set_config({1, 32000, SampleFormat::kF32});
  ASSERT_TRUE(start());
  ASSERT_TRUE(input->deliver(std::vector<float>{0.5f, 0.5f}));
  ASSERT_TRUE(recorder.stop());

  const struct {
    std::function<void(FakeAudioInput&)> script;
    std::string error;
  } cases[] = {
      {[](FakeAudioInput& f) { f.set_device_present(false); }, "no input device"},
      {[](FakeAudioInput& f) { f.set_config_error("config went wrong"); }, "config went wrong"},
      {[](FakeAudioInput& f) {
         f.set_config({1, 48000, SampleFormat::kI8});
       },
       "unsupported sample format: I8"},
      {[](FakeAudioInput& f) {
         f.set_config({1, 48000, SampleFormat::kI32});
       },
       "unsupported sample format: I32"},
      {[](FakeAudioInput& f) {
         f.set_config({1, 48000, SampleFormat::kI64});
       },
       "unsupported sample format: I64"},
      {[](FakeAudioInput& f) {
         f.set_config({1, 48000, SampleFormat::kU8});
       },
       "unsupported sample format: U8"},
      {[](FakeAudioInput& f) {
         f.set_config({1, 48000, SampleFormat::kU32});
       },
       "unsupported sample format: U32"},
      {[](FakeAudioInput& f) {
         f.set_config({1, 48000, SampleFormat::kU64});
       },
       "unsupported sample format: U64"},
      {[](FakeAudioInput& f) {
         f.set_config({1, 48000, SampleFormat::kF64});
       },
       "unsupported sample format: F64"},
      {[](FakeAudioInput& f) { f.set_build_error("build went wrong"); }, "build went wrong"},
      {[](FakeAudioInput& f) { f.set_play_error("play went wrong"); }, "play went wrong"},
  };
  for (const auto& c : cases) {
    input = std::make_shared<FakeAudioInput>();
    c.script(*input);
    EXPECT_EQ(start().error(), c.error);
    EXPECT_FALSE(recorder.is_recording());
    // The buffer is empty and the rate is the previous recording's.
    auto wav = recorder.snapshot_wav();
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->size(), 44u) << c.error;
    EXPECT_EQ(wav_rate(*wav), 32000u);
    EXPECT_TRUE(input->wait_all_closed(2s)) << c.error;  // a built stream is released
  }
}

TEST_F(RecorderTest, DeviceAnsweringAfterTheTimeOutIsReleasedAtOnce) {
  recorder.timeouts.start = 50ms;
  input->set_start_delay(300ms);
  EXPECT_EQ(start().error(), kTimedOut);
  EXPECT_FALSE(recorder.is_recording());
  // The late stream finds nobody waiting and closes itself.
  EXPECT_TRUE(input->wait_all_closed(5s));
  EXPECT_EQ(input->streams_built(), 1);

  input->set_start_delay(0ms);
  ASSERT_TRUE(start());
  ASSERT_TRUE(input->deliver(std::vector<float>{0.5f}));
  EXPECT_EQ(stored(recorder), std::vector<float>{0.5f});
}

TEST_F(RecorderTest, AStreamStillClosingNeverAddsToTheNextRecording) {
  recorder.timeouts.stream_close = 20ms;
  input->set_close_delay(500ms);
  ASSERT_TRUE(start());
  ASSERT_TRUE(input->deliver(std::vector<float>{0.1f}));
  auto first = recorder.stop();  // gives up waiting for the slow close
  ASSERT_TRUE(first);
  EXPECT_EQ(input->streams_open(), 1);

  input->set_close_delay(0ms);
  ASSERT_TRUE(start());
  // Both streams deliver: the old one is still playing while it closes.
  ASSERT_EQ(input->deliver_to_all(std::vector<float>{0.75f}), 2);
  EXPECT_EQ(stored(recorder), std::vector<float>{0.75f});
  EXPECT_EQ(wav_samples(*first).size(), 1u);
}

// The WAV of a stop made afterwards, on another thread, is the one the stop
// answers: what a stream still closing adds after the stop, or the next
// recording, is not in it.
TEST_F(RecorderTest, AStopsWavMadeLaterHoldsExactlyTheStoppedSamples) {
  recorder.timeouts.stream_close = 20ms;
  input->set_close_delay(500ms);
  input->set_config({1, 16000, SampleFormat::kI16});
  ASSERT_TRUE(start());
  ASSERT_TRUE(input->deliver(std::vector<int16_t>{-32768, 100, 32767}));
  auto stopped = recorder.stop_audio();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(recorder.is_recording());
  ASSERT_EQ(input->deliver_to_all(std::vector<int16_t>{5}), 1);  // the stream still closing
  input->set_close_delay(0ms);
  ASSERT_TRUE(start());
  ASSERT_EQ(input->deliver_to_all(std::vector<int16_t>{7}), 2);

  auto wav = std::async(std::launch::async, [&] { return stopped->wav(); }).get();
  ASSERT_TRUE(wav) << wav.error();
  EXPECT_EQ(wav_rate(*wav), 16000u);
  EXPECT_EQ(wav_samples(*wav), (std::vector<int16_t>{-32767, 100, 32767}));
}

TEST_F(RecorderTest, DeviceLossKeepsTheRecordingAndWhatWasCaptured) {
  std::vector<std::pair<std::string, bool>> told;  // the text, and whether the recording was over
  std::optional<Watch<Unit>> lost;
  ASSERT_TRUE(recorder.start(input, std::nullopt, [&](Watch<Unit> recording, std::string error) {
    told.emplace_back(std::move(error), recording.over());
    lost = recording;
  }));
  ASSERT_TRUE(input->deliver(std::vector<float>{0.5f, -0.5f}));
  ::testing::internal::CaptureStderr();
  input->lose_device("the device is no longer available");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "audio input stream error: the device is no longer available\n");
  EXPECT_EQ(
      told,
      (std::vector<std::pair<std::string, bool>>{{"the device is no longer available", false}}));
  EXPECT_TRUE(recorder.is_recording());
  EXPECT_FALSE(input->deliver(std::vector<float>{0.9f}));  // paused: nothing more arrives
  auto wav = recorder.stop();
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav_samples(*wav), (std::vector<int16_t>{16383, -16383}));
  ASSERT_TRUE(lost);
  EXPECT_TRUE(lost->over());  // the teller's recording has ended
  EXPECT_EQ(told.size(), 1u);
}

// The disk fills during a recording: the live file keeps what it took, the
// recording goes on in memory and stops whole, and no later recording's
// live file replaces what the disk kept of it.
TEST_F(RecorderTest, AFullDiskKeepsTheLiveFilesPieceAndNoLaterRecordingReplacesIt) {
  char tmpl[] = "/tmp/tavrin-recorder-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const auto live = dir / "recording.live";
  std::atomic<bool> full{false};
  // A full disk still makes files; it refuses what goes into them.
  files::Faults faults{[&full](files::Step s, const std::filesystem::path&) {
    return full && s != files::Step::kOpen
               ? std::optional(files::Error{ENOSPC, "No space left on device"})
               : std::nullopt;
  }};
  recorder.faults = &faults;
  recorder.timeouts.flush_period = 20ms;
  input->set_config({1, 16000, SampleFormat::kI16});
  ASSERT_TRUE(recorder.start(input, live));
  ASSERT_TRUE(input->deliver(std::vector<int16_t>(4000, 1000)));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::error_code ec;
  while (std::filesystem::file_size(live, ec) != 12 + 2 * 4000 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  full = true;
  ASSERT_TRUE(input->deliver(std::vector<int16_t>(4000, -1000)));
  ::testing::internal::CaptureStderr();
  auto wav = recorder.stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[audio] keep stopped recording: No space left on device\n");
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav_samples(*wav).size(), 8000u);  // whole, from memory
  auto pieces = stopped_files(dir);
  ASSERT_EQ(pieces.size(), 1u);
  const auto piece = read_stopped_wav(pieces[0]);
  ASSERT_TRUE(piece);
  EXPECT_EQ(wav_samples(*piece), std::vector<int16_t>(4000, 1000));

  // The next recording finds no room for its own live file.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(recorder.start(input, live));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[audio] live flush setup failed: live flush header: No space left on device\n");
  EXPECT_FALSE(std::filesystem::exists(live));
  ASSERT_TRUE(input->deliver(std::vector<int16_t>(100, 7)));
  ASSERT_TRUE(recorder.stop());
  ASSERT_EQ(stopped_files(dir), pieces);
  EXPECT_EQ(wav_samples(read_stopped_wav(pieces[0]).value()), std::vector<int16_t>(4000, 1000));

  // A live file left at the path is moved aside, not truncated.
  full = false;
  const std::vector<int16_t> earlier(3000, 5);
  {
    std::ofstream out(live, std::ios::binary);
    out.write("LIVE\x80\x3e\0\0\0\0\0\0", 12);
    out.write(reinterpret_cast<const char*>(earlier.data()), 2 * 3000);
  }
  ASSERT_TRUE(recorder.start(input, live));
  EXPECT_TRUE(std::filesystem::exists(live));
  ASSERT_TRUE(input->deliver(std::vector<int16_t>(4000, 9)));
  ASSERT_TRUE(recorder.stop());
  pieces = stopped_files(dir);
  ASSERT_EQ(pieces.size(), 3u);  // the two pieces and the last recording
  EXPECT_EQ(wav_samples(read_stopped_wav(pieces[1]).value()), earlier);
  std::filesystem::remove_all(dir);
}

TEST_F(RecorderTest, EachRecordingsEndIsItsOwn) {
  ASSERT_TRUE(start());
  auto first = recorder.end_watch();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->over());
  ASSERT_TRUE(recorder.stop());
  EXPECT_FALSE(recorder.end_watch());
  ASSERT_TRUE(start());
  auto second = recorder.end_watch();
  ASSERT_TRUE(second);
  // A ticker of the first recording sees it over though a recording runs.
  EXPECT_TRUE(first->over());
  EXPECT_FALSE(second->over());

  // Its ticker ends at its check without emitting beside the second one.
  std::atomic<int> ticks{0};
  Ramp ramp{1, 1, 1, 1};
  auto done = std::async(std::launch::async, [&] {
    run_snapshot_ticker(
        ramp, std::chrono::steady_clock::now(),
        [&](std::chrono::steady_clock::time_point d) { return first->wait_until(d); },
        [&] { ++ticks; });
  });
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ticks.load(), 0);
}

TEST(SampleBuffer, GrowsAcrossChunksWithEverySampleInOrder) {
  // Stereo buffers of 999 frames (and one odd sample) cross several chunk
  // boundaries; a ramp shows any lost, doubled or misplaced frame.
  auto buffer = make_sample_buffer();
  auto callback = make_data_callback(buffer, 2);
  const size_t total_frames = 3 * SampleStore::kChunkSamples + 17;
  std::vector<float> expected;
  size_t frame = 0;
  while (frame < total_frames) {
    const size_t n = std::min<size_t>(999, total_frames - frame);
    std::vector<float> data;
    for (size_t k = 0; k < n; ++k) {
      const float v = static_cast<float>(frame + k);
      data.insert(data.end(), {v, v});
      expected.push_back(v);
    }
    callback(platform::InputData(std::span<const float>(data)));
    frame += n;
  }
  callback(platform::InputData(std::span<const float>(std::vector<float>{8.0f})));
  expected.push_back(4.0f);  // a lone sample is half a frame

  auto store = buffer->lock();
  ASSERT_TRUE(store);
  ASSERT_EQ((*store)->size(), expected.size());
  EXPECT_EQ((*store)->copy(0, UINT64_MAX), expected);
  const uint64_t edge = SampleStore::kChunkSamples;
  EXPECT_EQ((*store)->copy(edge - 2, edge + 2),
            (std::vector<float>{float(edge - 2), float(edge - 1), float(edge), float(edge + 1)}));
  EXPECT_EQ((*store)->sum_of_squares(edge - 1, edge + 1),
            float(edge - 1) * float(edge - 1) + float(edge) * float(edge));
  EXPECT_EQ((*store)->capacity_bytes(), 4 * SampleStore::kChunkSamples * sizeof(float));
}

}  // namespace
}  // namespace tavrin::audio
