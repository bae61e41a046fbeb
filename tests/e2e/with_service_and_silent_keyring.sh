#!/usr/bin/env bash
# Runs an end-to-end test under a virtual display with the stand-in service on
# the port the client was built for and, on a session bus of its own, a
# Secret Service that owns its name and never answers ($TAVRIN_SILENT_SECRETS,
# tests/keyring/silent_secret_service.cpp), on a loopback of its own where the system allows
# it (tests/lib/service.sh). Everything started here is stopped by its pid.
#
# Usage: with_service_and_keyring.sh SERVICE_BINARY SERVICE_URL COMMAND...
set -euo pipefail
self=$(readlink -f "$0")
lib=$(dirname "$self")/../lib
. "$lib/service.sh"

service_binary=$1
port=$(tavrin_service_port "$2")
tavrin_service_stages "$self" "$port" "$@"
shift 2

# Inside the display and the private session bus.
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

. "$lib/silent-keyring.sh"
tavrin_start_silent_keyring "$TAVRIN_SILENT_SECRETS" "$TAVRIN_E2E_SCRATCH"
pids+=("$TAVRIN_SILENT_KEYRING_PID")
tavrin_start_service "$service_binary" "$port" "$TAVRIN_E2E_SCRATCH"
pids+=("$TAVRIN_SERVICE_PID")

status=0
"$@" || status=$?
exit "$status"
