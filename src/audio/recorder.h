// The recorder's shared data: one microphone recording at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/poison_mutex.h"

namespace tavrin::audio {

// Mono samples of the current recording, shared with the audio callback.
using SampleBuffer = PoisonMutex<std::vector<float>>;

struct Recorder {
  std::shared_ptr<SampleBuffer> samples = std::make_shared<SampleBuffer>("recorder samples");
  uint64_t pull_cursor = 0;
  uint32_t sample_rate = 48000;
};

}  // namespace tavrin::audio
