// Snapshots, the chunk cut at a pause and the raw 16-bit pull: readers of
// the recorder's buffer. The WAV snapshots encode under the buffer's lock,
// straight from its chunks: no copy of the samples, and a shorter hold than
// copying them would take. The chunk cut and the pull copy under the lock
// and encode after releasing it.
#include <algorithm>
#include <cmath>

#include "audio/pcm.h"
#include "audio/recorder.h"
#include "audio/wav.h"

namespace tavrin::audio {
namespace {

constexpr float kSilenceRms = 0.01f;

// A stretch is silent when its RMS, in 32-bit floats, is strictly below 0.01.
bool silent(const SampleStore& s, uint64_t begin, uint64_t count) {
  const float mean = s.sum_of_squares(begin, begin + count) / static_cast<float>(count);
  return std::sqrt(mean) < kSilenceRms;
}

uint64_t at_least_one(uint64_t v) { return v == 0 ? 1 : v; }

}  // namespace

Result<std::vector<uint8_t>> Recorder::snapshot_wav() const {
  auto buffer = samples->lock();
  if (!buffer) return Err(buffer.error());
  return write_wav(**buffer, 0, (*buffer)->size(), sample_rate);
}

Result<std::vector<uint8_t>> Recorder::snapshot_recent_wav(uint32_t seconds) const {
  const uint64_t n = uint64_t{seconds} * sample_rate;
  auto buffer = samples->lock();
  if (!buffer) return Err(buffer.error());
  const uint64_t total = (*buffer)->size();
  return write_wav(**buffer, total - std::min(n, total), total, sample_rate);
}

Result<ChunkCut> Recorder::snapshot_chunk_wav(uint64_t since, uint32_t max_window_sec) const {
  const uint64_t rate = sample_rate;
  std::vector<float> copy;
  ChunkCut cut;
  {
    auto locked = samples->lock();
    if (!locked) return Err(locked.error());
    const SampleStore& s = **locked;
    const uint64_t total = s.size();
    since = std::min(since, total);
    if (total - since < 6 * rate) {
      cut.next_since = since;
      cut.overlap_sec = 0.0f;
    } else {
      const uint64_t window = uint64_t{max_window_sec} * rate;
      const uint64_t lower = std::max(window > total ? 0 : total - window, since);
      const uint64_t win = at_least_one(rate * 150 / 1000);
      const uint64_t step = at_least_one(win / 4);
      const uint64_t hop = at_least_one(rate / 100);

      std::optional<uint64_t> pause_start;
      if (total > lower + win) {
        // Newest window first, never below `lower`.
        for (uint64_t pos = total - win;; pos -= step) {
          if (silent(s, pos, win)) {
            pause_start = pos;
            break;
          }
          if (pos < lower + step) break;
        }
      }
      uint64_t end_at;
      if (pause_start) {
        uint64_t start = *pause_start;
        uint64_t end = start + win;
        while (start > lower + hop && silent(s, start - hop, hop)) start -= hop;
        while (end + hop <= total && silent(s, end, hop)) end += hop;
        end_at = start + (end - start) / 2;
        cut.next_since = std::max(end_at > rate ? end_at - rate : 0, since);
        cut.overlap_sec = 1.0f;
      } else {
        end_at = total;
        const uint64_t half = rate / 2;
        cut.next_since = std::max(total > half ? total - half : 0, since);
        cut.overlap_sec = 0.5f;
      }
      s.copy_to(since, end_at, copy);
    }
  }
  auto wav = write_wav(copy, sample_rate);
  if (!wav) return Err(wav.error());
  cut.wav = std::move(*wav);
  return cut;
}

Result<std::vector<uint8_t>> Recorder::pull_pcm16_16k_chunk() {
  std::vector<uint8_t> out;
  auto locked = samples->lock();
  if (!locked) return Err(locked.error());
  const SampleStore& s = **locked;
  const uint64_t total = s.size();
  if (total <= pull_cursor) return out;
  const uint64_t stride = std::max<uint64_t>(sample_rate / 16000, 1);
  const uint64_t n = total - pull_cursor;
  out.reserve(2 * ((n + stride - 1) / stride));
  for (uint64_t k = 0; k < n; k += stride) {
    const auto v = static_cast<uint16_t>(to_pcm16(s[pull_cursor + k]));
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  pull_cursor = total;
  return out;
}

}  // namespace tavrin::audio
