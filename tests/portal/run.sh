#!/usr/bin/env bash
# Runs a command on a private session bus beside the fake desktop portal,
# with private home, runtime and data directories.
#
# Usage: run.sh FAKE_PORTAL [OPTION...] -- COMMAND...
set -euo pipefail
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
. "$(dirname "$0")/../lib/private-dirs.sh"
tavrin_private_dirs "$scratch"
export TAVRIN_FAKE_PORTAL_JOURNAL=$scratch/journal
dbus-run-session -- "$(dirname "$0")/with_fake_portal.sh" "$@"
