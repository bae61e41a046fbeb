// Sample conversions. Every 16-bit sample the client writes (WAV data, the
// live file, raw pulls) comes from `to_pcm16`; device samples become floats
// through `from_i16` / `from_u16`. Any thread.
#pragma once

#include <cstdint>

namespace tavrin::audio {

// Clamp to [-1, 1], multiply by 32767, clamp to the 16-bit range, truncate
// toward zero; NaN gives 0. Full scale is +-32767; -32768 never comes out.
inline int16_t to_pcm16(float x) {
  x = x == x ? x : 0.0f;  // NaN
  x = x < -1.0f ? -1.0f : x;
  x = x > 1.0f ? 1.0f : x;
  float s = x * 32767.0f;
  s = s < -32768.0f ? -32768.0f : s;
  s = s > 32767.0f ? 32767.0f : s;
  return static_cast<int16_t>(s);
}

// Signed 16-bit device sample: x / 32767 (so -32768 lies slightly below -1).
inline float from_i16(int16_t x) { return static_cast<float>(x) / 32767.0f; }

// Unsigned 16-bit device sample: (x - 32768) * (1 / 32768).
inline float from_u16(uint16_t x) { return (static_cast<float>(x) - 32768.0f) * (1.0f / 32768.0f); }

}  // namespace tavrin::audio
