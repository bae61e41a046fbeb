#!/usr/bin/env bash
# Runs a command against a private, unlocked gnome-keyring: its own home and
# runtime directories, its own session bus, the daemon stopped by its pid.
set -euo pipefail

if [ -z "${TAVRIN_KEYRING_SESSION:-}" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  . "$(dirname "$0")/../lib/private-dirs.sh"
  tavrin_private_dirs "$scratch"
  TAVRIN_KEYRING_SESSION=$scratch dbus-run-session -- "$0" "$@"
  exit
fi

# Inside the private session bus.
printf 'pw' | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$TAVRIN_KEYRING_SESSION/keyring.env" 2>"$TAVRIN_KEYRING_SESSION/keyring.log" &
daemon=$!
trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'; then
    break
  fi
  sleep 0.1
done
# Whatever the daemon printed about itself (GNOME_KEYRING_CONTROL=...).
set -a
# shellcheck disable=SC1091
[ -f "$TAVRIN_KEYRING_SESSION/keyring.env" ] && . "$TAVRIN_KEYRING_SESSION/keyring.env"
set +a

"$@"
