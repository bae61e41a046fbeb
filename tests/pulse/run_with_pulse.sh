#!/usr/bin/env bash
# Runs a command beside a private PulseAudio whose default source is the
# monitor of a null sink: a virtual microphone fed with `paplay`
# (tests/lib/pulse.sh). Every run has its own runtime directory and socket, so
# parallel runs cannot collide; the server is stopped by its process id.
#
# usage: run_with_pulse.sh "<null-sink arguments>" COMMAND [ARGS...]
# The command sees PULSE_SERVER, TAVRIN_TEST_SINK, TAVRIN_SPEECH_WAV (a
# spoken English sentence made with espeak-ng) and TAVRIN_PULSE_PID.
set -euo pipefail
sink_args=$1
shift

work=$(mktemp -d /tmp/tavrin-pulse-XXXXXX)
chmod 700 "$work"
mkdir -p "$work/runtime" "$work/home"
chmod 700 "$work/runtime"
export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime

TAVRIN_PULSE_PID=""
cleanup() {
  if [ -n "$TAVRIN_PULSE_PID" ]; then
    kill "$TAVRIN_PULSE_PID" 2>/dev/null || true
    wait "$TAVRIN_PULSE_PID" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/../lib/pulse.sh"
tavrin_start_pulse "$work/pulse" "$sink_args"
export TAVRIN_PULSE_PID  # a test may kill the server by this id

set +e
"$@"
status=$?
set -e
exit $status
