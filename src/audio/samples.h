// The growing buffer of mono 32-bit float samples of one recording. Stored in
// fixed chunks so that growing it never moves the samples already there: an
// append under the buffer's lock costs at most one chunk allocation, never a
// copy of the recording.
//
// Not synchronised: it lives behind `SampleBuffer`'s lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/poison_mutex.h"

namespace tavrin::audio {

class SampleStore {
 public:
  static constexpr size_t kChunkShift = 16;
  static constexpr size_t kChunkSamples = size_t{1} << kChunkShift;  // 256 KiB of floats

  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void push_back(float v) {
    if ((size_ & kMask) == 0 && (size_ >> kChunkShift) == chunks_.size()) grow();
    chunks_[size_ >> kChunkShift][size_ & kMask] = v;
    ++size_;
  }
  void append(std::span<const float> values);
  // Makes room for up to `max` more samples in the current chunk (adding one
  // when it is full) and answers them, already counted in size(); the caller
  // writes every one of them.
  std::span<float> extend(size_t max);

  // Free room in the chunks already held.
  uint64_t room() const { return chunks_.size() * kChunkSamples - size_; }
  // Adds a chunk allocated elsewhere (the data callback allocates outside
  // the buffer's lock).
  void add_chunk(std::unique_ptr<float[]> chunk) { chunks_.push_back(std::move(chunk)); }
  static std::unique_ptr<float[]> new_chunk() {
    return std::make_unique_for_overwrite<float[]>(kChunkSamples);
  }

  float operator[](uint64_t i) const { return chunks_[i >> kChunkShift][i & kMask]; }

  // The samples [begin, end) (clamped to the size) appended to `out`.
  void copy_to(uint64_t begin, uint64_t end, std::vector<float>& out) const;
  // Calls `f` with each contiguous run (a std::span<const float>) of the
  // samples [begin, end), clamped to the size, in order.
  template <class F>
  void for_each_run(uint64_t begin, uint64_t end, F&& f) const {
    end = end < size_ ? end : size_;
    while (begin < end) {
      const uint64_t offset = begin & kMask;
      const uint64_t left = kChunkSamples - offset;
      const uint64_t n = end - begin < left ? end - begin : left;
      f(std::span<const float>(chunks_[begin >> kChunkShift].get() + offset, n));
      begin += n;
    }
  }
  std::vector<float> copy(uint64_t begin, uint64_t end) const {
    std::vector<float> out;
    copy_to(begin, end, out);
    return out;
  }

  // Sum of squares of [begin, end) in 32-bit floats, in order.
  float sum_of_squares(uint64_t begin, uint64_t end) const;

  // Bytes held by the chunks.
  size_t capacity_bytes() const { return chunks_.size() * kChunkSamples * sizeof(float); }

 private:
  static constexpr uint64_t kMask = kChunkSamples - 1;
  void grow();

  std::vector<std::unique_ptr<float[]>> chunks_;
  uint64_t size_ = 0;
};

// Shared by reference counting between the recorder, its stream's data
// callback and its live-flush thread.
using SampleBuffer = PoisonMutex<SampleStore>;

inline std::shared_ptr<SampleBuffer> make_sample_buffer() {
  return std::make_shared<SampleBuffer>("recorder samples");
}

}  // namespace tavrin::audio
