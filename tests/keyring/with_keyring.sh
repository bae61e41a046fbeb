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
. "$(dirname "$0")/../lib/keyring.sh"
tavrin_start_keyring "$TAVRIN_KEYRING_SESSION"
daemon=$TAVRIN_KEYRING_PID
trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT

"$@"
