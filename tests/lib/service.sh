# Sourced by the wrappers that run the stand-in service on the fixed port the
# client was built for, and by the one that keeps every service away from a
# client (tests/lib/no-service.sh).
#
# tavrin_service_port URL: prints PORT of http://127.0.0.1:PORT, or fails.
#
# tavrin_service_stages SELF PORT ARGS...: moves the run to a loopback of its
# own, then onto a display and a session bus of its own, by running SELF
# again with TAVRIN_E2E_STAGE set (SELF is the wrapper, ARGS its arguments);
# returns only in the last stage, "session", inside both. Where the system
# allows it, the run gets a network namespace of its own: there
# 127.0.0.1:PORT belongs to this run alone, whatever else listens on the
# machine's loopback. Elsewhere runs queue on a lock file for the port, and
# a port held by anything else fails the service start. The display stage
# gives the run private HOME and XDG directories under a scratch directory
# (TAVRIN_E2E_SCRATCH), removed when the run ends.
#
# tavrin_start_service BINARY PORT DIR: starts the service with the control
# interface and its database and log in DIR, waits until it listens (up to a
# minute), leaves
# its process id in TAVRIN_SERVICE_PID (the caller stops it by that id) and
# exports TAVRIN_SERVICE_BASE and TAVRIN_SERVICE_LOG. A service that does not
# come up is stopped here, and the call fails.

tavrin_service_port() {
  local port
  port=$(sed -nE 's#^http://127\.0\.0\.1:([0-9]+)/?$#\1#p' <<<"$1")
  if [ -z "$port" ]; then
    echo "the service URL must be http://127.0.0.1:PORT, not $1" >&2
    return 1
  fi
  echo "$port"
}

tavrin_loopback_up() {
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

# tavrin_netns_exec VAR=VALUE COMMAND...: runs COMMAND in a network namespace
# of its own (with VAR=VALUE in its environment) in place of this shell;
# returns 1 where the system allows none.
tavrin_netns_exec() {
  local mark=$1
  shift
  if unshare --net true 2>/dev/null; then
    exec env "$mark" unshare --net "$@"
  elif unshare --user --map-root-user --net true 2>/dev/null; then
    exec env "$mark" unshare --user --map-root-user --net "$@"
  fi
  return 1
}

# tavrin_port_lock PORT: on the shared loopback, waits until no other run of
# ours uses PORT, and holds it (file descriptor 9) until this shell ends.
tavrin_port_lock() {
  echo "no network namespace: using the shared loopback, one run at a time" >&2
  exec 9>"${TMPDIR:-/tmp}/tavrin-e2e-service-$1.lock"
  flock 9
}

tavrin_service_stages() {
  local self=$1 port=$2
  shift 2
  case "${TAVRIN_E2E_STAGE:-}" in
    "")
      tavrin_netns_exec TAVRIN_E2E_STAGE=netns "$self" "$@" || true
      tavrin_port_lock "$port"
      exec env TAVRIN_E2E_STAGE=display "$self" "$@"
      ;;
    netns)
      tavrin_loopback_up
      exec env TAVRIN_E2E_STAGE=display "$self" "$@"
      ;;
    display)
      local scratch status=0
      scratch=$(mktemp -d)
      . "$(dirname "${BASH_SOURCE[0]}")/private-dirs.sh"
      tavrin_private_dirs "$scratch"
      TAVRIN_E2E_SCRATCH=$scratch TAVRIN_E2E_STAGE=session \
        "$(dirname "${BASH_SOURCE[0]}")/xvfb-run.sh" -s "-screen 0 1440x900x24" dbus-run-session -- \
        "$self" "$@" || status=$?
      rm -rf "$scratch"
      exit "$status"
      ;;
    session) ;;
    *)
      echo "unknown stage $TAVRIN_E2E_STAGE" >&2
      exit 1
      ;;
  esac
}

tavrin_start_service() {
  local binary=$1 port=$2 dir=$3
  local log=$dir/service.log
  "$binary" --port "$port" --test-control --db "$dir/service.db" >"$log" 2>&1 &
  TAVRIN_SERVICE_PID=$!
  # Up to a minute: the machine may be loaded.
  local deadline=$((SECONDS + 60))
  until grep -q "listening on" "$log" || [ "$SECONDS" -ge "$deadline" ]; do
    kill -0 "$TAVRIN_SERVICE_PID" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "listening on" "$log"; then
    echo "the stand-in service did not start on port $port:" >&2
    cat "$log" >&2
    kill "$TAVRIN_SERVICE_PID" 2>/dev/null || true
    wait "$TAVRIN_SERVICE_PID" 2>/dev/null || true
    return 1
  fi
  export TAVRIN_SERVICE_BASE=http://127.0.0.1:$port TAVRIN_SERVICE_LOG=$log
}
