#!/usr/bin/env bash
# Runs a display test on a display and session bus of its own.
#   run.sh MODE COMMAND...
# MODE: a11y            a session bus with the accessibility bus started here
#       no-a11y-service a session bus that cannot start an accessibility bus
#       no-session-bus  no session bus at all
# Everything started here is stopped by its process id.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" = "--inner" ]; then
  shift
  mode=$1
  shift
  launcher=""
  if [ "$mode" = a11y ]; then
    . "$here/../lib/a11y.sh"
    tavrin_start_a11y_bus
    launcher=$TAVRIN_A11Y_PID
  fi
  rc=0
  "$@" || rc=$?
  if [ -n "$launcher" ]; then
    kill "$launcher" 2>/dev/null || true
    wait "$launcher" 2>/dev/null || true
  fi
  exit $rc
fi

mode=$1
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
. "$here/../lib/private-dirs.sh"
tavrin_private_dirs "$scratch"
# The desktop's accessibility switch stays inside this run.
export GSETTINGS_BACKEND=memory
unset AT_SPI_BUS_ADDRESS NO_AT_BRIDGE
screen=(-s "-screen 0 1280x800x24")

case $mode in
  a11y)
    "$here/../lib/xvfb-run.sh" "${screen[@]}" dbus-run-session -- "$here/run.sh" --inner a11y "$@"
    ;;
  no-a11y-service)
    "$here/../lib/xvfb-run.sh" "${screen[@]}" dbus-run-session --config-file="$here/no-services.conf" -- \
      "$here/run.sh" --inner none "$@"
    ;;
  no-session-bus)
    DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus" "$here/../lib/xvfb-run.sh" "${screen[@]}" \
      "$here/run.sh" --inner none "$@"
    ;;
  *)
    echo "unknown mode: $mode" >&2
    exit 2
    ;;
esac
