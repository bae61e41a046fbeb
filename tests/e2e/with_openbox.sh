#!/usr/bin/env bash
# Runs a command under openbox, a real window manager, on the current
# display; openbox is stopped by its process id.
set -euo pipefail
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
trap 'kill "$wm" 2>/dev/null || true; wait "$wm" 2>/dev/null || true' EXIT
# Up to a minute: the machine may be loaded. The window manager announces
# itself on the root window once it manages the screen.
deadline=$((SECONDS + 60))
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' ||
  [ "$SECONDS" -ge "$deadline" ]; do
  kill -0 "$wm" 2>/dev/null || { echo "openbox did not start" >&2; exit 1; }
  sleep 0.1
done
set +e
"$@"
status=$?
set -e
exit $status
