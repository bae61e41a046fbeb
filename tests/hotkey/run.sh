#!/usr/bin/env bash
# Runs a command on a virtual display of its own, with private home and
# runtime directories.
set -euo pipefail
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
. "$(dirname "$0")/../lib/private-dirs.sh"
tavrin_private_dirs "$scratch"
"$(dirname "$0")/../lib/xvfb-run.sh" -s "-screen 0 1280x800x24" "$@"
