/*
 * Folds several sources of screen change into one deferred callback. The constructor connects the
 * GDK screen signals and, on X11, a filter on the root window. Their handlers only call
 * schedule(), where a non-zero idle_ means a notice is already pending. The idle source, the
 * filter and the signal handlers hold a raw pointer to the object, so the destructor removes them.
 */
#include "platform/gtk/monitor_watch.h"

#include <gdk/gdkx.h>
// Xlib names its status type with a macro that hides ours.
#undef Status

namespace tavrin::platform::gtk {

MonitorWatch::MonitorWatch(std::function<void()> changed) : changed_(std::move(changed)) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
  screen_ = gdk_display_get_default_screen(display);
  g_signal_connect(screen_, "monitors-changed", G_CALLBACK(on_screen), this);
  g_signal_connect(screen_, "size-changed", G_CALLBACK(on_screen), this);
  if (GDK_IS_X11_DISPLAY(display)) {
    root_ = gdk_screen_get_root_window(screen_);
    workarea_atom_ = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WORKAREA");
    // Setting the event mask replaces it, so the bits already selected are ORed back in.
    gdk_window_set_events(
        root_, static_cast<GdkEventMask>(gdk_window_get_events(root_) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(root_, on_root, this);
  }
}

MonitorWatch::~MonitorWatch() {
  if (idle_ != 0) g_source_remove(idle_);
  if (root_ != nullptr) gdk_window_remove_filter(root_, on_root, this);
  if (screen_ != nullptr) g_signal_handlers_disconnect_by_data(screen_, this);
}

void MonitorWatch::on_screen(GdkScreen*, gpointer self) {
  static_cast<MonitorWatch*>(self)->schedule();
}

GdkFilterReturn MonitorWatch::on_root(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* watch = static_cast<MonitorWatch*>(self);
  const auto* x = static_cast<const XEvent*>(xevent);
  if (x->type == PropertyNotify && x->xproperty.atom == watch->workarea_atom_) watch->schedule();
  return GDK_FILTER_CONTINUE;
}

void MonitorWatch::schedule() {
  if (idle_ == 0) idle_ = g_idle_add(on_idle, this);
}

gboolean MonitorWatch::on_idle(gpointer self) {
  auto* watch = static_cast<MonitorWatch*>(self);
  // Cleared before the callback, so that a change raised while it runs queues a fresh idle instead
  // of being skipped by schedule().
  watch->idle_ = 0;
  watch->changed_();
  return G_SOURCE_REMOVE;
}

}  // namespace tavrin::platform::gtk
