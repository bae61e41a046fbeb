// Measures the command bridge of the real GTK/WebKitGTK backend: a small
// command's round trip and a 60-second recording's WAV bytes (5,760,044
// bytes) native -> page and page -> native, as plain arrays and on the
// binary path (Uint8Array). Prints figures as JSON lines.
//
// Run under a display: tests/lib/xvfb-run.sh build/bench/tavrin_bench_bridge
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "base/byte_json.h"
#include "base/json_args.h"
#include "bench/embedded_page.h"
#include "platform/gtk/gtk_app.h"

namespace {

using namespace tavrin;

// One minute of 16-bit mono at 48 kHz plus a 44-byte header: 60 * 48,000 * 2 + 44 = 5,760,044.
constexpr size_t kWavBytes = 5'760'044;

// Serves the two resources the page needs from memory, each as a fresh copy. Keys carry a leading
// slash although the window's page is named without one, and any other key answers nullopt.
class BenchAssets final : public platform::AssetSource {
 public:
  std::optional<std::vector<uint8_t>> get(std::string_view key) const override {
    if (key == "/bench.html") {
      static constexpr std::string_view html =
          "<!doctype html><meta charset=utf-8><script type=module src=./bench.js></script>";
      return std::vector<uint8_t>(html.begin(), html.end());
    }
    if (key == "/bench.js") {
      auto js = bench::bridge_page_js();
      return std::vector<uint8_t>(js.begin(), js.end());
    }
    return std::nullopt;
  }
};

}  // namespace

int main() {
  platform::AppPlan plan;
  plan.config.product_name = "TAVRIN bench";
  plan.config.version = "0.0.0";
  plan.config.identifier = "app.tavrin.bench";
  plan.config.assets = std::make_shared<BenchAssets>();
  platform::WindowOptions w;
  w.label = "main";
  w.page = "bench.html";
  w.title = "bench";
  w.width = 320;
  w.height = 240;
  plan.config.windows.push_back(w);
  plan.setup = [](platform::App&) -> Status { return {}; };

  std::vector<uint8_t> wav(kWavBytes);
  // The step 7 shares no factor with 256, so the bytes run through all 256 values before repeating
  // (i = 37 gives 259, stored as 3). The JSON text therefore mixes numbers of one, two and three
  // digits.
  for (size_t i = 0; i < wav.size(); ++i) wav[i] = static_cast<uint8_t>(i * 7);
  int status = 1;
  // Captures `wav` and `status` by reference; both are locals of main and outlive the run below.
  plan.commands = [&](platform::App& app,
                      const platform::CommandCall& call) -> platform::CommandOutcome {
    if (call.name == "bench_echo") return Result<std::string>("null");
    if (call.name == "bench_bytes") {
      // A caller that accepts binary answers gets the bytes beside a JSON "null"; any other gets
      // them as a JSON array in the answer text.
      if (call.binary != nullptr && call.binary->answers) {
        call.binary->answer = wav;
        return Result<std::string>("null");
      }
      std::string out;
      byte_json::append(out, wav);
      return Result<std::string>(std::move(out));
    }
    if (call.name == "bench_take") {
      // Both paths answer the byte count, but this one reads the size straight from the binary
      // argument, while the one below parses the JSON arguments and decodes the array first.
      if (call.binary != nullptr && call.binary->args.contains("wav"))
        return Result<std::string>(std::to_string(call.binary->args["wav"].size()));
      auto args = JsonArgs::parse(call.args_json, call.name);
      if (!args) return Result<std::string>(Err(args.error()));
      auto bytes = args->bytes("wav");
      if (!bytes) return Result<std::string>(Err(bytes.error()));
      return Result<std::string>(std::to_string(bytes->size()));
    }
    // Ends the run: prints the report, or the parse error in its place, and exits with 0 only if
    // the report was read.
    if (call.name == "bench_report") {
      auto args = JsonArgs::parse(call.args_json, call.name);
      auto report = args ? args->text("report") : Result<std::string>(Err(args.error()));
      std::printf("%s\n", report ? report->c_str() : report.error().c_str());
      status = report ? 0 : 1;
      app.exit(status);
      return Result<std::string>("null");
    }
    return std::nullopt;
  };

  auto built = platform::gtk::build(std::move(plan));
  // Tells two failures apart: the build answered an error, or it succeeded without a runner.
  if (!built || !built->runner) {
    std::fprintf(stderr, "build failed: %s\n", built ? "no runner" : built.error().c_str());
    return 1;
  }
  auto r = built->runner->run([](platform::App&, platform::RunEvent&) {});
  return r ? *r : 1;
}
