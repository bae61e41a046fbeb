#!/usr/bin/env bash
# Runs a command beside the fake desktop portal on the current session bus.
# The portal's journal is TAVRIN_FAKE_PORTAL_JOURNAL (exported; a fresh file
# when unset). Options before "--" go to the fake portal.
#
# Usage: with_fake_portal.sh FAKE_PORTAL [OPTION...] -- COMMAND...
set -euo pipefail
fake=$1
shift
options=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  options+=("$1")
  shift
done
shift
if [ -z "${TAVRIN_FAKE_PORTAL_JOURNAL:-}" ]; then
  journal_dir=$(mktemp -d)
  trap 'rm -rf "$journal_dir"' EXIT
  export TAVRIN_FAKE_PORTAL_JOURNAL=$journal_dir/journal
fi
: >>"$TAVRIN_FAKE_PORTAL_JOURNAL"
# A test that restarts the portal starts this one again.
export TAVRIN_FAKE_PORTAL=$fake
"$fake" "$TAVRIN_FAKE_PORTAL_JOURNAL" "${options[@]}" &
portal=$!
stop() { kill "$portal" 2>/dev/null || true; wait "$portal" 2>/dev/null || true; }
trap 'stop; rm -rf "${journal_dir:-}"' EXIT
for _ in $(seq 100); do
  if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
       --method org.freedesktop.DBus.GetNameOwner org.freedesktop.portal.Desktop >/dev/null 2>&1; then
    break
  fi
  kill -0 "$portal" 2>/dev/null || { echo "the fake portal ended" >&2; exit 1; }
  sleep 0.1
done
status=0
"$@" || status=$?
exit "$status"
