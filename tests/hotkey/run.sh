#!/usr/bin/env bash
# Runs a command on a virtual display of its own, with private home and
# runtime directories.
set -euo pipefail
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/runtime" "$scratch/data" "$scratch/config"
chmod 700 "$scratch/runtime"
export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/runtime
export XDG_DATA_HOME=$scratch/data XDG_CONFIG_HOME=$scratch/config
exec xvfb-run -a -s "-screen 0 1280x800x24" "$@"
