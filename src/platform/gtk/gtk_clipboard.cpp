// Reading back runs no nested main loop: the selection's owner is asked of
// the X server (one round trip); when it is a window of this process and the
// offer set last is still ours, its text is the clipboard's content. Asking
// for a conversion instead would spin a nested loop while the command holds
// the main one, and wait up to GTK's selection time-out on a foreign owner.
#include "platform/gtk/gtk_clipboard.h"

#include <gtk/gtk.h>

#include <string>

namespace tavrin::platform::gtk {
namespace {

// Which offer GTK currently serves, if any of ours.
struct Tracker {
  struct Offer* current = nullptr;
};

// The text GTK serves for one ownership of the selection; freed by GTK's
// clear callback when the ownership ends.
struct Offer {
  std::string text;
  std::shared_ptr<Tracker> tracker;
};

void serve(GtkClipboard*, GtkSelectionData* data, guint, gpointer user) {
  const auto* offer = static_cast<Offer*>(user);
  gtk_selection_data_set_text(data, offer->text.data(), static_cast<gint>(offer->text.size()));
}

void clear(GtkClipboard*, gpointer user) {
  auto* offer = static_cast<Offer*>(user);
  if (offer->tracker->current == offer) offer->tracker->current = nullptr;
  delete offer;
}

// Makes GTK serve `utf8` on `selection` as plain text, tracked by `tracker`;
// `storable`: the clipboard manager may keep it at exit.
bool serve_text(GtkClipboard* selection, std::string_view utf8,
                const std::shared_ptr<Tracker>& tracker, bool storable) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint n_targets = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n_targets);
  gtk_target_list_unref(list);

  auto* offer = new Offer{std::string(utf8), tracker};
  // On success GTK owns `offer` and frees it through clear(); a previous
  // offer of ours is cleared inside this call.
  const gboolean owned =
      gtk_clipboard_set_with_data(selection, targets, n_targets, serve, clear, offer);
  if (owned && storable) gtk_clipboard_set_can_store(selection, targets, n_targets);
  gtk_target_table_free(targets, n_targets);
  if (!owned) {
    delete offer;
    return false;
  }
  tracker->current = offer;
  return true;
}

class GtkClipboardSession final : public ClipboardSession {
 public:
  GtkClipboardSession(GdkDisplay* display, GtkClipboard* clipboard,
                      std::shared_ptr<Tracker> tracker, std::shared_ptr<Tracker> primary)
      : display_(display),
        clipboard_(clipboard),
        tracker_(std::move(tracker)),
        primary_(std::move(primary)) {}

  Status set_text(std::string_view utf8) override {
    if (!serve_text(clipboard_, utf8, tracker_, true))
      return Err("could not take ownership of the CLIPBOARD selection");
    return {};
  }

  Status set_primary_text(std::string_view utf8) override {
    GtkClipboard* selection = gtk_clipboard_get_for_display(display_, GDK_SELECTION_PRIMARY);
    if (selection == nullptr || !serve_text(selection, utf8, primary_, false))
      return Err("could not take ownership of the PRIMARY selection");
    return {};
  }

  Result<std::string> read_text() override {
    GdkWindow* owner = gdk_selection_owner_get_for_display(display_, GDK_SELECTION_CLIPBOARD);
    if (owner == nullptr) return Err("another program owns the clipboard");
    if (tracker_->current == nullptr) return Err("the clipboard holds another text");
    return tracker_->current->text;
  }

 private:
  GdkDisplay* display_;      // owned by GDK
  GtkClipboard* clipboard_;  // owned by GTK, one per display and selection
  std::shared_ptr<Tracker> tracker_;
  std::shared_ptr<Tracker> primary_;
};

class GtkClipboardBackend final : public Clipboard {
 public:
  Result<std::unique_ptr<ClipboardSession>> open() override {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return Err("no display");
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) return Err("no CLIPBOARD selection on this display");
    return std::make_unique<GtkClipboardSession>(display, clipboard, tracker_, primary_);
  }

 private:
  std::shared_ptr<Tracker> tracker_ = std::make_shared<Tracker>();
  std::shared_ptr<Tracker> primary_ = std::make_shared<Tracker>();
};

}  // namespace

std::shared_ptr<Clipboard> make_gtk_clipboard() { return std::make_shared<GtkClipboardBackend>(); }

void hand_over_clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
  // Nothing unless an offer of ours marked the clipboard storable and still
  // owns it (GTK forgets the mark when the selection is lost).
  gtk_clipboard_store(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD));
}

}  // namespace tavrin::platform::gtk
