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
// Main thread: the callback runs there, from the GLib main loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app.h"

namespace tavrin::platform::gtk {

using SecondLaunch =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

// `args`: this process's arguments after the program name, handed over
// when another instance runs.
std::unique_ptr<Service> make_instance_guard(std::vector<std::string> args, SecondLaunch callback);

}  // namespace tavrin::platform::gtk
