// append_transcription_log on a full 500-line log of typical records.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_dir.h"
#include "commands/commands.h"
#include "testing/fake_context.h"

namespace tavrin {
namespace {

// The index at the head of request_id keeps the records distinct; the Cyrillic text takes two
// bytes a letter in UTF-8, so a record is longer than its character count.
std::string record(int i) {
  return R"({"ts":"2026-12-16T11:15:00.000Z","event":"preview_tick","request_id":")" +
         std::to_string(i) +
         R"(-4b1f-9c2e-7d3a5e6f8a9b","elapsed_ms":5120,"wav_bytes":163884,)"
         R"("text":"Привет, это предварительный текст диктовки"})";
}

void BM_TranslogAppendFullLog(benchmark::State& state) {
  bench::ScratchDir dir;
  fakes::FakeContext fx;
  fx.app.data_dir = dir.path;
  Context& ctx = fx.context();
  // Filled before timing starts, so the measured appends meet a log that was already given 500
  // records.
  for (int i = 0; i < 500; ++i) (void)commands::append_transcription_log(ctx, record(i));
  int i = 500;
  for (auto _ : state) {
    auto r = commands::append_transcription_log(ctx, record(i++));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TranslogAppendFullLog)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrin
