// Records blown up by another process or a broken disk: one history_append
// on a 200 MB history (the dictation's delivery waits for it) and one
// settings load of 100 MiB of "[" (the window waits for it). Run one
// benchmark per process: `peak_rss_mib` is the process's peak.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_dir.h"
#include "commands/commands.h"
#include "settings/settings.h"
#include "testing/fake_context.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string entry(const std::string& id) {
  return R"({"id":")" + id + R"(","created_at":)" + std::to_string(now_ms()) +
         R"(,"duration_sec":7.25,"style":"clean","text_raw":"привет это проверка диктовки )"
         R"(с некоторым количеством текста","text_clean":"Привет, это проверка диктовки с )"
         R"(некоторым количеством текста.","status":"delivered","source":"live","device_label":""})";
}

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_HistoryAppendOn200MBHistory(benchmark::State& state) {
  bench::ScratchDir dir;
  fakes::FakeContext fx;
  fx.app.data_dir = dir.path;
  Context& ctx = fx.context();
  fs::create_directories(dir.path / "history");
  std::string line = entry("old") + "\n";
  const size_t lines = 200'000'000 / line.size();
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::ofstream out(dir.path / "history" / "history.jsonl", std::ios::binary);
      for (size_t n = 0; n < lines; ++n) out << line;
    }
    ::sync();  // the append's own sync then waits for its line only
    state.ResumeTiming();
    auto r = commands::history_append(ctx, entry("new-" + std::to_string(i++)));
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_HistoryAppendOn200MBHistory)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SettingsLoadOf100MiBOfBrackets(benchmark::State& state) {
  bench::ScratchDir dir;
  fakes::FakeContext fx;
  fx.app.data_dir = dir.path;
  Context& ctx = fx.context();
  {
    std::ofstream out(dir.path / "settings.json", std::ios::binary);
    const std::string brackets(1 << 20, '[');
    for (int i = 0; i < 100; ++i) out << brackets;
  }
  for (auto _ : state) benchmark::DoNotOptimize(settings::load(ctx.records));
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_SettingsLoadOf100MiBOfBrackets)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tavrin
