#include "platform/gtk/gtk_confirmation.h"

#include <gtk/gtk.h>

namespace tavrin::platform::gtk {
namespace {

struct Pending {
  std::function<void(bool)> done;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  auto done = std::move(pending->done);
  // Destroying the dialog frees `pending` through the signal's notifier.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (done) done(response == GTK_RESPONSE_ACCEPT);
}

class GtkConfirmation final : public Confirmation {
 public:
  Status ask(void* parent, const Question& q, std::function<void(bool)> done) override {
    GtkWindow* owner = parent != nullptr ? GTK_WINDOW(parent) : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(
        owner, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", q.text.c_str());
    if (dialog == nullptr) return Err("the dialog cannot be created");
    gtk_window_set_title(GTK_WINDOW(dialog), "ТАВРИН");
    gtk_dialog_add_button(GTK_DIALOG(dialog), q.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), q.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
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

std::shared_ptr<Confirmation> make_gtk_confirmation() {
  return std::make_shared<GtkConfirmation>();
}

}  // namespace tavrin::platform::gtk
