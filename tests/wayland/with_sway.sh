#!/usr/bin/env bash
# Runs a command beside a headless sway compositor of its own, with
# XWayland: WAYLAND_DISPLAY (the socket's full path), DISPLAY (XWayland's)
# and SWAYSOCK point at it. sway refuses to run as root: as root, the
# compositor runs as the test user tavrin-sway (made here when missing) with
# a private home and runtime directory, and the command as root. The
# compositor is stopped by its process id. Exits 77 (skipped) when sway
# cannot start here. RESIDENT_KEYBOARD (tavrin_resident_keyboard) holds a
# virtual keyboard on the seat while the command runs, as a desktop's
# physical keyboard is there all along.
#   with_sway.sh RESIDENT_KEYBOARD COMMAND [ARGS...]
set -euo pipefail
resident_keyboard=$1
shift
command -v sway >/dev/null && command -v Xwayland >/dev/null || {
  echo "no sway or Xwayland: skipped" >&2
  exit 77
}

user=tavrin-sway
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  id -u "$user" >/dev/null 2>&1 || useradd -m "$user" >/dev/null 2>&1 || id -u "$user" >/dev/null || {
    echo "cannot make the test user $user: skipped" >&2
    exit 77
  }
  as_user=(setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --init-groups)
fi

dir=$(mktemp -d)
chmod 755 "$dir"
mkdir -p "$dir/home" "$dir/runtime"
chmod 700 "$dir/runtime" "$dir/home"
[ ${#as_user[@]} -eq 0 ] || chown "$user:" "$dir/home" "$dir/runtime"
cat >"$dir/config" <<CONF
xwayland enable
output HEADLESS-1 resolution 1280x800
exec sh -c 'printf %s "\$DISPLAY" > "$dir/runtime/x-display"'
CONF

base_env=(env -i PATH="$PATH" HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime"
  XDG_CONFIG_HOME="$dir/home/.config" XDG_DATA_HOME="$dir/home/.local/share")
"${as_user[@]}" "${base_env[@]}" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 \
  WLR_RENDERER=pixman sway -c "$dir/config" >"$dir/sway.log" 2>&1 &
sway_pid=$!
keyboard_pid=""
cleanup() {
  for pid in $keyboard_pid "$sway_pid"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT

deadline=$((SECONDS + 60))
socket=""
until [ -n "$socket" ] && [ -s "$dir/runtime/x-display" ]; do
  if ! kill -0 "$sway_pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
    echo "sway did not start: skipped" >&2
    tail -20 "$dir/sway.log" >&2 || true
    exit 77
  fi
  sleep 0.05
  for s in "$dir/runtime"/wayland-*; do
    [ -S "$s" ] && socket=$(basename "$s")
  done
done
swaysock=$(ls "$dir/runtime"/sway-ipc.*.sock 2>/dev/null | head -1)
x_display=$(cat "$dir/runtime/x-display")
# XWayland lets in its owner alone: the command's user too.
if [ ${#as_user[@]} -gt 0 ]; then
  "${as_user[@]}" "${base_env[@]}" DISPLAY="$x_display" xhost +si:localuser:"$(id -un)" >/dev/null || {
    echo "XWayland did not start" >&2
    tail -20 "$dir/sway.log" >&2 || true
    exit 1
  }
fi

export WAYLAND_DISPLAY="$dir/runtime/$socket" DISPLAY="$x_display" SWAYSOCK="$swaysock"
mkfifo "$dir/keyboard"
"$resident_keyboard" >"$dir/keyboard" &
keyboard_pid=$!
read -r -t 60 ready <"$dir/keyboard" || ready=""
if [ "$ready" != READY ]; then
  echo "the resident virtual keyboard did not start" >&2
  exit 1
fi

rc=0
"$@" || rc=$?
if [ "$rc" -ne 0 ]; then
  echo "--- sway's log" >&2
  tail -30 "$dir/sway.log" >&2 || true
fi
exit $rc
