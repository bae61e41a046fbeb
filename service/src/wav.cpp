/*
 * Walks the chunks of a RIFF/WAVE buffer until the audio data and works out its duration. The
 * format chunk must come first, because the duration divides by its rate and channel count. Sizes
 * are read as little-endian whatever the host's byte order.
 */
#include "wav.h"

#include <algorithm>

namespace tavrin::service {
namespace {

std::uint32_t le32(std::string_view b, size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t le16(std::string_view b, size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

}  // namespace

Result<WavInfo> parse_wav(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") {
    return Err("audio is not a WAV file");
  }
  WavInfo info;
  bool have_fmt = false;
  size_t at = 12;
  while (at + 8 <= b.size()) {
    std::string_view id = b.substr(at, 4);
    std::uint64_t size = le32(b, at + 4);
    size_t body = at + 8;
    if (id == "fmt ") {
      // Checks both the declared size and the bytes present, so the fixed-offset reads below stay
      // inside the buffer.
      if (size < 16 || body + 16 > b.size()) return Err("WAV format chunk is truncated");
      std::uint16_t tag = le16(b, body);
      info.channels = le16(b, body + 2);
      info.sample_rate = le32(b, body + 4);
      std::uint16_t bits = le16(b, body + 14);
      if (tag != 1 || bits != 16) return Err("unsupported WAV format: 16-bit PCM required");
      if (info.channels == 0 || info.sample_rate == 0) return Err("WAV format chunk is invalid");
      have_fmt = true;
    } else if (id == "data") {
      if (!have_fmt) return Err("WAV data chunk comes before its format chunk");
      info.data_bytes = std::min<std::uint64_t>(size, b.size() - body);
      // Two bytes per sample: 48000 bytes of mono at 16000 Hz give 1.5 seconds.
      info.seconds = static_cast<double>(info.data_bytes) /
                     (static_cast<double>(info.sample_rate) * info.channels * 2.0);
      return info;
    }
    // Chunks are padded to an even size.
    std::uint64_t next = body + size + (size & 1);
    // The sum is 64-bit, so a large 32-bit size does not wrap. A chunk running past the end stops
    // the walk and leads to one of the errors below.
    if (next > b.size()) break;
    at = static_cast<size_t>(next);
  }
  if (!have_fmt) return Err("WAV has no format chunk");
  return Err("WAV has no data chunk");
}

}  // namespace tavrin::service
