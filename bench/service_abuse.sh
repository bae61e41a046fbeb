#!/usr/bin/env bash
# Prints the figures of the stand-in service under abuse (bench/service_abuse.mjs):
# slow clients beside a real request, a flood of header lines, uploads without
# a token.
#   bench/service_abuse.sh BUILD_DIR [slow|headers|uploads ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
shift
exec node "$root/bench/service_abuse.mjs" "$build/service/tavrin-service" "$@"
