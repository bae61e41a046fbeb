// Text from outside (user input, links, other processes) made safe for one
// diagnostic line: control characters and backslashes are escaped, so that
// such text can neither split a line nor forge one. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::log_text {

// "\n", "\r", "\t" and "\\" as such; other C0 controls and DEL as "\xHH".
std::string escape(std::string_view text);

// An argument as an error quotes it: whole up to kExcerptBytes, else its
// first bytes (cut before a UTF-8 sequence, never inside one) and
// "… (N bytes)", so that an error never carries a huge input back.
constexpr size_t kExcerptBytes = 64;
std::string excerpt(std::string_view text);

}  // namespace tavrin::log_text
