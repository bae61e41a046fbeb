#!/usr/bin/env bash
# Runs COMMAND when this process may mount a tmpfs (root, and mounts allowed
# here); exits 77 (skipped) otherwise. The command mounts its own.
set -euo pipefail
probe=$(mktemp -d)
trap 'rmdir "$probe"' EXIT
if [ "$(id -u)" != 0 ] || ! mount -t tmpfs -o size=64k tmpfs "$probe" 2>/dev/null; then
  echo "skipped: mounting a tmpfs needs root" >&2
  exit 77
fi
umount "$probe"
status=0
"$@" || status=$?
exit "$status"
