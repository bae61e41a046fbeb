// Byte arrays across the command bridge: one 60-second recording (16-bit mono
// at 48 kHz plus the 44-byte header) encoded to and decoded from JSON text,
// and decoded as the `wav` argument of a whole argument object. The
// "FreshPages" variants hand freed memory back to the system before each
// call, so that the call pays for its page faults as a sparse call does.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_json.h"
#include "base/json_args.h"

namespace {

constexpr size_t kRecordingBytes = 5'760'044;

std::vector<uint8_t> recording() {
  std::vector<uint8_t> out(kRecordingBytes);
  uint32_t x = 0x9E3779B9;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

void BM_Encode(benchmark::State& state) {
  const auto bytes = recording();
  size_t text_size = 0;
  for (auto _ : state) {
    std::string text = tavrin::byte_json::encode(bytes);
    text_size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecordingBytes));
  state.counters["json_bytes"] = static_cast<double>(text_size);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const std::string text = tavrin::byte_json::encode(recording());
  for (auto _ : state) {
    auto bytes = tavrin::byte_json::decode(text);
    if (!bytes || bytes->size() != kRecordingBytes) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecordingBytes));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_DecodeFreshPages(benchmark::State& state) {
  const std::string text = tavrin::byte_json::encode(recording());
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    state.ResumeTiming();
    auto bytes = tavrin::byte_json::decode(text);
    if (!bytes || bytes->size() != kRecordingBytes) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecordingBytes));
}
BENCHMARK(BM_DecodeFreshPages)->Unit(benchmark::kMillisecond);

void BM_EncodeFreshPages(benchmark::State& state) {
  const auto bytes = recording();
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    state.ResumeTiming();
    std::string text = tavrin::byte_json::encode(bytes);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecordingBytes));
}
BENCHMARK(BM_EncodeFreshPages)->Unit(benchmark::kMillisecond);

// The `pending_save` path: scan the argument object, then decode `wav`.
void BM_DecodeWavArgument(benchmark::State& state) {
  const std::string text =
      R"({"style":"clean","wav":)" + tavrin::byte_json::encode(recording()) + "}";
  for (auto _ : state) {
    auto args = tavrin::JsonArgs::parse(text, "pending_save");
    if (!args) {
      state.SkipWithError("parse failed");
      break;
    }
    auto wav = args->bytes("wav");
    if (!wav || wav->size() != kRecordingBytes) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(wav->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecordingBytes));
}
BENCHMARK(BM_DecodeWavArgument)->Unit(benchmark::kMillisecond);

}  // namespace
