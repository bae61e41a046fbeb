#include "platform/gtk/gtk_panels.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib names its status type with a macro that hides ours.
#undef Status

#include "platform/glib/owners.h"

namespace tavrin::platform::gtk {
namespace {

constexpr char kKeepAbove[] = "tavrin-panel-keep-above";
constexpr char kSticky[] = "tavrin-panel-sticky";
constexpr char kPanel[] = "tavrin-panel";

// The floating window level, that of keep-above windows.
constexpr int64_t kFloatingLevel = 3;

constexpr char kOverrideRedirect[] = "tavrin-panel-override-redirect";

// Makes the realized, unmapped window override-redirect.
void leave_to_itself(GtkWidget* w, gpointer = nullptr) {
  if (GdkWindow* gdk = gtk_widget_get_window(w)) gdk_window_set_override_redirect(gdk, TRUE);
}

bool flag(GtkWindow* w, const char* key) { return g_object_get_data(G_OBJECT(w), key) != nullptr; }
void set_flag(GtkWindow* w, const char* key, bool on) {
  g_object_set_data(G_OBJECT(w), key, on ? GINT_TO_POINTER(1) : nullptr);
}

// Whether the window is override-redirect (left out of the window manager's
// hands): the X server's answer once the X window exists, else what it will be.
bool override_redirect(GtkWindow* w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  if (gdk == nullptr) return flag(w, kOverrideRedirect);
  if (!GDK_IS_X11_WINDOW(gdk)) return false;
  XWindowAttributes attributes;
  if (XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &attributes) == 0)
    return false;
  return attributes.override_redirect != False;
}

class GtkPanels final : public PanelLayer {
 public:
  std::optional<uintptr_t> become_panel(void* native) override {
    GtkWindow* w = GTK_WINDOW(native);
    const auto previous = reinterpret_cast<uintptr_t>(G_OBJECT_GET_CLASS(w));
    // The type hint can change only while the window is unmapped. It tells
    // compositors what the window is; the window manager never sees it.
    if (!gtk_widget_get_mapped(GTK_WIDGET(w)))
      gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    set_flag(w, kPanel, true);
    return previous;
  }

  void apply(void* native, const PanelValues& v) override {
    GtkWindow* w = GTK_WINDOW(native);
    const bool activating = (v.style_mask & kStyleNonactivatingPanel) == 0;
    gtk_window_set_accept_focus(w, activating);
    gtk_window_set_focus_on_map(w, activating);
    if (v.style_mask == kStyleNonactivatingPanel) {
      gtk_window_set_decorated(w, FALSE);
      gtk_window_set_resizable(w, FALSE);
    }
    const bool sticky = (v.collection_behavior & kBehaviorCanJoinAllSpaces) != 0;
    if (sticky)
      gtk_window_stick(w);
    else
      gtk_window_unstick(w);
    set_flag(w, kSticky, sticky);
    const bool out_of_cycle = (v.collection_behavior & kBehaviorIgnoresCycle) != 0;
    gtk_window_set_skip_taskbar_hint(w, out_of_cycle);
    gtk_window_set_skip_pager_hint(w, out_of_cycle);
    const bool above = v.level > 0 || (v.collection_behavior & kBehaviorFullScreenAuxiliary) != 0;
    gtk_window_set_keep_above(w, above);
    set_flag(w, kKeepAbove, above);
    // Window managers stack a focused full-screen window above every keep-
    // above one. Above that level the window is left out of the window
    // manager's hands (override-redirect, as menus and tooltips are): it is
    // stacked by its own raise, is never given the focus, and still gets
    // the pointer's clicks. The X attribute counts only from the next map.
    if (v.level >= kScreenSaverLevel && !gtk_widget_get_mapped(GTK_WIDGET(w))) {
      if (gtk_widget_get_realized(GTK_WIDGET(w)))
        leave_to_itself(GTK_WIDGET(w));
      else if (!flag(w, kOverrideRedirect))  // the X window is made at the first show
        g_signal_connect(w, "realize", G_CALLBACK(leave_to_itself), nullptr);
      set_flag(w, kOverrideRedirect, true);
    }
    if (v.clear_background || !v.opaque) {
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(w))))
        if (!gtk_widget_get_realized(GTK_WIDGET(w))) gtk_widget_set_visual(GTK_WIDGET(w), rgba);
      gtk_widget_set_app_paintable(GTK_WIDGET(w), TRUE);
    }
    if (!v.has_shadow) {
      auto css = adopt(gtk_css_provider_new());
      gtk_css_provider_load_from_data(css.get(), "decoration { box-shadow: none; }", -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w)),
                                     GTK_STYLE_PROVIDER(css.get()),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
  }

  PanelReadback read_back(void* native) override {
    GtkWindow* w = GTK_WINDOW(native);
    PanelReadback r;
    const bool above = flag(w, kKeepAbove);
    r.level = override_redirect(w) ? kScreenSaverLevel : above ? kFloatingLevel : 0;
    if (flag(w, kSticky)) r.collection_behavior |= kBehaviorCanJoinAllSpaces;
    if (gtk_window_get_skip_taskbar_hint(w) && gtk_window_get_skip_pager_hint(w))
      r.collection_behavior |= kBehaviorIgnoresCycle;
    if (above) r.collection_behavior |= kBehaviorFullScreenAuxiliary;
    if (!gtk_window_get_accept_focus(w) && flag(w, kPanel))
      r.style_mask |= kStyleNonactivatingPanel;
    if (gtk_window_get_decorated(w)) r.style_mask |= 0x1 | 0x2 | 0x4;  // titled, closable, mini
    if (gtk_window_get_resizable(w)) r.style_mask |= 0x8;
    return r;
  }

  Status order_front_regardless(void* native) override {
    GtkWidget* w = GTK_WIDGET(native);
    gtk_widget_show(w);
    if (GdkWindow* gdk = gtk_widget_get_window(w)) gdk_window_raise(gdk);
    return {};
  }
};

}  // namespace

std::shared_ptr<PanelLayer> make_gtk_panels() { return std::make_shared<GtkPanels>(); }

}  // namespace tavrin::platform::gtk
