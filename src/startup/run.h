// Process start: builds the application and runs the event loop.
#pragma once

#include <string>
#include <vector>

namespace tavrin {

// `args`: the process's arguments after the program name (sign-in links).
// Main thread. Does not return while the system runs; returns the exit status.
int run(std::vector<std::string> args);

}  // namespace tavrin
