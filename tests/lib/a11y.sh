# Sourced by the test wrappers, inside a private session bus: starts the
# accessibility bus launcher, waits until it owns its name and leaves its
# process id in TAVRIN_A11Y_PID (the caller stops it by that id).
tavrin_start_a11y_bus() {
  /usr/libexec/at-spi-bus-launcher &
  TAVRIN_A11Y_PID=$!
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null |
      grep -q "boolean true" && break
    sleep 0.05
  done
}
