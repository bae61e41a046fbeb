#!/usr/bin/env bash
# Prints the dictation figures: the second hotkey press to the text in a
# focused probe entry, for 10- and 60-second recordings, against the
# stand-in service (bench/dictation.mjs). The build needs
# TAVRIN_TEST_AUTOMATION and the probe (tests or benchmarks built).
#   bench/dictation.sh BUILD_DIR [RUNS [SECONDS...]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
shift
url=$(sed -n 's/^TAVRIN_SERVICE_URL:[A-Z]*=//p' "$build/CMakeCache.txt")
probe=""
for candidate in "$build/tests/insert/tavrin_insert_probe" "$build/bench/tavrin_insert_probe"; do
  [ -x "$candidate" ] && { probe=$candidate; break; }
done
[ -n "$probe" ] || { echo "no tavrin_insert_probe in $build" >&2; exit 1; }
TAVRIN_BINARY=$build/tavrin TAVRIN_PROBE=$probe ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} \
  exec "$root/tests/e2e/with_dictation_env.sh" "$build/service/tavrin-service" "$url" \
  node "$root/bench/dictation.mjs" "${@:-3}"
