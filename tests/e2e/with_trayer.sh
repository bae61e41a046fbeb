#!/usr/bin/env bash
# Runs a command beside trayer, an XEmbed system tray docked at the bottom
# right of the display; trayer is stopped by its process id.
set -euo pipefail
trayer --edge bottom --align right --widthtype pixel --width 120 --heighttype pixel --height 32 \
  --transparent false >/dev/null 2>&1 &
tray=$!
trap 'kill "$tray" 2>/dev/null || true; wait "$tray" 2>/dev/null || true' EXIT
# Up to a minute: the machine may be loaded.
deadline=$((SECONDS + 60))
until xdotool search --class trayer >/dev/null 2>&1 || [ "$SECONDS" -ge "$deadline" ]; do
  sleep 0.1
done
set +e
"$@"
status=$?
set -e
exit $status
