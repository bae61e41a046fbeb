// The single-instance guard: the framework service "single_instance".
//
// The first process holds a lock file and listens on a Unix domain socket
// in a private directory of the user's runtime directory (mode 0700, owned
// by the user). A later launch connects, checks that the listener runs as
// the same user, hands over its arguments and working directory and ends
// its start before any window exists: with status 0 once the listener has
// acknowledged them, else with status 1 and one line on standard error
// saying why (within 5 s; it tries again while the listener is busy). The
// listener accepts only peers of the same user and reads what they send as
// untrusted text: bounded, JSON, an array of strings; anything else is
// dropped unacknowledged. Each connection has 2 s for its whole message;
// at most 16 are open at once, and newer ones are answered busy and closed.
//
// The listener runs on a thread of its own from the check on, so that a
// hand-over is acknowledged while this instance is still starting or its
// main thread waits; what it takes is handed to the callback on the main
// loop once the application is built.
//
// Main thread: check_instance, and the callback (from the GLib main loop).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"

namespace tavrin::platform::gtk {

using SecondLaunch =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

// A launch's first step. `exit_status` set: another instance runs and this
// launch ends with it (0 handed over, 1 not; the line is written). Else this
// process is the instance and `guard` the framework service
// "single_instance" that delivers later launches.
struct InstanceCheck {
  std::optional<int> exit_status;
  std::unique_ptr<Service> guard;
};

// `identifier`: the application's identifier (names the private
// directory); `args`: this process's arguments after the program name,
// handed over when another instance runs.
InstanceCheck check_instance(const std::string& identifier, std::vector<std::string> args,
                             SecondLaunch callback);

}  // namespace tavrin::platform::gtk
