// Figures of the audio module: the data callback while a long recording's
// buffer grows, the recent snapshot against the recording's length, the WAV
// encoder against a plain copy, and memory per recorded minute and during
// the stop of a long recording, and one pass of the live file's flush.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "audio/live_file.h"
#include "audio/recorder.h"
#include "audio/wav.h"
#include "platform/fake/fake_audio_input.h"

namespace tavrin::audio {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRate = 48000;
constexpr size_t kBufferFrames = 480;  // 10 ms per callback

std::vector<float> tone(size_t n) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<float>((i * 37) % 2000) / 1000.0f - 1.0f;
  return s;
}

size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Fills a fresh buffer through the data callback with `minutes` of mono
// 48 kHz audio; answers the worst and mean time of one callback.
struct Fill {
  std::shared_ptr<SampleBuffer> buffer;
  double worst_us = 0;
  double mean_us = 0;
  double p999_us = 0;
};
Fill fill(double minutes) {
  Fill f{make_sample_buffer()};
  auto callback = make_data_callback(f.buffer, 1);
  const auto data = tone(kBufferFrames);
  const size_t calls = static_cast<size_t>(minutes * 60 * kRate / kBufferFrames);
  std::vector<double> times;
  times.reserve(calls);
  for (size_t i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    callback(platform::InputData(std::span<const float>(data)));
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  double sum = 0;
  for (double t : times) sum += t;
  f.mean_us = sum / static_cast<double>(times.size());
  std::sort(times.begin(), times.end());
  f.worst_us = times.back();
  f.p999_us = times[times.size() * 999 / 1000];
  return f;
}

// The data callback while a 30-minute recording grows (180,000 callbacks of
// 480 frames).
void BM_CallbackWhileThirtyMinutesGrow(benchmark::State& state) {
  Fill f;
  for (auto _ : state) f = fill(30);
  state.counters["worst_us"] = f.worst_us;
  state.counters["p99.9_us"] = f.p999_us;
  state.counters["mean_us"] = f.mean_us;
  state.counters["buffer_MB"] = (*f.buffer->lock())->capacity_bytes() / 1e6;
}
BENCHMARK(BM_CallbackWhileThirtyMinutesGrow)->Iterations(1)->Unit(benchmark::kMillisecond);

// snapshot_recent(8 s) on recordings of 1 to 60 minutes.
void BM_SnapshotRecent8s(benchmark::State& state) {
  Recorder r;
  r.sample_rate = kRate;
  r.samples = fill(static_cast<double>(state.range(0))).buffer;
  for (auto _ : state) {
    auto wav = r.snapshot_recent_wav(8);
    benchmark::DoNotOptimize(wav);
  }
  state.SetLabel(std::to_string(state.range(0)) + " min recorded");
}
BENCHMARK(BM_SnapshotRecent8s)->Arg(1)->Arg(10)->Arg(60)->Unit(benchmark::kMicrosecond);

// The WAV encoder against a plain copy of the same output bytes.
constexpr size_t kEncodeSamples = 10 * 60 * kRate / 10;  // one minute
void BM_WriteWav(benchmark::State& state) {
  const auto samples = tone(kEncodeSamples);
  for (auto _ : state) {
    auto wav = write_wav(samples, kRate);
    benchmark::DoNotOptimize(wav);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEncodeSamples));
}
BENCHMARK(BM_WriteWav)->Unit(benchmark::kMillisecond);

void BM_MemcpySameBytes(benchmark::State& state) {
  const std::vector<uint8_t> src(kWavHeaderBytes + 2 * kEncodeSamples, 1);
  for (auto _ : state) {
    std::vector<uint8_t> dst(src.size());
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEncodeSamples));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

// Memory: buffer bytes and resident growth per recorded minute at 48 kHz.
void BM_MemoryPerMinute(benchmark::State& state) {
  double buffer_mb = 0, rss_mb = 0;
  for (auto _ : state) {
    const size_t before = rss_bytes();
    auto f = fill(10);
    buffer_mb = (*f.buffer->lock())->capacity_bytes() / 1e6 / 10;
    rss_mb = static_cast<double>(rss_bytes() - before) / 1e6 / 10;
  }
  state.counters["buffer_MB_per_min"] = buffer_mb;
  state.counters["rss_MB_per_min"] = rss_mb;
}
BENCHMARK(BM_MemoryPerMinute)->Iterations(1)->Unit(benchmark::kMillisecond);

// Peak resident memory above the recording itself while a 10-minute
// recording is stopped (copy of the samples plus the WAV).
void BM_StopTenMinutes(benchmark::State& state) {
  double peak_mb = 0, recording_mb = 0, wav_mb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto input = std::make_shared<platform::fake::FakeAudioInput>();
    Recorder r;
    if (!r.start(input, std::nullopt)) state.SkipWithError("start failed");
    r.samples = fill(10).buffer;  // as if the stream had delivered it
    recording_mb = (*r.samples->lock())->capacity_bytes() / 1e6;
    const size_t base = rss_bytes();
    std::atomic<bool> done{false};
    std::atomic<size_t> peak{base};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), rss_bytes());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    state.ResumeTiming();
    auto wav = r.stop();
    state.PauseTiming();
    peak = std::max(peak.load(), rss_bytes());
    done = true;
    sampler.join();
    wav_mb = wav ? wav->size() / 1e6 : 0;
    peak_mb = static_cast<double>(peak - base) / 1e6;
    state.ResumeTiming();
  }
  state.counters["recording_MB"] = recording_mb;
  state.counters["peak_above_recording_MB"] = peak_mb;
  state.counters["wav_MB"] = wav_mb;
}
BENCHMARK(BM_StopTenMinutes)->Iterations(1)->Unit(benchmark::kMillisecond);

// One pass of the live file's flush thread over `seconds` of new 48 kHz
// samples (conversion and write at their positions): what the recording
// pays per period. Measured as the final flush, from the stop to its report.
void BM_LiveFlushPass(benchmark::State& state) {
  const auto seconds = static_cast<size_t>(state.range(0));
  char tmpl[] = "/tmp/tavrin-bench-live-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path path = std::filesystem::path(tmpl) / "recording.live";
  const auto data = tone(seconds * kRate);
  for (auto _ : state) {
    state.PauseTiming();
    auto samples = make_sample_buffer();
    (*samples->lock())->append(data);
    auto handle = start_live_flush(path, kRate, samples, std::chrono::hours(1));
    if (!handle) {
      state.SkipWithError(handle.error().c_str());
      break;
    }
    state.ResumeTiming();
    handle->stop_tx.send(Unit{});
    if (!handle->done_rx.recv_for(std::chrono::seconds(10))) state.SkipWithError("no final flush");
  }
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_LiveFlushPass)->Arg(1)->Arg(5)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrin::audio
