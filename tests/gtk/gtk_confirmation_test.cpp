// The GTK confirmation dialog for real: its text is shown as given, never
// read as markup, within the screen's width however long its words, and each
// answer reaches `done` once.
#include "platform/gtk/gtk_confirmation.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform::gtk {
namespace {

// Goes through every toplevel window and keeps the last mapped message dialog, or null when there
// is none. The test relies on both results: a dialog after `ask`, null once it has been answered.
GtkMessageDialog* open_dialog() {
  GtkMessageDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it != nullptr; it = it->next)
    if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data)))
      found = GTK_MESSAGE_DIALOG(it->data);
  // Frees only the list; the windows in it still belong to GTK.
  g_list_free(all);
  return found;
}

// Hidden labels are skipped, so a dialog with one visible text gives a vector of one element.
std::vector<std::string> label_texts(GtkMessageDialog* dialog) {
  std::vector<std::string> out;
  GList* children =
      gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(dialog)));
  for (GList* it = children; it != nullptr; it = it->next)
    if (GTK_IS_LABEL(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      out.emplace_back(gtk_label_get_text(GTK_LABEL(it->data)));
  g_list_free(children);
  return out;
}

// Runs the main loop until nothing is pending and never blocks, because FALSE makes each iteration
// return at once.
void settle() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

TEST(GtkConfirmation, TheTextIsShownAsGivenAndEachAnswerIsReportedOnce) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  auto confirmation = make_gtk_confirmation();
  // Read as markup, `<b>x</b>&amp;` would come back from the label as `x&`, so comparing the
  // label's text with this string tells the two apart.
  const std::string markup_like =
      "Войти в ТАВРИН как \u2068<b>x</b>&amp;@b.c\u2069?\nТекущий аккаунт будет заменён этим.";
  // 254 characters without a blank: one word of about 2,400 pixels.
  const std::string long_word =
      "Войти в ТАВРИН как \u2068" + std::string(242, 'a') + "@example.org\u2069?";
  struct Case {
    // A reference to one of the strings above, which outlive the loop; copying a Case does not
    // copy the text.
    const std::string& text;
    gint response;
    bool want;
  };
  for (const Case c :
       {Case{markup_like, GTK_RESPONSE_ACCEPT, true}, Case{long_word, GTK_RESPONSE_CANCEL, false},
        Case{markup_like, GTK_RESPONSE_DELETE_EVENT, false}}) {
    std::vector<bool> answers;
    ASSERT_TRUE(confirmation->ask(nullptr, {c.text, "Войти", "Отмена"},
                                  [&](bool accepted) { answers.push_back(accepted); }));
    settle();
    GtkMessageDialog* dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(label_texts(dialog), std::vector<std::string>{c.text});
    // Starts as TRUE so that the check passes only if the property was really read as false.
    gboolean markup = TRUE;
    g_object_get(dialog, "use-markup", &markup, nullptr);
    EXPECT_FALSE(markup);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "ТАВРИН");
    gint min_width = 0, natural_width = 0;
    gtk_widget_get_preferred_width(GTK_WIDGET(dialog), &min_width, &natural_width);
    EXPECT_LE(natural_width, 800) << "the buttons stay on a 1440-pixel screen";

    gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    settle();
    // Comparing whole vectors checks the count with the value: no answer, or the same answer
    // twice, fails as well.
    EXPECT_EQ(answers, std::vector<bool>{c.want}) << c.response;
    EXPECT_EQ(open_dialog(), nullptr) << "the dialog is gone";
  }
}

}  // namespace
}  // namespace tavrin::platform::gtk
