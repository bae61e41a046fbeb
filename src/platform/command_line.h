// This process's command line as it was started (/proc/self/cmdline), the
// program name first; empty when it cannot be read. Any thread.
#pragma once

#include <string>
#include <vector>

namespace tavrin::platform {

std::vector<std::string> command_line();

}  // namespace tavrin::platform
