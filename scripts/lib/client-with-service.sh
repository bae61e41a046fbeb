#!/usr/bin/env bash
# Runs the stand-in service and the client beside it until either ends:
#   client-with-service.sh SERVICE PORT CLIENT
# The client's exit status is this script's; a service that ends first ends
# the client and gives 1. Every way out (the client quitting, the service
# dying, Ctrl+C, SIGINT, SIGTERM or SIGHUP sent to this script alone) ends
# everything started here, and nothing else: each child runs in a process
# group of its own (job control), ended as a whole.
set -uo pipefail
service=$1 port=$2 client=$3

set -m
log=$(mktemp)
groups=()

# Ends each group with SIGTERM, then SIGKILL whatever is left after 5 s.
cleanup() {
  trap - EXIT INT TERM HUP
  local g
  for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null; done
  for _ in $(seq 50); do
    local alive=
    for g in "${groups[@]}"; do kill -0 -- "-$g" 2>/dev/null && alive=1; done
    [ -z "$alive" ] && break
    sleep 0.1
  done
  for g in "${groups[@]}"; do kill -KILL -- "-$g" 2>/dev/null; done
  wait 2>/dev/null
  rm -f "$log"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The leader of the newest job's process group.
newest_group() { jobs -p %+; }

"$service" --port "$port" > "$log" 2>&1 &
service_pid=$!
groups+=("$(newest_group)")
for _ in $(seq 100); do
  grep -q "listening on" "$log" && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
grep -q "listening on" "$log" || { echo "The stand-in service did not start on 127.0.0.1:$port." >&2; exit 1; }
echo "Stand-in service on 127.0.0.1:$port." >&2
echo "Sign in with any e-mail address: the six-digit code the service \"mails\" appears below." >&2
# The service's mail lines (sign-in codes), as they come; tail ends with this
# script even where nothing could end it (a kill -9).
tail -n +1 -f --pid=$$ "$log" | grep --line-buffered '\[mail\]' >&2 &
groups+=("$(newest_group)")

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display here: the client runs under a virtual display (Xvfb) and cannot be seen." >&2
  echo "Run this script in a desktop session to use the client. Press Ctrl+C to end the client and the service." >&2
  xvfb-run -a -s "-screen 0 1440x900x24" "$client" &
else
  echo "Starting the client. Quit it from its tray menu or press Ctrl+C here; the service ends with it." >&2
  "$client" &
fi
client_pid=$!
groups+=("$(newest_group)")

status=0
wait -n -p ended "$client_pid" "$service_pid" || status=$?
if [ "${ended:-}" = "$service_pid" ]; then
  echo "The stand-in service ended (status $status); the client ends with it." >&2
  tail -n 20 "$log" >&2
  exit 1
fi
exit "$status"
