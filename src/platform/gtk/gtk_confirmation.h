// Confirmation dialogs as GTK message dialogs, modal to their parent
// window and answered through the "response" signal (no nested loop).
// Main thread.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "platform/confirmation.h"

namespace tavrin::platform::gtk {

std::shared_ptr<Confirmation> make_gtk_confirmation();

// The client's message dialog, without buttons: titled "ТАВРИН", modal and
// transient for `parent` (may be null) and destroyed with it; `text` is shown
// as it is, never read as markup. Null when it cannot be made.
GtkWidget* new_message_dialog(GtkWindow* parent, GtkMessageType type, const char* text);

}  // namespace tavrin::platform::gtk
