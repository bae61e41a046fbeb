#!/usr/bin/env bash
# Prints the start figures: the hotkey press to the microphone stream open,
# with N accessible applications open, against the stand-in service
# (bench/start.mjs). The build needs TAVRIN_TEST_AUTOMATION and the
# benchmarks (tavrin_bench_a11y_app). TAVRIN_BENCH_HOLD_MS holds the key
# down that long (default: released at once).
#   bench/start.sh BUILD_DIR [RUNS [ENTRIES [N...]]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
tavrin_bench_build "$1"
shift
TAVRIN_BINARY=$build/tavrin TAVRIN_PROBE=$probe ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} \
  exec "$root/tests/e2e/with_dictation_env.sh" "$build/service/tavrin-service" "$url" \
  node "$root/bench/start.mjs" "$build/bench/tavrin_bench_a11y_app" "$@"
