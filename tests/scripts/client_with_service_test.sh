#!/usr/bin/env bash
# The run command's supervisor with stand-ins for the service and the client:
# every way out ends everything it started (grandchildren, the mail tail,
# Xvfb included), and a process beside it survives.
set -uo pipefail
supervisor=$(cd "$(dirname "$0")/../.." && pwd)/scripts/lib/client-with-service.sh
work=$(mktemp -d)
bystander=
trap 'kill $bystander 2>/dev/null; rm -rf "$work"' EXIT

# Service: announces itself, keeps a child of its own, ends on "die".
cat > "$work/service" <<'SH'
#!/usr/bin/env bash
echo "listening on 127.0.0.1:$2"
echo "[mail] code 123456"
sleep 600 & echo $! > "$SHOTS/service-child"
echo $$ > "$SHOTS/service"
wait
SH
# Client: keeps a child of its own; quits with $CLIENT_STATUS once told to.
cat > "$work/client" <<'SH'
#!/usr/bin/env bash
sleep 600 & echo $! > "$SHOTS/client-child"
echo $$ > "$SHOTS/client"
while [ -n "${CLIENT_STATUS:-}" ]; do
  [ -e "$SHOTS/quit" ] && exit "$CLIENT_STATUS"
  sleep 0.1
done
wait
SH
chmod +x "$work/service" "$work/client"

descendants() {
  local p
  for p in $(ps -o pid= --ppid "$1"); do echo "$p"; descendants "$p"; done
}

failures=0
fail() { echo "FAIL [$case]: $*" >&2; failures=$((failures + 1)); }

# case | display (x: keep DISPLAY, none: unset) | how it ends | expected status
cases=(
  "sigint-no-display|none|INT|130"
  "sigterm|x|TERM|143"
  "sighup|x|HUP|129"
  "client-quits|x|client:3|3"
  "client-quits-no-display|none|client:0|0"
  "service-dies|x|service|1"
)
sleep 600 & bystander=$!
# Job control: the supervisor does not start with SIGINT ignored, as a
# command in the background of a script would.
set -m

for row in "${cases[@]}"; do
  IFS='|' read -r case display how want <<< "$row"
  export SHOTS="$work/$case"
  mkdir -p "$SHOTS"
  env_args=(DISPLAY="${DISPLAY:-:0}")
  [ "$display" = none ] && env_args=(-u DISPLAY -u WAYLAND_DISPLAY)
  client_status=
  [[ $how == client:* ]] && client_status=${how#client:}
  env "${env_args[@]}" CLIENT_STATUS="$client_status" \
    bash "$supervisor" "$work/service" 40999 "$work/client" > "$SHOTS/out" 2>&1 &
  sup=$!
  for _ in $(seq 100); do
    [ -s "$SHOTS/client" ] && [ -s "$SHOTS/service" ] && break
    sleep 0.1
  done
  [ -s "$SHOTS/client" ] || { fail "the client never started: $(cat "$SHOTS/out")"; kill "$sup"; continue; }
  before=$failures
  for _ in $(seq 50); do
    started=$(descendants "$sup")
    ps -o comm= -p "$(echo $started | tr ' ' ,)" | grep -qx tail && break
    sleep 0.1
  done
  for f in service service-child client client-child; do
    grep -qx "$(cat "$SHOTS/$f")" <<< "$started" || fail "$f is not among what it started"
  done
  ps -o comm= -p "$(echo $started | tr ' ' ,)" | grep -qx tail || fail "no tail of the mail lines"
  [ "$display" = x ] || ps -o comm= -p "$(echo $started | tr ' ' ,)" | grep -qx Xvfb || fail "no Xvfb"
  case $how in
    INT|TERM|HUP) kill -"$how" "$sup" ;;
    service) kill "$(cat "$SHOTS/service")" ;;
    client:*) touch "$SHOTS/quit" ;;
  esac
  status=0
  wait "$sup" || status=$?
  [ "$status" = "$want" ] || fail "status $status, want $want: $(cat "$SHOTS/out")"
  for _ in $(seq 60); do
    left=
    for p in $started; do kill -0 "$p" 2>/dev/null && left+=" $p"; done
    [ -z "$left" ] && break
    sleep 0.1
  done
  [ -z "$left" ] || fail "left running:$(for p in $left; do echo -n " $(ps -o comm= -p "$p")"; done)"
  kill -0 "$bystander" 2>/dev/null || fail "the process beside it was ended"
  [ "$display" = x ] || grep -q "virtual display" "$SHOTS/out" || fail "no word of the virtual display"
  [ "$failures" = "$before" ] && echo "ok [$case]"
done
[ "$failures" = 0 ]
