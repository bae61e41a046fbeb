#!/usr/bin/env bash
# Prints the dictation figures: the second hotkey press to the text in a
# focused probe entry, for 10- and 60-second recordings, with a virtual
# microphone at 16 and 48 kHz (TAVRIN_BENCH_RATES: the rates to run), against
# the stand-in service (bench/dictation.mjs). The build needs
# TAVRIN_TEST_AUTOMATION and the probe (tests or benchmarks built).
# TAVRIN_BENCH_CLIENT runs another build's client (an earlier version, for a
# before-and-after figure) against this build's service. TAVRIN_BENCH_TRACE=1
# prints each run's page lines and service requests, in ms since the press.
#   bench/dictation.sh BUILD_DIR [RUNS [SECONDS...]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
tavrin_bench_build "$1"
shift
for rate in ${TAVRIN_BENCH_RATES:-16000 48000}; do
  TAVRIN_MIC_FORMAT="rate=$rate channels=1" TAVRIN_BINARY=${TAVRIN_BENCH_CLIENT:-$build/tavrin} TAVRIN_PROBE=$probe \
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} \
    "$root/tests/e2e/with_dictation_env.sh" "$build/service/tavrin-service" "$url" \
    node "$root/bench/dictation.mjs" "${@:-3}"
done
