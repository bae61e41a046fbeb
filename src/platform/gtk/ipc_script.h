// The page side of the command bridge (ipc.js), embedded at build time.
#pragma once

#include <span>

namespace tavrin::platform::gtk {

// The script's bytes; a NUL that is not part of the span follows them. Any
// thread.
std::span<const unsigned char> ipc_script();

}  // namespace tavrin::platform::gtk
