#!/usr/bin/env bash
# Sets up a fresh machine, builds the client and the local stand-in service,
# starts the service on 127.0.0.1 and then the client.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${TAVRIN_BUILD_DIR:-$PWD/build}
# No update endpoint: a development build makes no update check.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_BENCH=OFF \
  -DTAVRIN_UPDATER_ENDPOINT=
cmake --build "$build" -j"$(nproc)" --target tavrin tavrin-service

# tavrin:// links open this build of the client.
apps=${XDG_DATA_HOME:-$HOME/.local/share}/applications
mkdir -p "$apps"
sed "s|@TAVRIN_EXEC@|$build/tavrin|" desktop/tavrin.desktop.in > "$apps/tavrin.desktop"
if command -v xdg-mime >/dev/null; then
  xdg-mime default tavrin.desktop x-scheme-handler/tavrin || true
fi
command -v update-desktop-database >/dev/null && update-desktop-database "$apps" || true

# The service the client's default TAVRIN_SERVICE_URL points at.
port=${TAVRIN_SERVICE_PORT:-47615}
log=$(mktemp)
"$build/service/tavrin-service" --port "$port" > "$log" 2>&1 &
service_pid=$!
tail_pid=
client_pid=
cleanup() {
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null
  kill "$service_pid" 2>/dev/null
  [ -n "$tail_pid" ] && kill "$tail_pid" 2>/dev/null
  wait 2>/dev/null
  rm -f "$log"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
for _ in $(seq 100); do
  grep -q "listening on" "$log" && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
echo "Stand-in service on 127.0.0.1:$port." >&2
echo "Sign in with any e-mail address: the six-digit code the service \"mails\" appears below." >&2
# The service's mail lines (sign-in codes), as they come.
tail -n +1 -f "$log" | grep --line-buffered '\[mail\]' >&2 &
tail_pid=$!

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display here: the client runs under a virtual display (Xvfb) and cannot be seen." >&2
  echo "Run this script in a desktop session to use the client. Press Ctrl+C to end the client and the service." >&2
  xvfb-run -a -s "-screen 0 1440x900x24" "$build/tavrin" &
else
  echo "Starting the client. Quit it from its tray menu or press Ctrl+C here; the service ends with it." >&2
  "$build/tavrin" &
fi
client_pid=$!
status=0
wait "$client_pid" || status=$?
client_pid=
exit "$status"
