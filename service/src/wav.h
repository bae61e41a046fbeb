// RIFF/WAVE header reading: enough to count the audio seconds of a PCM upload.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace tavrin::service {

struct WavInfo {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t data_bytes = 0;  // bytes of samples actually present
  double seconds = 0;
};

// Accepts 16-bit PCM only. A data chunk that claims more bytes than the file
// holds (a recording cut short) counts the bytes that are there.
Result<WavInfo> parse_wav(std::string_view bytes);

}  // namespace tavrin::service
