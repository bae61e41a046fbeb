# Sourced by the test wrappers, inside a private session bus: starts an
# unlocked gnome-keyring whose files go under $1, waits (up to a minute: the
# machine may be loaded) until it owns the Secret Service name, exports what
# it prints about itself and leaves its process id in TAVRIN_KEYRING_PID (the
# caller stops it by that id).
tavrin_start_keyring() {
  local dir=$1
  printf 'pw' | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$dir/keyring.env" 2>"$dir/keyring.log" &
  TAVRIN_KEYRING_PID=$!
  local deadline=$((SECONDS + 60))
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'; do
    [ "$SECONDS" -lt "$deadline" ] && kill -0 "$TAVRIN_KEYRING_PID" 2>/dev/null || break
    sleep 0.1
  done
  set -a
  # shellcheck disable=SC1091
  [ -f "$dir/keyring.env" ] && . "$dir/keyring.env"
  set +a
}
