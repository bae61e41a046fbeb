// Confirmation dialogs as GTK message dialogs, modal to their parent
// window and answered through the "response" signal (no nested loop).
// Main thread.
#pragma once

#include <memory>

#include "platform/confirmation.h"

namespace tavrin::platform::gtk {

std::shared_ptr<Confirmation> make_gtk_confirmation();

}  // namespace tavrin::platform::gtk
