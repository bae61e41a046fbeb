// The dialogs of a page's alert() and confirm(): the client's own message
// dialog in place of the web engine's, with the buttons in the interface
// language, modal to the page's window and answered without a nested loop.
// prompt() is answered as cancelled and a page's leave question as leave:
// no page of the client asks either.
//
// Main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

namespace tavrin::platform::gtk {

struct DialogLabels {
  const char* ok;
  const char* cancel;
};

// The button texts of a language ("ru", "en"); Russian for any other.
DialogLabels dialog_labels(std::string_view lang);

// Answers `dialog` (of a script-dialog signal) with a dialog over `parent`.
void show_script_dialog(GtkWindow* parent, WebKitScriptDialog* dialog, const DialogLabels& labels);

}  // namespace tavrin::platform::gtk
