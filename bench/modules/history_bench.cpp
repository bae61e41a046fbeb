// history_append on a full log: the synced append, then the trim that reads,
// parses and atomically rewrites 201 lines (two fsyncs per call).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench_dir.h"
#include "commands/commands.h"
#include "testing/fake_context.h"

namespace tavrin {
namespace {

// The clock is read once, so the id and `created_at` agree. The index keeps ids apart when two
// entries fall in the same millisecond: they end in "-5" and "-6", for example.
std::string entry(int i) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return R"({"id":")" + std::to_string(now) + "-" + std::to_string(i) + R"(","created_at":)" +
         std::to_string(now) +
         R"(,"duration_sec":7.25,"style":"clean","text_raw":"привет это проверка диктовки )"
         R"(с некоторым количеством текста","text_clean":"Привет, это проверка диктовки с )"
         R"(некоторым количеством текста.","status":"delivered","source":"live","device_label":""})";
}

void BM_HistoryAppendFullLog(benchmark::State& state) {
  bench::ScratchDir dir;
  fakes::FakeContext fx;
  fx.app.data_dir = dir.path;
  Context& ctx = fx.context();
  // Fills the log before the timed loop, so that the first measured append already brings it to
  // 201 lines and pays for the trim.
  for (int i = 0; i < 200; ++i) {
    if (!commands::history_append(ctx, entry(i))) {
      state.SkipWithError("fill failed");
      return;
    }
  }
  // Continues after the fill's indexes 0 to 199.
  int i = 200;
  for (auto _ : state) {
    auto r = commands::history_append(ctx, entry(i++));
    if (!r) state.SkipWithError(r.error().c_str());
  }
  auto listed = commands::history_list(ctx);
  // An entry holds exactly one '{', so counting them counts the entries listed; -1 marks a failed
  // listing.
  state.counters["lines_after"] = listed ? std::count(listed->begin(), listed->end(), '{') : -1;
}
BENCHMARK(BM_HistoryAppendFullLog)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrin
