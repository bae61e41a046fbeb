// Follows the keyboard focus through the accessibility bus's events
// ("object:state-changed:focused", "focus:", "window:activate",
// "window:deactivate"; focus_ledger.h says what each means), on a thread of
// its own with a connection of its own, so that the focused element is known
// without searching for it. The events are registered with the bus's
// registry: applications send them only while someone listens.
//
// The thread never waits for another application: it only receives signals
// and sends calls whose answers it does not wait for (it waits for the
// session bus's answer of where the accessibility bus is). It wakes up for
// the events only.
#pragma once

#include <glib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/atspi/bus.h"
#include "platform/atspi/focus_ledger.h"
#include "platform/atspi/object_ref.h"
#include "platform/glib/owners.h"

namespace tavrin::platform::atspi {

// What capture asks of the tracked focus.
class FocusFeed {
 public:
  virtual ~FocusFeed() = default;
  // The element capture checks (FocusLedger::candidate); none when the
  // events name none or nobody is listening. Any thread.
  virtual std::optional<FocusCandidate> candidate() const = 0;
  // Asks for the listening to start again when it has stopped (the bus was
  // not there yet, or has gone); returns at once. Any thread.
  virtual void reconnect() = 0;
};

class FocusTracker final : public FocusFeed {
 public:
  // Starts the thread, which connects to the accessibility bus and starts
  // listening. Main thread (it reads the environment and takes the session
  // bus).
  FocusTracker();
  // Stops the thread and waits for it; the connection goes with it. Any
  // thread but the tracker's own.
  ~FocusTracker();
  FocusTracker(const FocusTracker&) = delete;
  FocusTracker& operator=(const FocusTracker&) = delete;

  // Any thread, both.
  std::optional<FocusCandidate> candidate() const override;
  void reconnect() override;

 private:
  // On the tracker's thread, each of these.
  void run();
  void connect();
  static void on_connected(GObject* source, GAsyncResult* result, gpointer self);
  static void on_closed(GDBusConnection* connection, gboolean remote_peer_vanished, GError* error,
                        gpointer self);
  static void on_event(GDBusConnection* connection, const gchar* sender, const gchar* path,
                       const gchar* interface, const gchar* member, GVariant* parameters,
                       gpointer self);
  void disconnect();
  // Has `step` run on the tracker's thread. Any thread.
  void post(void (*step)(FocusTracker&));

  MainContextPtr context_;
  MainLoopPtr loop_;

  // Where the accessibility bus is found; set before the thread starts.
  std::optional<std::string> environment_address_;
  GObjectPtr<GDBusConnection> session_;  // null when there is no session bus

  // The tracker's thread only.
  class Listener;
  GObjectPtr<GCancellable> connecting_;  // a connection being made
  std::unique_ptr<Listener> listener_;   // the connection listening

  mutable std::mutex mutex_;
  FocusLedger ledger_;      // guarded by mutex_
  bool listening_ = false;  // guarded by mutex_; a connection is there
  bool pending_ = false;    // guarded by mutex_; a connection is being made

  std::thread thread_;  // last: started once everything above exists
};

}  // namespace tavrin::platform::atspi
