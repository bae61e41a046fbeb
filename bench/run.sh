#!/usr/bin/env bash
# Builds a release with test automation and prints the benchmark figures.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TAVRIN_BENCH_BUILD_DIR:-$PWD/build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TEST_AUTOMATION=ON -DTAVRIN_BUILD_TESTS=OFF
cmake --build "$build" -j"$(nproc)"

# The portable modules, against the fakes.
for bench in "$build"/bench/tavrin_*_bench; do
  "$bench"
done

"$build/bench/tavrin_bench_byte_json" --benchmark_min_time=0.5
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
. tests/lib/private-dirs.sh
tavrin_private_dirs "$scratch"
tests/lib/xvfb-run.sh dbus-run-session -- "$build/bench/tavrin_bench_bridge"
tests/lib/xvfb-run.sh dbus-run-session -- node bench/startup.mjs "$build/tavrin" 5
bench/window_map.sh "$build" 9
bench/insert.sh "$build"
bench/dictation.sh "$build"
bench/start.sh "$build"
TAVRIN_BENCH_HOLD_MS=120 bench/start.sh "$build"  # the key held as a finger holds it
bench/idle.sh "$build"
bench/rest.sh "$build"
bench/service_abuse.sh "$build"
