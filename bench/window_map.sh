#!/usr/bin/env bash
# Prints the start figure: the client's exec to its main window mapped, for a
# first start on a fresh data directory and for warm starts after it
# (bench/window_map.cpp), signed out, on a display, session bus and keyring
# of its own, where no service answers.
#   bench/window_map.sh BUILD_DIR [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
tavrin_bench_build "$1"
runs=${2:-7}
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} exec "$root/tests/lib/no-service.sh" "$url" \
  "$root/tests/lib/xvfb-run.sh" -s "-screen 0 1440x900x24" \
  "$root/tests/keyring/with_keyring.sh" \
  "$build/bench/tavrin_bench_window_map" "$runs" "$build/tavrin"
