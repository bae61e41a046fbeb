// This process's command line and executable. Any thread.
#pragma once

#include <string>
#include <vector>

namespace tavrin::platform {

// The command line as the process's memory holds it now (/proc/self/cmdline),
// the program name first; empty when it cannot be read.
std::vector<std::string> command_line();

// The arguments after the program name, read once at the very start; then
// wiped from the process's memory, so that /proc/PID/cmdline, which every
// local user may read, no longer shows them (a sign-in link carries a
// session token). Main thread, before anything else reads them.
std::vector<std::string> take_arguments(int argc, char** argv);

// The absolute path of the running executable, links resolved, read from
// /proc/self/exe now; empty when it cannot be read. Read it before anything
// may replace the file: once it has been renamed over, the link names the
// old, deleted file.
std::string executable_path();

}  // namespace tavrin::platform
