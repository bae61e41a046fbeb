// The CLIPBOARD selection through GTK. The process serves the text it set
// until another owner takes the selection.
//
// Threads: main thread only (GTK).
#pragma once

#include <memory>

#include "platform/clipboard.h"

namespace tavrin::platform::gtk {

std::shared_ptr<Clipboard> make_gtk_clipboard();

}  // namespace tavrin::platform::gtk
