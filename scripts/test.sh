#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: native unit tests (with
# AddressSanitizer and UndefinedBehaviorSanitizer), front-end tests, and the
# tests that drive the real client under a virtual display.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

build=${TAVRIN_TEST_BUILD_DIR:-$root/build-test}
# The test build's service is the tests' own: a port of this build
# directory's, free when the run starts and never the shipped default, where
# scripts/run.sh's stand-in listens (the build keeps its port while it is free).
default_port=$(sed -nE 's#^set\(TAVRIN_SERVICE_URL "http://127\.0\.0\.1:([0-9]+)".*#\1#p' CMakeLists.txt)
built_port=$(sed -nE 's#^TAVRIN_SERVICE_URL:[A-Z]*=http://127\.0\.0\.1:([0-9]+)$#\1#p' "$build/CMakeCache.txt" 2>/dev/null || true)
service_port=$(node tests/lib/service-port.mjs $built_port "$default_port")
# A 5-second pending tick lets the end-to-end tests see automatic retries.
# No update endpoint: the client makes no update check (the update test
# builds clients of their own that check the stand-in service).
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON -DTAVRIN_TEST_AUTOMATION=ON \
  -DTAVRIN_BUILD_BENCH=OFF -DTAVRIN_TEST_PENDING_TICK_SEC=5 -DTAVRIN_UPDATER_ENDPOINT= \
  -DTAVRIN_SERVICE_URL="http://127.0.0.1:$service_port"
cmake --build "$build" -j"$(nproc)"

# Private home, runtime and data directories for everything the tests start.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
. "$root/tests/lib/private-dirs.sh"
tavrin_private_dirs "$scratch"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

tests/lib/xvfb-run.sh -s "-screen 0 1440x900x24" dbus-run-session -- \
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600
