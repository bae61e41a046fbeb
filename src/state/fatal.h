// The one way the process ends on a fatal error: the message on standard
// error, then exit status 101.
#pragma once

#include <string_view>

namespace tavrin {

inline constexpr int kFatalStatus = 101;

[[noreturn]] void fatal(std::string_view message);

}  // namespace tavrin
