#!/usr/bin/env bash
# Runs a command on a session bus of its own where a Secret Service owns its
# name and never answers (silent_secret_service), stopped by its pid.
#
# Usage: with_silent_keyring.sh SILENT_SERVICE_BINARY COMMAND...
set -euo pipefail

if [ -z "${TAVRIN_SILENT_SESSION:-}" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  . "$(dirname "$0")/../lib/private-dirs.sh"
  tavrin_private_dirs "$scratch"
  TAVRIN_SILENT_SESSION=$scratch dbus-run-session -- "$0" "$@"
  exit
fi

# Inside the private session bus.
silent=$1
shift
. "$(dirname "$0")/../lib/silent-keyring.sh"
tavrin_start_silent_keyring "$silent" "$TAVRIN_SILENT_SESSION"
daemon=$TAVRIN_SILENT_KEYRING_PID
trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT

"$@"
