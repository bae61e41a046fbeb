#!/usr/bin/env bash
# Runs a dictation end-to-end test with everything a dictation passes
# through: on a loopback, a virtual display and a session bus of its own
# (tests/lib/service.sh), the accessibility bus, a private unlocked keyring,
# the stand-in service (with its control interface) on the port the client
# was built for, and a private PulseAudio whose default source is a virtual
# microphone. Everything started here is stopped by its pid.
#
# Usage: with_dictation_env.sh SERVICE_BINARY SERVICE_URL COMMAND...
# The command sees TAVRIN_SERVICE_BASE, TAVRIN_SERVICE_LOG, PULSE_SERVER,
# TAVRIN_TEST_SINK, TAVRIN_SPEECH_WAV and TAVRIN_PULSE_PID. TAVRIN_MIC_FORMAT
# sets the virtual microphone's null-sink format (default "rate=16000
# channels=1").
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
TAVRIN_PULSE_PID=""  # set by tavrin_start_pulse before anything in it can fail
cleanup() {
  for pid in "${pids[@]}" $TAVRIN_PULSE_PID; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}" $TAVRIN_PULSE_PID; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# The desktop's accessibility switch stays inside this run.
export GSETTINGS_BACKEND=memory
unset AT_SPI_BUS_ADDRESS NO_AT_BRIDGE
. "$lib/a11y.sh"
tavrin_start_a11y_bus
pids+=("$TAVRIN_A11Y_PID")

. "$lib/keyring.sh"
tavrin_start_keyring "$TAVRIN_E2E_SCRATCH"
pids+=("$TAVRIN_KEYRING_PID")

tavrin_start_service "$service_binary" "$port" "$TAVRIN_E2E_SCRATCH"
pids+=("$TAVRIN_SERVICE_PID")

. "$lib/pulse.sh"
tavrin_start_pulse "$TAVRIN_E2E_SCRATCH/pulse" "${TAVRIN_MIC_FORMAT:-rate=16000 channels=1}"
export TAVRIN_PULSE_PID  # a test may kill the server by this id

status=0
"$@" || status=$?
exit "$status"
