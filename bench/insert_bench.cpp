// Text insertion against the real backends (AT-SPI, the GTK clipboard,
// XTest) with the probe window focused: `paste` from the call until the
// key-up has been posted, `clipboard_set`, `capture_target` and
// `direct_insert_to_target`. Run by insert.sh on a display and session bus of
// its own.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "commands/commands.h"
#include "platform/atspi/atspi_accessibility.h"
#include "platform/gtk/gtk_clipboard.h"
#include "platform/x11/xtest_keys.h"
#include "probe_client.h"
#include "testing/fake_context.h"

namespace tavrin {
namespace {

using Steady = std::chrono::steady_clock;

// Both pointers are borrowed from locals of main, which sets them before the benchmarks run.
Context* g_ctx = nullptr;
probe::Probe* g_probe = nullptr;

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// Empties the probe's entry, outside the measured time.
bool clear_entry() {
  if (g_probe->last_text() == "" || g_probe->last_text() == "<none>") return true;
  return g_probe->send("SET ") && g_probe->wait_text("");
}

// Argument 0 pastes a short text with Cyrillic and an emoji, argument 1 pastes 4096 ASCII
// characters.
void BM_Paste(benchmark::State& state) {
  const std::string text = state.range(0) == 0 ? "Привет, мир 👋" : std::string(4096, 'x');
  for (auto _ : state) {
    if (!clear_entry()) return state.SkipWithError("the entry was not cleared");
    const auto start = Steady::now();
    auto answer = commands::paste(*g_ctx, text);
    // The time is taken before the checks, so neither clearing the entry nor waiting for the text
    // to arrive counts.
    state.SetIterationTime(seconds_since(start));
    if (!answer) return state.SkipWithError(answer.error().c_str());
    // Besides proving the paste, this wait keeps the next round's clearing from running ahead of a
    // text still on its way.
    if (!g_probe->wait_text(text)) return state.SkipWithError("the entry did not get the text");
  }
}
BENCHMARK(BM_Paste)->Arg(0)->Arg(1)->ArgName("long")->UseManualTime()->Unit(
    benchmark::kMillisecond);

// Nothing needs preparing or undoing between rounds, so the library's own timing covers the whole
// loop body.
void BM_ClipboardSet(benchmark::State& state) {
  for (auto _ : state) {
    auto answer = commands::clipboard_set(*g_ctx, "Привет, мир 👋");
    if (!answer) return state.SkipWithError(answer.error().c_str());
  }
}
BENCHMARK(BM_ClipboardSet)->Unit(benchmark::kMicrosecond);

void BM_CaptureTarget(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Steady::now();
    auto answer = commands::capture_target(*g_ctx, "bench");
    state.SetIterationTime(seconds_since(start));
    // An answer can arrive without a target in it; a null pid counts as a failure, so that empty
    // captures don't pass as fast ones.
    if (!answer || answer->find("\"pid\":null") != std::string::npos)
      return state.SkipWithError("nothing captured");
    (void)commands::cancel_target(*g_ctx, "bench");
  }
}
BENCHMARK(BM_CaptureTarget)->UseManualTime()->Unit(benchmark::kMillisecond);

// Each round captures its target anew before the clock starts, so the figure covers the insertion
// alone.
void BM_DirectInsert(benchmark::State& state) {
  for (auto _ : state) {
    if (!clear_entry()) return state.SkipWithError("the entry was not cleared");
    (void)commands::capture_target(*g_ctx, "bench");
    const auto start = Steady::now();
    auto answer = commands::direct_insert_to_target(*g_ctx, "bench", "мир 🌍");
    state.SetIterationTime(seconds_since(start));
    // The command can answer without having inserted, so the JSON text must also say success.
    if (!answer || answer->find("\"success\":true") == std::string::npos)
      return state.SkipWithError("not inserted");
    if (!g_probe->wait_text("мир 🌍")) return state.SkipWithError("the entry did not get it");
  }
}
BENCHMARK(BM_DirectInsert)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
  // GTK takes its own options out of argv first, then the benchmark library reads what is left.
  gtk_init(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  // Only accessibility, clipboard and keys are replaced with real backends; the rest of the
  // context stays as the fake provides it.
  tavrin::fakes::FakeContext fx;
  fx.accessibility = tavrin::platform::atspi::make_atspi_accessibility();
  fx.clipboard = tavrin::platform::gtk::make_gtk_clipboard();
  fx.keys = tavrin::platform::x11::make_xtest_keys();
  tavrin::probe::Probe probe;
  // `start` answers an error text, and an empty one means the probe is running.
  if (auto failed = probe.start(TAVRIN_PROBE_PATH, "Bench probe"); !failed.empty()) {
    std::fprintf(stderr, "probe: %s\n", failed.c_str());
    return 1;
  }
  tavrin::g_ctx = &fx.context();
  tavrin::g_probe = &probe;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
