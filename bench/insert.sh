#!/usr/bin/env bash
# Prints the text-insertion figures against the real backends:
#   bench/insert.sh BUILD_DIR [benchmark options]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
shift
exec "$root/tests/insert/run.sh" a11y "$build/bench/tavrin_bench_insert" "$@"
