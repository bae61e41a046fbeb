#!/usr/bin/env bash
# Runs COMMAND on a Russian desktop: a ru_RU.UTF-8 locale generated into a
# directory of its own (LOCPATH) and named by LANG, as a Russian session
# sets it; the client's toolkit applies it at start, and the system's
# messages (strerror) then speak Russian.
set -euo pipefail
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
localedef -i ru_RU -f UTF-8 "$dir/ru_RU.UTF-8" >/dev/null 2>&1 || {
  echo "localedef could not make ru_RU.UTF-8" >&2
  exit 1
}
export LOCPATH=$dir LANG=ru_RU.UTF-8
unset LC_ALL LC_MESSAGES
status=0
"$@" || status=$?
exit "$status"
