#!/usr/bin/env bash
# The run command's set-up with stand-ins for the package tools, cmake, the
# service and the client: a package whose triggers are pending counts as
# installed, a busy package lock is waited for, and TAVRIN_SERVICE_PORT moves
# the stand-in and the client's service URL together.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/build/service" "$work/home"

failures=0
fail() { echo "FAIL [$case]: $*" >&2; failures=$((failures + 1)); }

# dpkg-query: every package installed, but for those named in $STATES
# ("name=state ...").
# The answer's form follows the format asked: ${db:Status-Status} alone, or
# ${Status} ("install ok STATE").
cat > "$work/bin/dpkg-query" <<'SH'
#!/usr/bin/env bash
pkg=${!#} state=installed
for kv in $STATES; do [ "${kv%%=*}" = "$pkg" ] && state=${kv#*=}; done
case "$*" in
  *'${db:Status-Status}'*) printf '%s' "$state" ;;
  *) printf 'install ok %s' "$state" ;;
esac
SH
# apt-get: logs each call; refuses with a lock message $LOCKED times first.
cat > "$work/bin/apt-get" <<'SH'
#!/usr/bin/env bash
echo "$*" >> "$LOG/apt"
n=$(cat "$LOG/locked" 2>/dev/null || echo 0)
if [ "$n" -lt "${LOCKED:-0}" ]; then
  echo $((n + 1)) > "$LOG/locked"
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt)" >&2
  exit 100
fi
SH
printf '#!/bin/sh\nexec "$@"\n' > "$work/bin/sudo"
# cmake: logs its arguments and builds nothing.
printf '#!/bin/sh\necho "$*" >> "$LOG/cmake"\n' > "$work/bin/cmake"
cat > "$work/build/service/tavrin-service" <<'SH'
#!/usr/bin/env bash
echo "$*" > "$LOG/service"
echo "listening on 127.0.0.1:$2"
sleep 600
SH
printf '#!/bin/sh\necho started > "$LOG/client"\n' > "$work/build/tavrin"
chmod +x "$work/bin/"* "$work/build/service/tavrin-service" "$work/build/tavrin"

run() {  # run CASE SCRIPT ENV...: the script's status
  export LOG="$work/$case"
  mkdir -p "$LOG"
  env PATH="$work/bin:$PATH" HOME="$work/home" XDG_DATA_HOME="$work/home/data" DISPLAY=:99 \
    TAVRIN_BUILD_DIR="$work/build" TAVRIN_APT_WAIT_SEC=0 "${@:2}" \
    bash "$root/scripts/$1" > "$LOG/out" 2>&1
}

case="triggers pending counts as installed"
run install-deps.sh STATES="xterm=triggers-pending kitty=triggers-awaited" || fail "status $?"
[ ! -e "$LOG/apt" ] || fail "apt-get ran: $(cat "$LOG/apt")"

case="a missing package is installed, alone"
run install-deps.sh STATES="xterm=not-installed" || fail "status $?"
grep -q -- "install -y --no-install-recommends xterm$" "$LOG/apt" || fail "apt: $(cat "$LOG/apt")"

case="a busy lock is waited for"
run install-deps.sh STATES="xterm=not-installed" LOCKED=2 || fail "status $? $(cat "$LOG/out")"
[ "$(grep -c update "$LOG/apt")" = 3 ] || fail "apt: $(cat "$LOG/apt")"
grep -q "install -y" "$LOG/apt" || fail "not installed: $(cat "$LOG/apt")"
grep -q "holds the lock; waiting" "$LOG/out" || fail "no word of the wait"

case="another failure is not waited on"
cat > "$work/bin/apt-get" <<'SH'
#!/usr/bin/env bash
echo "$*" >> "$LOG/apt"
echo "E: Unable to locate package xterm" >&2
exit 100
SH
run install-deps.sh STATES="xterm=not-installed" && fail "succeeded"
[ "$(wc -l < "$LOG/apt")" = 1 ] || fail "apt ran $(wc -l < "$LOG/apt") times"

case="the port moves the stand-in and the client's URL"
run run.sh TAVRIN_SERVICE_PORT=47999 || fail "status $? $(tail -5 "$LOG/out")"
grep -q -- "-DTAVRIN_SERVICE_URL=http://127.0.0.1:47999" "$LOG/cmake" || fail "cmake: $(cat "$LOG/cmake")"
grep -q -- "--port 47999" "$LOG/service" || fail "service: $(cat "$LOG/service" 2>/dev/null)"
[ -e "$LOG/client" ] || fail "the client did not start"

# Without the variable, the stand-in takes the port of the client's compiled
# default URL (nothing here listens on it: the service is a stand-in).
case="the default port is the client's compiled default"
default_port=$(sed -nE 's#^set\(TAVRIN_SERVICE_URL "http://127\.0\.0\.1:([0-9]+)".*#\1#p' "$root/CMakeLists.txt")
[ -n "$default_port" ] || fail "no default service URL in CMakeLists.txt"
run run.sh || fail "status $?"
grep -q -- "-DTAVRIN_SERVICE_URL=http://127.0.0.1:$default_port" "$LOG/cmake" || fail "cmake: $(cat "$LOG/cmake")"
grep -qE -- "--port $default_port( |$)" "$LOG/service" || fail "service: $(cat "$LOG/service" 2>/dev/null)"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "run script: all cases passed"
