#!/usr/bin/env bash
# Prints the memory at rest of the client's process tree beside the web
# engine's own floor, the start figures, and the memory at rest after
# dictations, against the stand-in service (bench/rest.mjs). The build needs
# TAVRIN_TEST_AUTOMATION and the benchmarks (tavrin_bench_engine_floor);
# TAVRIN_BENCH_CLIENT names another client to measure.
#   bench/rest.sh BUILD_DIR [STARTS [SETTLE_S [RECORD_MIN...]]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
tavrin_bench_build "$1"
shift
TAVRIN_BINARY=${TAVRIN_BENCH_CLIENT:-$build/tavrin} TAVRIN_PROBE=$probe ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} \
  exec "$root/tests/e2e/with_dictation_env.sh" "$build/service/tavrin-service" "$url" \
  node "$root/bench/rest.mjs" "$build/bench/tavrin_bench_engine_floor" "$@"
