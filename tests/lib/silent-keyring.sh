# Sourced inside a private session bus: starts silent_secret_service (path
# $1), a Secret Service that owns org.freedesktop.secrets and never answers,
# with its output under $2; waits (up to a minute) until it owns the name and
# leaves its process id in TAVRIN_SILENT_KEYRING_PID (the caller stops it by
# that id).
tavrin_start_silent_keyring() {
  local binary=$1 dir=$2
  "$binary" >"$dir/silent-keyring.out" 2>"$dir/silent-keyring.log" &
  TAVRIN_SILENT_KEYRING_PID=$!
  local deadline=$((SECONDS + 60))
  until grep -q '^ready$' "$dir/silent-keyring.out" 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$TAVRIN_SILENT_KEYRING_PID" 2>/dev/null; then
      echo "the silent Secret Service did not take its name" >&2
      cat "$dir/silent-keyring.log" >&2
      return 1
    fi
    sleep 0.1
  done
}
