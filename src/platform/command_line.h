// This process's command line and executable. Any thread.
#pragma once

#include <string>
#include <vector>

namespace tavrin::platform {

// The command line as the process was started (/proc/self/cmdline), the
// program name first; empty when it cannot be read.
std::vector<std::string> command_line();

// The absolute path of the running executable, links resolved, read from
// /proc/self/exe now; empty when it cannot be read. Read it before anything
// may replace the file: once it has been renamed over, the link names the
// old, deleted file.
std::string executable_path();

}  // namespace tavrin::platform
