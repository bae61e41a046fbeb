#!/usr/bin/env bash
# Runs a command beside a private PulseAudio whose default source is the
# monitor of a null sink: a virtual microphone fed with `paplay`. Every run
# has its own runtime directory and socket, so parallel runs cannot collide;
# the server is stopped by its process id.
#
# usage: run_with_pulse.sh "<null-sink arguments>" COMMAND [ARGS...]
# The command sees PULSE_SERVER, TAVRIN_TEST_SINK and TAVRIN_SPEECH_WAV (a
# spoken English sentence made with espeak-ng).
set -euo pipefail
sink_args=$1
shift

work=$(mktemp -d /tmp/tavrin-pulse-XXXXXX)
chmod 700 "$work"
mkdir -p "$work/runtime" "$work/home" "$work/state"
chmod 700 "$work/runtime"
export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime
export PULSE_RUNTIME_PATH=$work/runtime/pulse PULSE_STATE_PATH=$work/state
export PULSE_SERVER=unix:$work/runtime/native
export TAVRIN_TEST_SINK=virtmic_sink

# Off any session bus (also one autolaunched for the display): parallel
# servers would contend for the bus name.
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
  -L "module-native-protocol-unix socket=$work/runtime/native auth-anonymous=1" \
  -L "module-null-sink sink_name=$TAVRIN_TEST_SINK $sink_args norewinds=1" \
  >"$work/pulse.log" 2>&1 &
pulse_pid=$!
cleanup() {
  kill "$pulse_pid" 2>/dev/null || true
  wait "$pulse_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for _ in $(seq 100); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.1
done
if ! pactl info >/dev/null 2>&1; then
  echo "private PulseAudio did not come up:" >&2
  cat "$work/pulse.log" >&2
  exit 1
fi
pactl set-default-source "$TAVRIN_TEST_SINK.monitor"

export TAVRIN_SPEECH_WAV=$work/speech.wav
espeak-ng -w "$TAVRIN_SPEECH_WAV" "The quick brown fox jumps over the lazy dog near the river bank."

set +e
"$@"
status=$?
set -e
exit $status
