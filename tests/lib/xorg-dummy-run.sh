#!/usr/bin/env bash
# Runs a command on an X server of its own whose primary monitor is not at
# the screen's origin: Xorg with the dummy video driver, a 3360x1080 screen
# split by RandR into a 1920x1080 monitor at the left and the primary
# 1440x900 monitor at its right (x 1920). The driver has one output, which
# the primary monitor gets; GTK leaves out a monitor without an output, so
# clients see the primary alone, at x 1920. The server picks a free display
# number itself and is stopped by its process id. Exits 77 (skipped) when
# Xorg cannot start here.
#   xorg-dummy-run.sh COMMAND [ARGS...]
set -euo pipefail
command -v Xorg >/dev/null && command -v xrandr >/dev/null || {
  echo "no Xorg or xrandr: skipped" >&2
  exit 77
}
dir=$(mktemp -d)
mkdir "$dir/conf.d"
cat >"$dir/xorg.conf" <<'CONF'
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 64000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3360 1080
  EndSubSection
EndSection
CONF
auth=$dir/Xauthority
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
xauth -q -f "$auth" add :0 . "$cookie" 2>/dev/null

Xorg -displayfd 3 -config "$dir/xorg.conf" -configdir "$dir/conf.d" -nolisten tcp -noreset \
  -auth "$auth" -logfile "$dir/xorg.log" 3>"$dir/display" >"$dir/xorg.out" 2>&1 &
xorg=$!
cleanup() {
  kill "$xorg" 2>/dev/null || true
  wait "$xorg" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
deadline=$((SECONDS + 60))
until [ -s "$dir/display" ] || [ "$SECONDS" -ge "$deadline" ]; do
  if ! kill -0 "$xorg" 2>/dev/null; then
    echo "Xorg did not start: skipped" >&2
    tail -20 "$dir/xorg.out" >&2 || true
    exit 77
  fi
  sleep 0.05
done
[ -s "$dir/display" ] || { echo "Xorg did not report its display: skipped" >&2; exit 77; }
export DISPLAY=:$(tr -d '\n' <"$dir/display") XAUTHORITY=$auth
xauth -q -f "$auth" add "$DISPLAY" . "$cookie"

output=$(xrandr | awk '/ connected/ { print $1; exit }')
xrandr --fb 3360x1080
xrandr --setmonitor LEFT 1920/508x1080/286+0+0 none >/dev/null
xrandr --setmonitor '*RIGHT' 1440/381x900/238+1920+0 "$output" >/dev/null
if ! xrandr --listmonitors | grep -q '\*RIGHT 1440/381x900/238+1920+0'; then
  echo "the two monitors could not be set up: skipped" >&2
  xrandr --listmonitors >&2
  exit 77
fi

set +e
"$@"
status=$?
set -e
exit $status
