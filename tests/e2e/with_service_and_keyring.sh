#!/usr/bin/env bash
# Runs an end-to-end test under a virtual display with the stand-in service on
# the port the client was built for and a private, unlocked keyring on a
# session bus of its own. Everything started here is stopped by its pid.
#
# The client's service URL is fixed when it is built, so the service has to
# listen on exactly that port. Where the system allows it, the test runs in a
# network namespace of its own: there 127.0.0.1:PORT belongs to this run
# alone, whatever else listens on the machine's loopback. Elsewhere runs
# queue on a lock file for the port, and a port held by anything else fails
# the run before the client starts.
#
# Usage: with_service_and_keyring.sh SERVICE_BINARY SERVICE_URL COMMAND...
set -euo pipefail

service_binary=$1
service_url=$2
shift 2
port=$(sed -nE 's#^http://127\.0\.0\.1:([0-9]+)/?$#\1#p' <<<"$service_url")
if [ -z "$port" ]; then
  echo "the service URL must be http://127.0.0.1:PORT, not $service_url" >&2
  exit 1
fi
self=$(readlink -f "$0")

loopback_up() {
  if command -v ip >/dev/null; then
    ip link set lo up
  else
    # SIOCGIFFLAGS, then SIOCSIFFLAGS with IFF_UP.
    perl -MSocket -e 'socket(my $s, AF_INET, SOCK_DGRAM, 0) or die "socket: $!";
      my $r = pack("a16 s x22", "lo", 0); ioctl($s, 0x8913, $r) or die "get flags: $!";
      my (undef, $f) = unpack("a16 s", $r);
      ioctl($s, 0x8914, pack("a16 s x22", "lo", $f | 1)) or die "set flags: $!";'
  fi
}

case "${TAVRIN_E2E_STAGE:-}" in
  "")
    if unshare --net true 2>/dev/null; then
      exec env TAVRIN_E2E_STAGE=netns unshare --net "$self" "$service_binary" "$service_url" "$@"
    elif unshare --user --map-root-user --net true 2>/dev/null; then
      exec env TAVRIN_E2E_STAGE=netns unshare --user --map-root-user --net \
        "$self" "$service_binary" "$service_url" "$@"
    fi
    echo "no network namespace: using the shared loopback, one run at a time" >&2
    exec 9>"${TMPDIR:-/tmp}/tavrin-e2e-service-$port.lock"
    flock 9
    exec env TAVRIN_E2E_STAGE=display "$self" "$service_binary" "$service_url" "$@"
    ;;
  netns)
    loopback_up
    exec env TAVRIN_E2E_STAGE=display "$self" "$service_binary" "$service_url" "$@"
    ;;
  display)
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    mkdir -p "$scratch/home" "$scratch/runtime" "$scratch/data" "$scratch/config"
    chmod 700 "$scratch/runtime"
    # Not exec: the trap removes the scratch directory afterwards.
    HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/runtime XDG_DATA_HOME=$scratch/data \
      XDG_CONFIG_HOME=$scratch/config TAVRIN_E2E_SCRATCH=$scratch TAVRIN_E2E_STAGE=session \
      "$(dirname "$self")/../lib/xvfb-run.sh" -s "-screen 0 1440x900x24" dbus-run-session -- \
      "$self" "$service_binary" "$service_url" "$@"
    exit
    ;;
  session) ;;
  *)
    echo "unknown stage $TAVRIN_E2E_STAGE" >&2
    exit 1
    ;;
esac

# Inside the display and the private session bus.
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

. "$(dirname "$self")/../lib/keyring.sh"
tavrin_start_keyring "$TAVRIN_E2E_SCRATCH"
pids+=("$TAVRIN_KEYRING_PID")

service_log=$TAVRIN_E2E_SCRATCH/service.log
"$service_binary" --port "$port" --test-control --db "$TAVRIN_E2E_SCRATCH/service.db" >"$service_log" 2>&1 &
service_pid=$!
pids+=("$service_pid")
for _ in $(seq 100); do
  grep -q "listening on" "$service_log" && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "the stand-in service did not start on port $port:" >&2
    cat "$service_log" >&2
    exit 1
  fi
  sleep 0.1
done
grep -q "listening on" "$service_log" || { echo "the stand-in service is not ready" >&2; exit 1; }

export TAVRIN_SERVICE_BASE=http://127.0.0.1:$port
status=0
"$@" || status=$?
exit "$status"
