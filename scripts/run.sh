#!/usr/bin/env bash
# Sets up a fresh machine, builds the client and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${TAVRIN_BUILD_DIR:-$PWD/build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_BENCH=OFF
cmake --build "$build" -j"$(nproc)" --target tavrin

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: starting the client under a virtual display" >&2
  exec xvfb-run -a -s "-screen 0 1440x900x24" "$build/tavrin"
fi
exec "$build/tavrin"
