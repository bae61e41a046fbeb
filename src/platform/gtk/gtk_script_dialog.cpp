#include "platform/gtk/gtk_script_dialog.h"

#include "platform/gtk/gtk_confirmation.h"

namespace tavrin::platform::gtk {
namespace {

// The engine's dialog, held until the user answers; letting go of the last
// reference closes it, as a cancel, when the window goes first.
void release(gpointer script_dialog, GClosure*) {
  webkit_script_dialog_unref(static_cast<WebKitScriptDialog*>(script_dialog));
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* script_dialog = static_cast<WebKitScriptDialog*>(data);
  if (webkit_script_dialog_get_dialog_type(script_dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(script_dialog, response == GTK_RESPONSE_ACCEPT);
  webkit_script_dialog_close(script_dialog);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

DialogLabels dialog_labels(std::string_view lang) {
  if (lang == "en") return {"OK", "Cancel"};
  return {"ОК", "Отмена"};
}

void show_script_dialog(GtkWindow* parent, WebKitScriptDialog* script_dialog,
                        const DialogLabels& labels) {
  const auto type = webkit_script_dialog_get_dialog_type(script_dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(script_dialog, TRUE);
    return;
  }
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM)
    return;  // a prompt: closed unanswered, so it gives null
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* dialog = new_message_dialog(parent, confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                         webkit_script_dialog_get_message(script_dialog));
  if (dialog == nullptr) return;  // answered as cancelled
  if (confirm) gtk_dialog_add_button(GTK_DIALOG(dialog), labels.cancel, GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), labels.ok, GTK_RESPONSE_ACCEPT);
  // A question is not answered yes by a stray Enter.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog),
                                  confirm ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response),
                        webkit_script_dialog_ref(script_dialog), release,
                        static_cast<GConnectFlags>(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace tavrin::platform::gtk
