/*
 * Asks a yes/no question without blocking: ask() builds the dialog, connects the handler, shows it
 * and returns, and the main loop later brings the answer to the caller's callback. The callback
 * waits in a heap object owned by the signal connection, so it is freed with the dialog however
 * that ends.
 */
#include "platform/gtk/gtk_confirmation.h"

#include <gtk/gtk.h>

namespace tavrin::platform::gtk {
namespace {

// If the dialog is destroyed without a response, for example along with its parent, `done` is
// dropped uncalled.
struct Pending {
  std::function<void(bool)> done;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // Moved out first, because destroying the dialog deletes `pending`; the callback then runs with
  // the dialog already gone.
  auto done = std::move(pending->done);
  // Destroying the dialog frees `pending` through the signal's notifier.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Cancel, Escape and closing the window all count as false.
  if (done) done(response == GTK_RESPONSE_ACCEPT);
}

// A word wider than the line (a long e-mail) is broken between characters,
// so the dialog and its buttons stay within the screen.
void break_long_words(GtkMessageDialog* dialog) {
  GList* children =
      gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(dialog)));
  for (GList* it = children; it != nullptr; it = it->next)
    if (GTK_IS_LABEL(it->data))
      gtk_label_set_line_wrap_mode(GTK_LABEL(it->data), PANGO_WRAP_WORD_CHAR);
  // Frees just the list; the labels still belong to the dialog.
  g_list_free(children);
}

class GtkConfirmation final : public Confirmation {
 public:
  Status ask(void* parent, const Question& q, std::function<void(bool)> done) override {
    GtkWidget* dialog = new_message_dialog(parent != nullptr ? GTK_WINDOW(parent) : nullptr,
                                           GTK_MESSAGE_QUESTION, q.text.c_str());
    // On this error `done` is never called.
    if (dialog == nullptr) return Err("the dialog cannot be created");
    gtk_dialog_add_button(GTK_DIALOG(dialog), q.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), q.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
    // Enter pressed at once cancels rather than accepts.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_response), new Pending{std::move(done)},
        [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); },
        static_cast<GConnectFlags>(0));
    gtk_window_present(GTK_WINDOW(dialog));
    return {};
  }
};

}  // namespace

// Setting the text as a property also keeps it from being a printf format, so "100%" shows
// unchanged.
GtkWidget* new_message_dialog(GtkWindow* parent, GtkMessageType type, const char* text) {
  // The text as it is: never read as markup.
  GtkWidget* dialog =
      GTK_WIDGET(g_object_new(GTK_TYPE_MESSAGE_DIALOG, "transient-for", parent, "modal", TRUE,
                              "destroy-with-parent", TRUE, "message-type", type, "buttons",
                              GTK_BUTTONS_NONE, "text", text, "use-markup", FALSE, nullptr));
  if (dialog == nullptr) return nullptr;
  break_long_words(GTK_MESSAGE_DIALOG(dialog));
  gtk_window_set_title(GTK_WINDOW(dialog), "ТАВРИН");
  return dialog;
}

std::shared_ptr<Confirmation> make_gtk_confirmation() {
  return std::make_shared<GtkConfirmation>();
}

}  // namespace tavrin::platform::gtk
