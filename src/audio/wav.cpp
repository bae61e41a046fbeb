/*
 * Builds 16-bit mono WAV files in memory from float samples, a sample store or ready PCM bytes.
 * The file writers first get a buffer with a finished header and zeroed data, then fill the data
 * in place behind the header. Both float paths meet in one span encoder, which the store path
 * calls once per contiguous run.
 */
#include "audio/wav.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "audio/pcm.h"
#include "audio/samples.h"
#include "base/huge_pages.h"

namespace tavrin::audio {
namespace {

// Written by shifts, so the bytes come out little-endian on any host.
void put_u32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
  at[2] = static_cast<uint8_t>(v >> 16);
  at[3] = static_cast<uint8_t>(v >> 24);
}

void put_u16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

uint32_t wav_sample_rate(std::span<const uint8_t> wav) {
  return static_cast<uint32_t>(wav[24]) | static_cast<uint32_t>(wav[25]) << 8 |
         static_cast<uint32_t>(wav[26]) << 16 | static_cast<uint32_t>(wav[27]) << 24;
}

Result<uint32_t> wav_data_size(uint64_t samples) {
  // The limit also keeps the header's 36 + data size from wrapping, and makes the cast below
  // lossless.
  if (samples > kMaxWavSamples)
    return Err("recording too long for a WAV file: " + std::to_string(samples) + " samples");
  return static_cast<uint32_t>(samples * 2);
}

void encode_pcm16(std::span<const float> samples, uint8_t* out) {
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Four lanes at a time, each exactly as to_pcm16: NaN to 0, clamp,
    // scale in 32-bit floats, truncate toward zero.
    typedef float F4 __attribute__((vector_size(16)));
    typedef int32_t I4 __attribute__((vector_size(16)));
    typedef int16_t S4 __attribute__((vector_size(8)));
    // Stops before a partial group; the scalar loop below takes the last one to three samples.
    for (; i + 4 <= samples.size(); i += 4) {
      F4 x;
      std::memcpy(&x, samples.data() + i, sizeof x);
      // Only NaN differs from itself. It must go before the integer conversion, which has no
      // defined result for it.
      x = x == x ? x : 0.0f;
      x = x < -1.0f ? -1.0f : x;
      x = x > 1.0f ? 1.0f : x;
      // 0.5 becomes 16383.5 and then 16383; -1.0 becomes -32767, so -32768 does not occur.
      const S4 v = __builtin_convertvector(__builtin_convertvector(x * 32767.0f, I4), S4);
      std::memcpy(out + 2 * i, &v, sizeof v);
    }
  }
  for (; i < samples.size(); ++i) put_u16(out + 2 * i, static_cast<uint16_t>(to_pcm16(samples[i])));
}

namespace {

// A WAV of `samples` samples with its header written; the data is left zero.
Result<std::vector<uint8_t>> empty_wav(uint64_t samples, uint32_t sample_rate) {
  // A higher rate would wrap the byte rate, which is twice the sample rate.
  if (sample_rate == 0 || sample_rate > 0x7FFFFFFF)
    return Err("invalid WAV sample rate: " + std::to_string(sample_rate));
  auto data_size = wav_data_size(samples);
  if (!data_size) return Err(data_size.error());

  // Reserved and advised before the first touch: a recording's WAV is fresh
  // memory written once, where small pages' faults cost more than the data.
  std::vector<uint8_t> out;
  out.reserve(kWavHeaderBytes + *data_size);
  advise_huge_pages(out.data(), out.capacity());
  // Stays within the reserved capacity, so the buffer does not move away from the advised memory.
  out.resize(kWavHeaderBytes + *data_size);
  uint8_t* h = out.data();
  std::memcpy(h + 0, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 100 samples give 200 data bytes, 236 here and
  // a 244-byte file.
  put_u32(h + 4, 36 + *data_size);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);  // PCM
  put_u16(h + 22, 1);  // mono
  put_u32(h + 24, sample_rate);
  put_u32(h + 28, sample_rate * 2);  // byte rate
  put_u16(h + 32, 2);                // block align
  put_u16(h + 34, 16);               // bits per sample
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, *data_size);
  return out;
}

// The samples [begin, end) of `store` (within its size) into `out`.
void encode_runs(const SampleStore& store, uint64_t begin, uint64_t end, uint8_t* out) {
  // `out` is captured by reference, so each run is written right after the one before it.
  store.for_each_run(begin, end, [&out](std::span<const float> run) {
    encode_pcm16(run, out);
    out += 2 * run.size();
  });
}

}  // namespace

Result<std::vector<uint8_t>> write_wav(std::span<const float> samples, uint32_t sample_rate) {
  auto out = empty_wav(samples.size(), sample_rate);
  if (out) encode_pcm16(samples, out->data() + kWavHeaderBytes);
  return out;
}

Result<std::vector<uint8_t>> write_wav(const SampleStore& store, uint64_t begin, uint64_t end,
                                       uint32_t sample_rate) {
  // `end` is clamped first and `begin` then to it, so `end - begin` cannot wrap: with 100 samples
  // stored, [120, 150) becomes the empty [100, 100).
  end = std::min(end, store.size());
  begin = std::min(begin, end);
  auto out = empty_wav(end - begin, sample_rate);
  if (!out) return out;
  encode_runs(store, begin, end, out->data() + kWavHeaderBytes);
  return out;
}

std::vector<uint8_t> encode_pcm16(const SampleStore& store, uint64_t begin, uint64_t end) {
  end = std::min(end, store.size());
  begin = std::min(begin, end);
  std::vector<uint8_t> out(2 * (end - begin));
  encode_runs(store, begin, end, out.data());
  return out;
}

Result<std::vector<uint8_t>> wav_from_pcm16(std::span<const uint8_t> pcm, uint32_t sample_rate) {
  auto out = empty_wav(pcm.size() / 2, sample_rate);
  // The length comes from the output, which leaves out an odd last byte. Without samples the copy
  // is skipped, as `pcm` may then have a null pointer.
  if (out && out->size() > kWavHeaderBytes)
    std::memcpy(out->data() + kWavHeaderBytes, pcm.data(), out->size() - kWavHeaderBytes);
  return out;
}

}  // namespace tavrin::audio
