// The WAV encoder: RIFF/WAVE, PCM, mono, 16-bit little-endian, the canonical
// 44-byte header and nothing else. Every WAV byte array the client produces
// comes from here. Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace tavrin::audio {

class SampleStore;

inline constexpr size_t kWavHeaderBytes = 44;
// The most samples a WAV holds: its RIFF chunk size (36 + data size) must
// fit 32 bits.
inline constexpr uint64_t kMaxWavSamples = (uint64_t{0xFFFFFFFF} - 36) / 2;

// Data size in bytes of `samples` 16-bit samples, or an error when the RIFF
// sizes cannot hold it.
Result<uint32_t> wav_data_size(uint64_t samples);

// A fresh WAV of `samples` at `sample_rate` (each converted by to_pcm16).
// Errors: a recording too long for a WAV file, a sample rate of 0 or one
// whose byte rate does not fit 32 bits.
Result<std::vector<uint8_t>> write_wav(std::span<const float> samples, uint32_t sample_rate);

// A fresh WAV of the samples [begin, end) of `store` (clamped to its size),
// encoded from its chunks without a copy of the samples; the same errors.
Result<std::vector<uint8_t>> write_wav(const SampleStore& store, uint64_t begin, uint64_t end,
                                       uint32_t sample_rate);

// A WAV of 16-bit little-endian samples given as bytes (a last odd byte is
// ignored), at `sample_rate`; the same errors as write_wav.
Result<std::vector<uint8_t>> wav_from_pcm16(std::span<const uint8_t> pcm, uint32_t sample_rate);

// The sample rate in a canonical header; `wav` holds at least its 44 bytes.
uint32_t wav_sample_rate(std::span<const uint8_t> wav);

// Appends `samples` as 16-bit little-endian values to `out` (which must have
// room for 2 bytes per sample).
void encode_pcm16(std::span<const float> samples, uint8_t* out);

// The samples [begin, end) of `store` (clamped to its size) as 16-bit
// little-endian values, each as to_pcm16.
std::vector<uint8_t> encode_pcm16(const SampleStore& store, uint64_t begin, uint64_t end);

}  // namespace tavrin::audio
