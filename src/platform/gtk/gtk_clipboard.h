// The CLIPBOARD selection through GTK. The process serves the text it set
// until another owner takes the selection or, at exit, the clipboard
// manager does.
//
// Threads: main thread only (GTK).
#pragma once

#include <memory>

#include "platform/clipboard.h"

namespace tavrin::platform::gtk {

std::shared_ptr<Clipboard> make_gtk_clipboard();

// At exit: hands the text this process serves on the CLIPBOARD to the
// desktop's clipboard manager (its CLIPBOARD_MANAGER selection converted to
// SAVE_TARGETS), which then serves it in this process's place. Returns at
// once when no manager runs or the selection is another program's; a manager
// that does not answer is waited for up to GTK's limit of 10 s, in a nested
// main loop that serves its requests.
void hand_over_clipboard();

}  // namespace tavrin::platform::gtk
