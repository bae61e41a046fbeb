/*
 * Appends, copies and sums samples held in chunks of 65,536: the upper bits of an index pick the
 * chunk, the low 16 bits the place in it. Writers fill a spare chunk added beforehand and allocate
 * only when there is none.
 */
#include "audio/samples.h"

#include <algorithm>
#include <cstring>

namespace tavrin::audio {

void SampleStore::grow() { chunks_.push_back(new_chunk()); }

std::span<float> SampleStore::extend(size_t max) {
  if ((size_ & kMask) == 0 && (size_ >> kChunkShift) == chunks_.size()) grow();
  const size_t offset = size_ & kMask;
  // May give less than asked: at size 65,530 with `max` 100 it answers 6, and the caller asks
  // again for the rest.
  const size_t n = std::min<size_t>(max, kChunkSamples - offset);
  float* at = chunks_[size_ >> kChunkShift].get() + offset;
  size_ += n;
  return {at, n};
}

void SampleStore::append(std::span<const float> values) {
  while (!values.empty()) {
    if ((size_ & kMask) == 0 && (size_ >> kChunkShift) == chunks_.size()) grow();
    const size_t offset = size_ & kMask;
    const size_t n = std::min(values.size(), kChunkSamples - offset);
    std::memcpy(chunks_[size_ >> kChunkShift].get() + offset, values.data(), n * sizeof(float));
    size_ += n;
    values = values.subspan(n);
  }
}

void SampleStore::copy_to(uint64_t begin, uint64_t end, std::vector<float>& out) const {
  end = std::min(end, size_);
  if (begin >= end) return;
  const size_t at = out.size();
  out.resize(at + (end - begin));
  float* dst = out.data() + at;
  for_each_run(begin, end, [&dst](std::span<const float> run) {
    std::memcpy(dst, run.data(), run.size_bytes());
    dst += run.size();
  });
}

// Unlike copy_to, this does not clamp: `end` must not exceed size().
float SampleStore::sum_of_squares(uint64_t begin, uint64_t end) const {
  float sum = 0.0f;
  for (uint64_t i = begin; i < end; ++i) {
    const float v = (*this)[i];
    sum += v * v;
  }
  return sum;
}

}  // namespace tavrin::audio
