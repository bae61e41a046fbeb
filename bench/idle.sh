#!/usr/bin/env bash
# Prints the idle figures: CPU, wake-ups and memory of the client's process
# tree, signed in and nothing recording, against the stand-in service
# (bench/idle.mjs). The build needs TAVRIN_TEST_AUTOMATION.
#   bench/idle.sh BUILD_DIR [WINDOW_S [SETTLE_S]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
tavrin_bench_build "$1"
shift
TAVRIN_BINARY=$build/tavrin TAVRIN_PROBE=$probe ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} \
  exec "$root/tests/e2e/with_dictation_env.sh" "$build/service/tavrin-service" "$url" \
  node "$root/bench/idle.mjs" "$@"
