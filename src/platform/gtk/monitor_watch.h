// Notice of changes of the monitors and of their work areas: the screen's
// monitor and size signals, and on X11 the root window's _NET_WORKAREA,
// which the window manager rewrites whenever a panel reserves or gives back
// a strip of the screen (a monitors-changed signal does not follow then).
//
// Main thread only. Bursts of changes are told once, from an idle callback.
#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace tavrin::platform::gtk {

class MonitorWatch {
 public:
  // Watches the default display's screen; nothing when there is none.
  explicit MonitorWatch(std::function<void()> changed);
  ~MonitorWatch();
  MonitorWatch(const MonitorWatch&) = delete;
  MonitorWatch& operator=(const MonitorWatch&) = delete;

 private:
  static void on_screen(GdkScreen*, gpointer self);
  static GdkFilterReturn on_root(GdkXEvent* xevent, GdkEvent*, gpointer self);
  static gboolean on_idle(gpointer self);
  void schedule();

  std::function<void()> changed_;
  GdkScreen* screen_ = nullptr;
  GdkWindow* root_ = nullptr;  // X11 only
  unsigned long workarea_atom_ = 0;
  guint idle_ = 0;
};

}  // namespace tavrin::platform::gtk
