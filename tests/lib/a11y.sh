# Sourced by the test wrappers, inside a private session bus: starts the
# accessibility bus launcher, waits (up to a minute: the machine may be
# loaded) until it owns its name and leaves its process id in
# TAVRIN_A11Y_PID (the caller stops it by that id). A launcher that does not
# come up is stopped here, and the call fails.
tavrin_start_a11y_bus() {
  /usr/libexec/at-spi-bus-launcher &
  TAVRIN_A11Y_PID=$!
  local deadline=$((SECONDS + 60))
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q "boolean true"; do
    if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$TAVRIN_A11Y_PID" 2>/dev/null; then
      echo "the accessibility bus did not come up" >&2
      kill "$TAVRIN_A11Y_PID" 2>/dev/null || true
      wait "$TAVRIN_A11Y_PID" 2>/dev/null || true
      return 1
    fi
    sleep 0.05
  done
}
