// Synthetic keys through the X server's XTEST extension. The events reach
// the window that has the X input focus, each key as one that gives its
// symbol in the keyboard group active when it is pressed (key_lookup.h). A
// spare key given a symbol for a chord gets nothing again 3 s after its last
// use, through the GLib main loop, or when the keys are destroyed.
//
// Threads: main thread only. Each source opens its own X connection.
#pragma once

#include <memory>

#include "platform/keys.h"

namespace tavrin::platform::x11 {

std::shared_ptr<SyntheticKeys> make_xtest_keys();

}  // namespace tavrin::platform::x11
