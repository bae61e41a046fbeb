// Accessibility trust: whether text can be inserted through the
// accessibility interface.
//
// Threads: main thread only.
#pragma once

#include <string>

#include "platform/accessibility.h"

namespace tavrin::accessibility {

// With `prompt` the desktop may be asked to switch accessibility on; the
// answer is the state at the moment of the call, never waiting for the user.
bool ax_trusted(platform::Accessibility& ax, bool prompt);

// The start-up line "[perms] accessibility trusted: {trusted}".
std::string trust_line(bool trusted);

}  // namespace tavrin::accessibility
