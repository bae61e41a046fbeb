// Synthetic keys through the X server's XTEST extension. The events reach
// the window that has the X input focus.
//
// Threads: main thread only. Each source opens its own X connection.
#pragma once

#include <memory>

#include "platform/keys.h"

namespace tavrin::platform::x11 {

std::shared_ptr<SyntheticKeys> make_xtest_keys();

}  // namespace tavrin::platform::x11
