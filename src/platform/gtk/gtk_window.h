// One application window: a GtkWindow holding one WebKitWebView that shows
// one of the embedded pages, with its own user content manager (so that a
// bridge message names its window) and the page's listened-event counts.
//
// A window created visible goes on screen once its page's first load has
// finished (or failed), at the latest after a bound, never as an empty frame;
// until then it counts as visible. A transparent window with a corner radius
// is cut to its rounded shape, at its current size, while the screen has no
// compositor.
//
// Main thread only. The owner (GtkApp) is told of close requests, bridge
// messages, navigations and the window's destruction through WindowHost.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/glib/owners.h"

namespace tavrin::platform::gtk {

class GtkWindowImpl;

// What a window reports to its owner. Main thread.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // A bridge message from the window's page; the host answers it now, or
  // keeps the reply for a call that waits (a service's, or one whose bytes
  // are still on their way).
  virtual void on_message(GtkWindowImpl& window, JSCValue* message,
                          WebKitScriptMessageReply* reply) = 0;
  // A user message from the window's own page (the page extension's); true
  // when it was handled.
  virtual bool on_user_message(GtkWindowImpl& window, WebKitUserMessage* message) = 0;
  // The user (or window.close) asks to close the window: true keeps it.
  virtual bool on_close_request(GtkWindowImpl& window) = 0;
  // The toplevel is being destroyed; the object may be released afterwards
  // (not during this call).
  virtual void on_destroyed(GtkWindowImpl& window) = 0;
  // A link or new-window request to a URI outside the application's origin.
  virtual void on_external_link(GtkWindowImpl& window, const std::string& uri) = 0;
  // The application menu's Quit (Ctrl+Q) pressed in the window.
  virtual void on_quit_shortcut(GtkWindowImpl& window) = 0;
  // The window's page process ended, before its page is loaded again.
  virtual void on_page_ended(GtkWindowImpl& window) = 0;
  // The page of a window whose page process ended has loaded again.
  virtual void on_page_reloaded(GtkWindowImpl& window) = 0;
  // The interface language of the pages ("ru", "en"), for the buttons of
  // the dialogs a page's alert() and confirm() open.
  virtual std::string_view dialog_language() const = 0;
};

struct WebViewSetup {
  WebKitWebContext* context = nullptr;
  std::span<WebKitUserScript* const> scripts;  // added to the page, in order
  bool controlled_by_automation = false;
  // A view of the same application whose web process the new view shares
  // (its context and automation flag are then taken from it); null: a
  // process of its own.
  WebKitWebView* related = nullptr;
};

// Logical geometry in points; the callers scale it to physical pixels.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(WindowHost& host, WindowOptions options);
  ~GtkWindowImpl() override;
  GtkWindowImpl(const GtkWindowImpl&) = delete;
  GtkWindowImpl& operator=(const GtkWindowImpl&) = delete;

  // Builds the widgets, applies every option and starts loading the page.
  Status create(const WebViewSetup& setup);

  // Window
  const std::string& label() const override { return options_.label; }
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Status set_position(Point logical) override;
  Result<bool> is_visible() override;
  Status set_decorations(bool on) override;
  Status set_always_on_top(bool on) override;
  Status set_skip_taskbar(bool on) override;
  Status set_focusable(bool on) override;
  Status set_all_workspaces(bool on) override;
  Result<void*> native_handle() override;

  // Further operations and queries of the framework's window interface.
  Status toggle_maximize();
  Status request_close();  // goes through the close request
  Status toggle_devtools();
  std::string title() const;
  int scale_factor() const;
  Rect inner_rect() const;      // client area in screen coordinates
  Rect outer_rect() const;      // with the frame, when the system draws one
  Rect webview_rect() const;    // web view inside the window
  GdkMonitor* monitor() const;  // null when unknown
  bool is_decorated() const;
  bool is_resizable() const;
  bool is_closable() const;
  bool is_enabled() const;
  bool is_focused() const;
  bool is_maximized() const;
  bool is_minimized() const;
  bool is_fullscreen() const;
  bool is_always_on_top() const { return always_on_top_; }
  bool destroyed() const { return destroyed_; }

  GtkWindow* gtk_window() const { return GTK_WINDOW(window_.get()); }
  WebKitWebView* web_view() const { return view_.get(); }

  // Page event bookkeeping: counts per event name, reset when a new page
  // starts loading.
  void add_listened(std::string_view event);
  void remove_listened(std::string_view event);
  bool listens(std::string_view event) const;
  // Calls the page's dispatch with an event name and payload that are both
  // JSON texts already validated by the caller.
  void dispatch_event(std::string_view event_json, std::string_view payload_json);

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                             gpointer self);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer self);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer self);
  static void on_composited_changed(GdkScreen*, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);
  static void on_size_allocate(GtkWidget*, GdkRectangle* allocation, gpointer self);
  static gboolean on_first_show_bound(gpointer self);
  static gboolean on_quit_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer self);
  Status alive() const;
  void disconnect();
  // The deferred first show of a window created visible; dropped by an
  // explicit show or hide.
  void show_loaded();
  void drop_first_show();
  // Without a compositor transparent pixels are black: the window of
  // `width` x `height` is cut to its rounded shape; with one, it keeps its
  // whole rectangle.
  void cut_corners_unless_composited(int width, int height);
  void cut_corners_to_window();

  WindowHost& host_;
  WindowOptions options_;
  GObjectPtr<GtkWidget> window_;
  GObjectPtr<WebKitWebView> view_;
  GObjectPtr<WebKitUserContentManager> content_;
  GObjectPtr<GtkAccelGroup> accels_;
  GdkWindowState state_ = static_cast<GdkWindowState>(0);
  bool always_on_top_ = false;
  bool destroyed_ = false;
  gint64 last_crash_us_ = 0;
  bool reloading_ = false;         // loading the page again after its process ended
  bool show_when_loaded_ = false;  // created visible, its first load not yet finished
  guint first_show_bound_ = 0;
  struct Shape {
    int width = -1, height = -1;  // 0 x 0: unshaped
  };
  Shape shape_;  // the shape last applied
  std::map<std::string, int, std::less<>> listened_;
};

}  // namespace tavrin::platform::gtk
