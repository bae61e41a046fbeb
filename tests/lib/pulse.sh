# Sourced by the test wrappers: starts a private PulseAudio whose default
# source is the monitor of a null sink, a virtual microphone fed with
# `paplay`. Its socket and files go under $1 (mode 0700); $2 holds further
# null-sink arguments. Exports PULSE_SERVER, PULSE_RUNTIME_PATH,
# PULSE_STATE_PATH, TAVRIN_TEST_SINK and TAVRIN_SPEECH_WAV (a spoken English
# sentence made with espeak-ng) and leaves the server's process id in
# TAVRIN_PULSE_PID (the caller stops it by that id).
tavrin_start_pulse() {
  local dir=$1 sink_args=$2
  mkdir -p "$dir/runtime" "$dir/state"
  chmod 700 "$dir" "$dir/runtime"
  export PULSE_RUNTIME_PATH=$dir/runtime/pulse PULSE_STATE_PATH=$dir/state
  export PULSE_SERVER=unix:$dir/runtime/native
  export TAVRIN_TEST_SINK=virtmic_sink

  # Off any session bus (also one autolaunched for the display): parallel
  # servers would contend for the bus name.
  env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --disable-shm=yes \
    -L "module-native-protocol-unix socket=$dir/runtime/native auth-anonymous=1" \
    -L "module-null-sink sink_name=$TAVRIN_TEST_SINK $sink_args norewinds=1" \
    >"$dir/pulse.log" 2>&1 &
  TAVRIN_PULSE_PID=$!
  # Up to a minute: the machine may be loaded.
  local deadline=$((SECONDS + 60))
  until pactl info >/dev/null 2>&1 || [ "$SECONDS" -ge "$deadline" ] ||
    ! kill -0 "$TAVRIN_PULSE_PID" 2>/dev/null; do
    sleep 0.1
  done
  if ! pactl info >/dev/null 2>&1; then
    echo "private PulseAudio did not come up:" >&2
    cat "$dir/pulse.log" >&2
    return 1
  fi
  pactl set-default-source "$TAVRIN_TEST_SINK.monitor"

  export TAVRIN_SPEECH_WAV=$dir/speech.wav
  espeak-ng -w "$TAVRIN_SPEECH_WAV" "The quick brown fox jumps over the lazy dog near the river bank."
}
