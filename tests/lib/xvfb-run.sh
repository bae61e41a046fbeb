#!/usr/bin/env bash
# Runs a command on a virtual X display of its own, like `xvfb-run -a -s ARGS`,
# except that the server picks a free display number itself (-displayfd): runs
# started side by side can never end up on one display. The display takes
# only clients with its cookie and does not reset when its last client goes
# (a client connecting during a reset fails); the server is stopped by its
# process id.
#   xvfb-run.sh [-a] [-s "SERVER ARGS"] COMMAND [ARGS...]
set -euo pipefail
server_args="-screen 0 1280x1024x24"
while [ $# -gt 0 ]; do
  case $1 in
    -a) shift ;;
    -s) server_args=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done

dir=$(mktemp -d)
auth=$dir/Xauthority
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
# The server reads the cookie at start whatever display number it is filed
# under; clients look it up under the number the server took (added below).
xauth -q -f "$auth" add :0 . "$cookie" 2>/dev/null

xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
# A server that ends while it starts is started again, up to three times: on
# a loaded machine its keymap compiler has been seen to fail ("XKB: Failed to
# compile keymap") and succeed at the next start. Each start waits up to a
# minute for the display number.
for attempt in 1 2 3; do
  : >"$dir/display"
  # shellcheck disable=SC2086
  Xvfb -displayfd 3 -nolisten tcp -noreset -auth "$auth" $server_args 3>"$dir/display" 2>"$dir/xvfb.log" &
  xvfb=$!
  deadline=$((SECONDS + 60))
  until [ -s "$dir/display" ] || [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$xvfb" 2>/dev/null; do
    sleep 0.05
  done
  [ -s "$dir/display" ] && break
  if kill -0 "$xvfb" 2>/dev/null; then
    echo "Xvfb did not report its display" >&2
    exit 1
  fi
  wait "$xvfb" 2>/dev/null || true
  xvfb=
  echo "Xvfb did not start (attempt $attempt):" >&2
  cat "$dir/xvfb.log" >&2
done
[ -s "$dir/display" ] || exit 1
export DISPLAY=:$(tr -d '\n' <"$dir/display") XAUTHORITY=$auth
xauth -q -f "$auth" add "$DISPLAY" . "$cookie"

set +e
"$@"
status=$?
set -e
exit $status
