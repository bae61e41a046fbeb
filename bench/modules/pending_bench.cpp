// pending_list with 1,000 queued recordings, each WAV a sparse file of a
// 60-second recording (5,760,044 bytes): listing must only examine them.
// `bytes_read` is the process's read volume per list (from /proc/self/io).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "bench_dir.h"
#include "commands/commands.h"
#include "pending/pending.h"
#include "testing/fake_context.h"

namespace tavrin {
namespace {

// That is 44 bytes of header, the size saved below, plus 5,760,000 bytes for 60 seconds, or 96,000
// bytes a second.
constexpr off_t kWavBytes = 5'760'044;

// The file holds pairs of a name with its colon and a number, so two extractions read one line.
// The count is of the whole process, so the difference of two calls also holds the little that the
// first call itself read. Gives -1 when the file or the entry is not there.
long long bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

void BM_PendingList1000(benchmark::State& state) {
  bench::ScratchDir dir;
  fakes::FakeContext fx;
  fx.app.data_dir = dir.path;
  Context& ctx = fx.context();
  const std::vector<uint8_t> wav(44, 0);
  for (int i = 0; i < 1000; ++i) {
    auto id = pending::save(ctx.records, wav, "clean");
    if (!id) {
      state.SkipWithError(id.error().c_str());
      return;
    }
    const auto path = dir.path / "pending" / (*id + ".wav");
    // Growing the file leaves a hole, so the length is right without 5.7 GB being written.
    if (::truncate(path.c_str(), kWavBytes) != 0) {
      state.SkipWithError("truncate failed");
      return;
    }
  }
  long long read_total = 0;
  size_t answer_bytes = 0;
  for (auto _ : state) {
    const long long before = bytes_read_so_far();
    auto answer = commands::pending_list(ctx);
    read_total += bytes_read_so_far() - before;
    if (!answer) state.SkipWithError(answer.error().c_str());
    answer_bytes = answer ? answer->size() : 0;
    benchmark::DoNotOptimize(answer);
  }
  // Checked outside the timed loop; a list that lost entries or sizes fails the run instead of
  // looking fast.
  auto items = pending::list(ctx.records);
  if (!items || items->size() != 1000 || items->front().wav_bytes != kWavBytes)
    state.SkipWithError("unexpected listing");
  // kAvgIterations divides the sum by the iterations, giving the volume of one list.
  state.counters["bytes_read"] =
      benchmark::Counter(static_cast<double>(read_total), benchmark::Counter::kAvgIterations);
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
}
BENCHMARK(BM_PendingList1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin
