#!/usr/bin/env bash
# Prints the idle figures: CPU, wake-ups and memory of the client's process
# tree, signed in and nothing recording, against the stand-in service
# (bench/idle.mjs). The build needs TAVRIN_TEST_AUTOMATION.
#   bench/idle.sh BUILD_DIR [WINDOW_S [SETTLE_S]]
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
  node "$root/bench/idle.mjs" "$@"
