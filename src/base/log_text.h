// Text from outside (user input, links, other processes) made safe for one
// diagnostic line: control characters and backslashes are escaped, so that
// such text can neither split a line nor forge one. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::log_text {

// "\n", "\r", "\t" and "\\" as such; other C0 controls and DEL as "\xHH".
std::string escape(std::string_view text);

}  // namespace tavrin::log_text
