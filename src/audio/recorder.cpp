#include "audio/recorder.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/log.h"
#include "audio/pcm.h"
#include "audio/stopped.h"
#include "audio/wav.h"
#include "bridge/names.h"

namespace tavrin::audio {
namespace {

using platform::SampleFormat;

constexpr size_t kChunkBytes = SampleStore::kChunkSamples * sizeof(float);
constexpr size_t kPage = 4096;

// Start handshake: the device's rate, or why the stream could not start.
using Handshake = Result<uint32_t>;

inline float to_float(float x) { return x; }
inline float to_float(int16_t x) { return from_i16(x); }
inline float to_float(uint16_t x) { return from_u16(x); }

template <typename T>
void append_frames(std::span<const T> data, uint16_t channels, SampleStore& out) {
  const size_t frames = (data.size() + channels - 1) / channels;
  const float divisor = static_cast<float>(channels);
  size_t frame = 0;
  while (frame < frames) {
    std::span<float> dst = out.extend(frames - frame);
    if (channels == 1) {
      for (size_t k = 0; k < dst.size(); ++k) dst[k] = to_float(data[frame + k]);
    } else {
      for (size_t k = 0; k < dst.size(); ++k) {
        // A short last frame is still divided by the channel count.
        const size_t begin = (frame + k) * channels;
        const size_t end = std::min(begin + channels, data.size());
        float sum = 0.0f;
        for (size_t i = begin; i < end; ++i) sum += to_float(data[i]);
        dst[k] = sum / divisor;
      }
    }
    frame += dst.size();
  }
}

// One recording's stream thread: opens the default device, answers the
// handshake, keeps the stream until the stop signal (or its sender's end),
// closes it and reports the close. A stream error (the stream has ended) is
// logged and told to `on_lost` once.
void stream_thread(std::shared_ptr<platform::AudioInput> input, Sender<Handshake> handshake,
                   Receiver<Unit> stop, Sender<Unit> closed, std::shared_ptr<SampleBuffer> samples,
                   Watch<Unit> recording, StreamLost on_lost) {
  auto device = input->default_input_device();
  if (!device) return handshake.send(Err(std::string(bridge::refusal_mark("no_microphone"))));
  auto config = device->default_config();
  if (!config) return handshake.send(Err(config.error()));
  switch (config->format) {
    case SampleFormat::kF32:
    case SampleFormat::kI16:
    case SampleFormat::kU16:
      break;
    default:
      return handshake.send(
          Err("unsupported sample format: " + std::string(platform::short_name(config->format))));
  }
  if (config->channels == 0) return handshake.send(Err("the input device reports no channels"));

  auto told = std::make_shared<std::atomic_flag>();
  auto on_error = [recording, on_lost = std::move(on_lost), told](std::string_view error) {
    log_line("audio input stream error: " + std::string(error));
    if (on_lost && !told->test_and_set()) on_lost(recording, std::string(error));
  };
  auto stream = device->build_stream(
      *config, make_data_callback(std::move(samples), config->channels), std::move(on_error));
  if (!stream) return handshake.send(Err(stream.error()));
  if (auto ok = (*stream)->play(); !ok) {
    handshake.send(Err(ok.error()));
    return;  // the stream closes on the way out
  }
  handshake.send(config->sample_rate);
  // Ends at once when the start gave up waiting: its sender is gone then.
  (void)stop.recv();
  stream->reset();
  closed.send(Unit{});
}

}  // namespace

platform::DataCallback make_data_callback(std::shared_ptr<SampleBuffer> samples,
                                          uint16_t channels) {
  // The next chunk, allocated ahead and its pages touched a little ahead of
  // use, both outside the lock: appending under the lock neither allocates
  // sample memory nor waits for the kernel to map it (unless one buffer spans
  // more than a chunk).
  struct Spare {
    std::unique_ptr<float[]> chunk = SampleStore::new_chunk();
    size_t touched = 0;  // bytes of `chunk` already mapped
  };
  auto spare = std::make_shared<Spare>();
  return [samples = std::move(samples), channels, spare](const platform::InputData& data) {
    const size_t count = std::visit([](auto span) { return span.size(); }, data);
    const size_t frames = (count + channels - 1) / channels;
    {
      auto buffer = samples->lock();
      if (!buffer) return;  // poisoned: the next main-thread use ends the process
      if ((*buffer)->room() < frames && spare->chunk) {
        (*buffer)->add_chunk(std::move(spare->chunk));
        spare->touched = 0;
      }
      std::visit([&](auto span) { append_frames(span, channels, **buffer); }, data);
    }
    if (!spare->chunk) spare->chunk = SampleStore::new_chunk();
    const size_t want = std::min(kChunkBytes, spare->touched + frames * sizeof(float) + kPage);
    volatile float* pages = spare->chunk.get();
    for (; spare->touched < want; spare->touched += kPage)
      pages[spare->touched / sizeof(float)] = 0.0f;
  };
}

Status Recorder::start(std::shared_ptr<platform::AudioInput> input,
                       std::optional<std::filesystem::path> live_path, StreamLost on_lost) {
  if (stop_tx) return Err("already recording");
  // A fresh buffer: the previous recording is discarded even if the start
  // fails, and a late stream of an earlier recording keeps its own buffer.
  samples = make_sample_buffer();
  pull_cursor = 0;
  audio_dropped = false;

  auto [handshake_tx, handshake_rx] = channel<Handshake>();
  auto [stop_sender, stop_receiver] = channel<Unit>();
  auto [closed_tx, closed_rx] = channel<Unit>();
  try {
    std::thread(stream_thread, std::move(input), std::move(handshake_tx), std::move(stop_receiver),
                std::move(closed_tx), samples, stop_sender.watch(), std::move(on_lost))
        .detach();
  } catch (const std::system_error& e) {
    return Err(std::string("failed to start the audio thread: ") + e.what());
  }

  auto answer = handshake_rx.recv_for(timeouts.start);
  if (!answer) return Err(text_of(answer.error()));  // the stop sender goes with this scope
  if (!*answer) return Err(answer->error());
  sample_rate = **answer;
  stop_tx = std::move(stop_sender);
  done_rx = std::move(closed_rx);

  if (live_path) {
    // A live file still there belongs to an earlier recording whose stop
    // could not keep it: it is moved aside, never replaced. Whatever cannot
    // be moved stays, and the set-up below refuses to open it.
    (void)move_aside(*live_path);
    auto handle = start_live_flush(*live_path, sample_rate, samples, timeouts.flush_period, faults);
    if (handle)
      live = std::move(*handle);
    else
      log_line("[audio] live flush setup failed: " + handle.error());
  }
  return {};
}

Result<StoppedAudio> Recorder::stop_audio() {
  if (!stop_tx) return Err("not recording");
  Sender<Unit> stop_signal = std::move(*stop_tx);
  stop_tx.reset();
  std::optional<Receiver<Unit>> closed = std::move(done_rx);
  done_rx.reset();

  // The live file gets everything captured so far at once; what the stream
  // still delivers while it closes is added when the file is kept.
  std::optional<LiveFlushHandle> handle = std::move(live);
  live.reset();
  if (handle) handle->stop_tx.send(Unit{});
  stop_signal.send(Unit{});
  if (closed) (void)closed->recv_for(timeouts.stream_close);
  std::optional<FlushReport> report;
  if (handle) {
    if (auto done = handle->done_rx.recv_for(timeouts.final_flush)) report = *done;
  }
  auto size = [&]() -> Result<uint64_t> {
    auto buffer = samples->lock();
    if (!buffer) return Err(buffer.error());
    return (*buffer)->size();
  }();
  owner.clear();
  if (handle) {
    const bool keep =
        size && !audio_dropped && kWavHeaderBytes + 2 * *size >= kMinDeliveredWavBytes;
    Status kept = Status{};
    if (keep) {
      auto pcm16 = [this](uint64_t from, uint64_t to) -> Result<std::vector<uint8_t>> {
        auto buffer = samples->lock();
        if (!buffer) return Err(buffer.error());
        return encode_pcm16(**buffer, from, to);
      };
      kept = keep_stopped(handle->path, report ? &*report : nullptr,
                          StoppedSamples{*size, sample_rate, pcm16}, faults);
    }
    if (!kept) log_line("[audio] " + kept.error());
    if (!keep) {
      std::error_code ec;
      std::filesystem::remove(handle->path, ec);
    }
  }
  if (!size) return Err(size.error());
  return StoppedAudio{samples, *size, sample_rate};
}

Result<std::vector<uint8_t>> Recorder::stop() {
  auto stopped = stop_audio();
  if (!stopped) return Err(stopped.error());
  return stopped->wav();
}

Result<std::vector<uint8_t>> StoppedAudio::wav() const {
  auto locked = buffer->lock();
  if (!locked) return Err(locked.error());
  return write_wav(**locked, 0, samples, sample_rate);
}

void Recorder::drop_audio() {
  if (!stop_tx) return;
  audio_dropped = true;
  if (live) {
    // The flush thread writes on into its own, unlinked file.
    std::error_code ec;
    std::filesystem::remove(live->path, ec);
  }
}

bool Recorder::release_staged(std::span<const uint8_t> wav) {
  if (stop_tx || wav.size() < kWavHeaderBytes || wav_sample_rate(wav) != sample_rate) return false;
  {
    auto buffer = samples->lock();
    if (!buffer) return false;
    const SampleStore& store = **buffer;
    const auto pcm = wav.subspan(kWavHeaderBytes);
    if (store.empty() || pcm.size() != 2 * store.size()) return false;
    // Compared a chunk at a time, as the WAV encodes them.
    uint64_t at = 0;
    bool same = true;
    std::vector<uint8_t> run_pcm;
    store.for_each_run(0, store.size(), [&](std::span<const float> run) {
      if (!same) return;
      run_pcm.resize(2 * run.size());
      encode_pcm16(run, run_pcm.data());
      same = std::ranges::equal(run_pcm, pcm.subspan(2 * at, run_pcm.size()));
      at += run.size();
    });
    if (!same) return false;
  }
  // A stream still closing or a stop's WAV still being made keeps its own
  // reference; the memory goes with the last one.
  samples = make_sample_buffer();
  pull_cursor = 0;
  return true;
}

std::optional<Watch<Unit>> Recorder::end_watch() const {
  if (!stop_tx) return std::nullopt;
  return stop_tx->watch();
}

}  // namespace tavrin::audio
