// The session-bus peers that may act on the tray item: the desktop's
// StatusNotifier host as far as the bus can tell it. They are the unique
// name owning org.kde.StatusNotifierWatcher and the owners of the hosts'
// names: those in the watcher's RegisteredStatusNotifierHosts where it has
// that property, else every org.kde.StatusNotifierHost-* and
// org.freedesktop.StatusNotifierHost-* (the names hosts take by protocol).
// The names are followed as they change owner and as the watcher reports
// hosts coming and going. Any peer of the same user can still take a host's
// name: the bus knows no more of a peer than the names it owns.
//
// Main thread: every call and every callback.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>

namespace tavrin::platform::gtk {

class HostCallers {
 public:
  explicit HostCallers(GDBusConnection* bus);
  ~HostCallers();
  HostCallers(const HostCallers&) = delete;
  HostCallers& operator=(const HostCallers&) = delete;

  // Runs `act` (which answers `invocation`) when the caller is a host; a
  // caller not known to be one while the names are still being looked up is
  // held until they are. Any other caller is answered
  // org.freedesktop.DBus.Error.AccessDenied, and the first refusal of each
  // caller is logged. Calls still held when this goes are answered with an
  // error.
  void admit(GDBusMethodInvocation* invocation, std::function<void()> act);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tavrin::platform::gtk
