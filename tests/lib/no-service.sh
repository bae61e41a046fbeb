#!/usr/bin/env bash
# Runs COMMAND where nothing answers at the client's service URL, whatever
# else runs on the machine (a stand-in started by scripts/run.sh included):
# for the tests that start the client without a service of their own. Where
# the system allows it, the run gets a network namespace of its own (its
# loopback up, nothing listening); elsewhere it takes the port's lock
# (tests/lib/service.sh) and holds the port itself, bound and never
# listening, so that the client's requests are refused.
#
# Usage: no-service.sh SERVICE_URL COMMAND...
set -euo pipefail
self=$(readlink -f "$0")
. "$(dirname "$self")/service.sh"

url=$1
shift

if [ "${TAVRIN_NO_SERVICE_STAGE:-}" = netns ]; then
  unset TAVRIN_NO_SERVICE_STAGE
  tavrin_loopback_up
  exec "$@"
fi
tavrin_netns_exec TAVRIN_NO_SERVICE_STAGE=netns "$self" "$url" "$@" || true

port=$(tavrin_service_port "$url")
tavrin_port_lock "$port"
holder_log=$(mktemp)
perl -MSocket -e '
  socket(my $s, PF_INET, SOCK_STREAM, 0) or die "socket: $!\n";
  bind($s, pack_sockaddr_in($ARGV[0], inet_aton("127.0.0.1"))) or die "bind 127.0.0.1:$ARGV[0]: $!\n";
  $| = 1; print "held\n"; sleep' "$port" >"$holder_log" 2>&1 &
holder=$!
trap 'kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; rm -f "$holder_log"' EXIT
until grep -q held "$holder_log" || ! kill -0 "$holder" 2>/dev/null; do sleep 0.05; done
if ! grep -q held "$holder_log"; then
  echo "another program holds 127.0.0.1:$port, the test build's service port: $(cat "$holder_log")" >&2
  exit 1
fi
status=0
"$@" || status=$?
exit "$status"
