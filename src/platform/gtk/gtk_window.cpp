/*
 * Puts one web page in a GTK window and passes what happens there to a host object. create()
 * builds the window, the script channel and the view, connects the handlers and starts the load
 * last; the static callbacks get the object back through their data pointer and call the host. The
 * other operations check alive() first, because the GTK object is still held after it was
 * destroyed and only destroyed_ tells the difference. A visible window waits for its first load or
 * a time bound, and an explicit show or hide ends that wait. Teardown disconnects each source of
 * callbacks before the window goes.
 */
#include "platform/gtk/gtk_window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/gtk/asset_scheme.h"
#include "platform/gtk/gtk_script_dialog.h"

namespace tavrin::platform::gtk {
namespace {

// Must equal the detail after "::" in the signal name that create() connects; if the two differ,
// the page's messages reach no handler.
constexpr char kBridgeChannel[] = "tavrin";
// In microseconds, 10,000,000, to match the differences of g_get_monotonic_time() it is compared
// with.
constexpr gint64 kCrashReloadSpacingUs = 10 * G_USEC_PER_SEC;

// Rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3. The value must be finite and fit an
// int, so set_position() tests for finiteness first.
int points(double v) { return static_cast<int>(std::lround(v)); }

// A window whose first page load has not finished by then shows all the same.
constexpr guint kFirstShowBoundSeconds = 5;

// The provider goes on this window's own style context, not on the screen, so other windows keep
// their shadow. The context holds its own reference, which lets the local one go on return.
void apply_no_shadow(GtkWidget* window) {
  auto css = adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), "decoration { box-shadow: none; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                 GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// Colours both layers: the view where the page paints nothing, and the window around or before the
// view. For example, channels 255, 128, 0 become 1.0, 0.502, 0 for the view and #ff8000 in the
// rule. With channels of 0 to 255 the rule is 37 characters long, well within the buffer.
void apply_background(GtkWidget* window, WebKitWebView* view, Rgb c) {
  const GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &rgba);
  char rule[64];
  std::snprintf(rule, sizeof rule, "window { background-color: #%02x%02x%02x; }", c.r, c.g, c.b);
  auto css = adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                 GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The rounded rectangle of `width` x `height` points with corners of `radius`.
cairo_region_t* rounded_region(int width, int height, double radius) {
  // One bit per pixel is enough, since a window shape only knows inside and outside.
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
  cairo_t* cr = cairo_create(mask);
  // The radius is held to half the shorter side, or the arcs would overlap: 300 x 40 with a radius
  // of 30 gives min(30, 150, 20) = 20, a bar with half-round ends.
  const double r = std::min({radius, width / 2.0, height / 2.0});
  cairo_new_sub_path(cr);
  // The arcs run clockwise from the top right corner, as y grows downwards. Cairo joins each arc
  // to the end of the one before with a straight line, which makes the right, bottom and left
  // edges; closing the path adds the top one.
  cairo_arc(cr, width - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, width - r, height - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, height - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_fill(cr);
  cairo_destroy(cr);
  // The region is a copy of the mask's pixels, so the surface can go at once. The caller owns the
  // region and destroys it.
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  cairo_surface_destroy(mask);
  return region;
}

// The type is tested before the cast, as other kinds of request come through the same signal. A
// request for microphone and camera together gives false, so it is refused as a whole and not
// granted in part.
bool is_audio_only(WebKitPermissionRequest* request) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return false;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  return webkit_user_media_permission_is_for_audio_device(media) &&
         !webkit_user_media_permission_is_for_video_device(media) &&
         !webkit_user_media_permission_is_for_display_device(media);
}

}  // namespace

// Touches no GTK object; that waits for create(). The host is kept by reference and must outlive
// the window object.
GtkWindowImpl::GtkWindowImpl(WindowHost& host, WindowOptions options)
    : host_(host), options_(std::move(options)) {}

// Disconnecting first means that the destroy below does not reach on_destroy(), so the host gets
// no on_destroyed() for a window its owner is dropping. A window GTK has already destroyed is not
// destroyed again.
GtkWindowImpl::~GtkWindowImpl() {
  disconnect();
  if (window_ != nullptr && !destroyed_) gtk_widget_destroy(window_.get());
}

// Each handler carries `this` as its data, and the screen, the view or the content manager may
// live on after this object, so none may keep a handler. Each member is tested because create()
// can stop halfway and leave the later ones null. The accelerator is not found by its data like
// the signals, so it is removed by its key.
void GtkWindowImpl::disconnect() {
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(window_.get()), this);
    g_signal_handlers_disconnect_by_data(window_.get(), this);
  }
  drop_first_show();
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_.get(), this);
  if (content_ != nullptr) g_signal_handlers_disconnect_by_data(content_.get(), this);
  if (accels_ != nullptr)
    gtk_accel_group_disconnect_key(accels_.get(), GDK_KEY_q, GDK_CONTROL_MASK);
}

// The size is checked before anything is made. A later failure returns with some members already
// set, and the destructor clears up what there is.
Status GtkWindowImpl::create(const WebViewSetup& setup) {
  // The check is made on the rounded size, so a width of 0.4 becomes 0 and is refused.
  const int width = points(options_.width);
  const int height = points(options_.height);
  if (width <= 0 || height <= 0) return Err("window `" + options_.label + "` has no size");

  // GTK owns a toplevel and drops it on destroy; the reference kept here leaves the pointer valid
  // after that, with destroyed_ as the mark that it is closed.
  window_ = retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* w = gtk_window();
  gtk_window_set_title(w, options_.title.c_str());
  gtk_window_set_default_size(w, width, height);
  gtk_window_set_resizable(w, options_.resizable);
  gtk_window_set_decorated(w, options_.decorations);
  if (!options_.shadow) apply_no_shadow(window_.get());
  always_on_top_ = options_.always_on_top;
  gtk_window_set_keep_above(w, options_.always_on_top);
  gtk_window_set_accept_focus(w, options_.focusable);
  // Asking for focus on map has effect only for a window that may take the focus at all.
  gtk_window_set_focus_on_map(w, options_.focusable && options_.focused);
  gtk_window_set_skip_taskbar_hint(w, options_.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, options_.skip_taskbar);
  if (options_.all_workspaces) gtk_window_stick(w);
  if (options_.position)
    gtk_window_move(w, points(options_.position->x), points(options_.position->y));
  // The visual has to be chosen before the window is realized, since its X window is created with
  // it. Where the screen has no RGBA visual the default one stays. App-paintable keeps GTK from
  // drawing the theme's background over the transparent area.
  if (options_.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_.get())))
      gtk_widget_set_visual(window_.get(), rgba);
    gtk_widget_set_app_paintable(window_.get(), TRUE);
  }

  // The view takes its content manager only at construction, so the manager and its scripts are
  // made ready first and are there for the first document.
  content_ = adopt(webkit_user_content_manager_new());
  for (WebKitUserScript* script : setup.scripts)
    webkit_user_content_manager_add_script(content_.get(), script);
  // Connected before the channel is registered, so no message can come in between and find no
  // handler.
  g_signal_connect(content_.get(), "script-message-with-reply-received::tavrin",
                   G_CALLBACK(on_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content_.get(), kBridgeChannel, nullptr))
    return Err("window `" + options_.label + "`: the bridge handler cannot be registered");

  auto settings = adopt(webkit_settings_new());
  webkit_settings_set_javascript_can_access_clipboard(settings.get(), TRUE);
  // A script cannot open a window without a user action; the requests that remain go to
  // on_create(), which makes no view either.
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  // Small pages draw fast enough without the compositor, whose GL context
  // and layer buffers were most of the web process's memory.
  webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // A related view shares the web process and the context of the other view, so the context and
  // the automation flag are given only in the second branch. These are construct properties, hence
  // g_object_new() with the whole set.
  if (setup.related != nullptr)
    view_ = retain(WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", setup.related,
                                                "user-content-manager", content_.get(), "settings",
                                                settings.get(), nullptr)));
  else
    view_ = retain(WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", setup.context, "user-content-manager",
                     content_.get(), "settings", settings.get(), "is-controlled-by-automation",
                     setup.controlled_by_automation ? TRUE : FALSE, nullptr)));
  // Transparency wins over a background colour: with both set, the colour is not applied. Rounded
  // corners are likewise handled only for a transparent window.
  if (options_.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_.get(), &clear);
    if (options_.corner_radius > 0) {
      // These three cover each case where the shape can go stale: a new X window, a new size, and
      // a compositor starting or stopping. The last is a signal of the screen, which is why
      // disconnect() has to name the screen too.
      g_signal_connect_after(window_.get(), "realize", G_CALLBACK(on_realize), this);
      g_signal_connect_after(window_.get(), "size-allocate", G_CALLBACK(on_size_allocate), this);
      g_signal_connect(gtk_widget_get_screen(window_.get()), "composited-changed",
                       G_CALLBACK(on_composited_changed), this);
    }
  } else if (options_.background) {
    apply_background(window_.get(), view_.get(), *options_.background);
  }
  // GTK gives a window that cannot be resized a height of its own choosing
  // (200) over a lower default; the view's own request holds it to its size.
  if (!options_.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_.get()), width, height);

  // All of these are connected before the load at the end, so the very first navigation already
  // passes on_decide_policy() and its end reaches on_load_changed().
  g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_.get(), "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_.get(), "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_.get(), "user-message-received", G_CALLBACK(on_user_message), this);
  g_signal_connect(view_.get(), "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(view_.get(), "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   this);
  // None of the engine's own chrome: no context menu (its Reload would
  // reload a page in the middle of a recording or a delivery), and the
  // client's own dialogs for alert() and confirm().
  g_signal_connect(view_.get(), "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_.get(), "script-dialog", G_CALLBACK(on_script_dialog), this);
  gtk_container_add(GTK_CONTAINER(window_.get()), GTK_WIDGET(view_.get()));
  // Shown inside a window that is still hidden; showing the window alone is then enough to bring
  // up the page.
  gtk_widget_show(GTK_WIDGET(view_.get()));

  // "delete-event" is a request the host may turn down, "destroy" is the end of the window
  // whatever caused it.
  g_signal_connect(window_.get(), "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_.get(), "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_.get(), "window-state-event", G_CALLBACK(on_window_state), this);
  // The application menu's Quit: accelerators come before the page's own
  // key handling.
  accels_ = adopt(gtk_accel_group_new());
  // The closure belongs to the group and holds `this`, so disconnect() must take it out before the
  // object goes.
  gtk_accel_group_connect(accels_.get(), GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(on_quit_accel), this, nullptr));
  gtk_window_add_accel_group(w, accels_.get());

  // A window shown before its page has loaded shows an empty frame first:
  // it goes on screen once the first load has finished (failed loads
  // finish too), or at the bound. Realized now all the same: it has its X
  // window.
  show_when_loaded_ = options_.visible;
  if (show_when_loaded_) {
    gtk_widget_realize(window_.get());
    first_show_bound_ = g_timeout_add_seconds(kFirstShowBoundSeconds, on_first_show_bound, this);
  }
  webkit_web_view_load_uri(view_.get(), page_url(options_.page).c_str());
  return {};
}

// Ends the wait for the first show and may be called at any time, also twice. The id is zeroed
// because removing a source that is gone makes GLib log an error.
void GtkWindowImpl::drop_first_show() {
  show_when_loaded_ = false;
  if (first_show_bound_ != 0) g_source_remove(first_show_bound_);
  first_show_bound_ = 0;
}

// Ends the wait first, so neither the time bound nor a later load shows the window again after
// someone has hidden it. Without both focus options the window is shown but not presented, and the
// focus is not asked for.
void GtkWindowImpl::show_loaded() {
  drop_first_show();
  gtk_widget_show(window_.get());
  if (options_.focused && options_.focusable) {
    gtk_window_present(gtk_window());
    gtk_widget_grab_focus(GTK_WIDGET(view_.get()));
  }
}

// With a compositor the page's own transparency rounds the corners, so the X window needs no
// shape; without one the corners are cut from the window itself. Shape {0, 0} stands for uncut.
// For example, 300 x 200 without a compositor gives {300, 200} and a cut; the same size again
// returns early; when a compositor starts, {0, 0} differs and the cut is taken off.
void GtkWindowImpl::cut_corners_unless_composited(int width, int height) {
  GdkWindow* gdk = gtk_widget_get_window(window_.get());
  if (gdk == nullptr) return;  // done when the window is realized
  const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(window_.get()));
  const Shape shape{composited ? 0 : width, composited ? 0 : height};
  if (shape.width == shape_.width && shape.height == shape_.height) return;
  shape_ = shape;
  // A null region removes the shape and makes the window a full rectangle again. An empty size
  // comes here as well, as no mask can be drawn for it.
  if (composited || width <= 0 || height <= 0) {
    gdk_window_shape_combine_region(gdk, nullptr, 0, 0);
    return;
  }
  cairo_region_t* region = rounded_region(width, height, options_.corner_radius);
  gdk_window_shape_combine_region(gdk, region, 0, 0);
  cairo_region_destroy(region);
}

// For the handlers that are not given a size: takes the current one from the X window, and does
// nothing while there is none.
void GtkWindowImpl::cut_corners_to_window() {
  GdkWindow* gdk = gtk_widget_get_window(window_.get());
  if (gdk != nullptr)
    cut_corners_unless_composited(gdk_window_get_width(gdk), gdk_window_get_height(gdk));
}

// The screen outlives the window, so this can still arrive after the window was destroyed and
// before disconnect().
void GtkWindowImpl::on_composited_changed(GdkScreen*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (!w->destroyed_) w->cut_corners_to_window();
}

// Without the reset, a window realized again at its former size would pass for already cut and
// stay square.
void GtkWindowImpl::on_realize(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->shape_ = {};  // a new X window has no shape yet
  w->cut_corners_to_window();
}

void GtkWindowImpl::on_size_allocate(GtkWidget*, GdkRectangle* allocation, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->cut_corners_unless_composited(allocation->width,
                                                                   allocation->height);
}

// Returning G_SOURCE_REMOVE ends the source, so its id is cleared beforehand and
// drop_first_show(), reached through show_loaded(), does not remove it as well.
gboolean GtkWindowImpl::on_first_show_bound(gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->first_show_bound_ = 0;
  if (w->show_when_loaded_) w->show_loaded();
  return G_SOURCE_REMOVE;
}

// An error both before create() and after the window was destroyed. The flag is needed because
// window_ stays non-null once set.
Status GtkWindowImpl::alive() const {
  if (destroyed_ || window_ == nullptr) return Err("window `" + options_.label + "` is closed");
  return {};
}

// An explicit show does not wait for the page. It also ends the pending first show, so the end of
// the load does not present the window and take the focus later.
Status GtkWindowImpl::show() {
  if (auto s = alive(); !s) return s;
  drop_first_show();
  gtk_widget_show(window_.get());
  return {};
}

// Without ending the wait, a window hidden during its first load would come back on screen when
// the load finishes.
Status GtkWindowImpl::hide() {
  if (auto s = alive(); !s) return s;
  drop_first_show();
  gtk_widget_hide(window_.get());
  return {};
}

Status GtkWindowImpl::unminimize() {
  if (auto s = alive(); !s) return s;
  gtk_window_deiconify(gtk_window());
  return {};
}

// Presenting also shows a hidden window. The view then takes the focus inside it, so that keys go
// to the page.
Status GtkWindowImpl::set_focus() {
  if (auto s = alive(); !s) return s;
  gtk_window_present(gtk_window());
  gtk_widget_grab_focus(GTK_WIDGET(view_.get()));
  return {};
}

// NaN and infinity are refused because rounding them to an integer has no defined result. GTK gets
// the rounded point, while options_ keeps the exact one: 10.5 moves to 11 and is stored as 10.5.
Status GtkWindowImpl::set_position(Point logical) {
  if (auto s = alive(); !s) return s;
  if (!std::isfinite(logical.x) || !std::isfinite(logical.y))
    return Err("window `" + options_.label + "`: the position must be finite");
  gtk_window_move(gtk_window(), points(logical.x), points(logical.y));
  options_.position = logical;
  return {};
}

// A window waiting for its first load counts as visible: it was asked for and will appear by
// itself.
Result<bool> GtkWindowImpl::is_visible() {
  if (auto s = alive(); !s) return Err(s.error());
  return show_when_loaded_ || gtk_widget_get_visible(window_.get()) != FALSE;
}

Status GtkWindowImpl::set_decorations(bool on) {
  if (auto s = alive(); !s) return s;
  gtk_window_set_decorated(gtk_window(), on);
  return {};
}

// The value is kept here as well because GTK 3 can set keep-above but has no call to read it.
Status GtkWindowImpl::set_always_on_top(bool on) {
  if (auto s = alive(); !s) return s;
  gtk_window_set_keep_above(gtk_window(), on);
  always_on_top_ = on;
  return {};
}

Status GtkWindowImpl::set_skip_taskbar(bool on) {
  if (auto s = alive(); !s) return s;
  gtk_window_set_skip_taskbar_hint(gtk_window(), on);
  gtk_window_set_skip_pager_hint(gtk_window(), on);
  return {};
}

// Focus on map follows `on` alone here, whereas create() also asks for options_.focused.
Status GtkWindowImpl::set_focusable(bool on) {
  if (auto s = alive(); !s) return s;
  gtk_window_set_accept_focus(gtk_window(), on);
  gtk_window_set_focus_on_map(gtk_window(), on);
  return {};
}

Status GtkWindowImpl::set_all_workspaces(bool on) {
  if (auto s = alive(); !s) return s;
  if (on)
    gtk_window_stick(gtk_window());
  else
    gtk_window_unstick(gtk_window());
  return {};
}

// The GtkWindow pointer, not an X window id. It is borrowed: the caller gets no reference with it.
Result<void*> GtkWindowImpl::native_handle() {
  if (auto s = alive(); !s) return Err(s.error());
  return static_cast<void*>(gtk_window());
}

Status GtkWindowImpl::toggle_maximize() {
  if (auto s = alive(); !s) return s;
  if (gtk_window_is_maximized(gtk_window()))
    gtk_window_unmaximize(gtk_window());
  else
    gtk_window_maximize(gtk_window());
  return {};
}

// Takes the same path as the close button, through on_delete(), where the host can keep the
// window. Success means that the request was made, not that the window is closed.
Status GtkWindowImpl::request_close() {
  if (auto s = alive(); !s) return s;
  gtk_window_close(gtk_window());
  return {};
}

// The inspector works only with developer extras on, so they are enabled first, and they stay on
// after it is closed. It has a web view only while it is open, which decides the direction of the
// toggle.
Status GtkWindowImpl::toggle_devtools() {
  if (auto s = alive(); !s) return s;
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_.get()), TRUE);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_.get());
  if (webkit_web_inspector_get_web_view(inspector) != nullptr)
    webkit_web_inspector_close(inspector);
  else
    webkit_web_inspector_show(inspector);
  return {};
}

// GTK gives null for a window without a title, and a std::string must not be built from null.
std::string GtkWindowImpl::title() const {
  const char* t = window_ != nullptr ? gtk_window_get_title(gtk_window()) : nullptr;
  return t != nullptr ? t : "";
}

int GtkWindowImpl::scale_factor() const {
  return window_ != nullptr ? gtk_widget_get_scale_factor(window_.get()) : 1;
}

// The position is in root window coordinates. Before the window is realized there is no GDK window
// to ask, so GTK's own idea of the position is used; a closed window gives the default rectangle.
Rect GtkWindowImpl::inner_rect() const {
  Rect r;
  if (window_ == nullptr || destroyed_) return r;
  gtk_window_get_size(gtk_window(), &r.width, &r.height);
  if (GdkWindow* gdk = gtk_widget_get_window(window_.get()))
    gdk_window_get_origin(gdk, &r.x, &r.y);
  else
    gtk_window_get_position(gtk_window(), &r.x, &r.y);
  return r;
}

// Includes the window manager's frame once the window is realized; until then no frame is known
// and the result equals inner_rect().
Rect GtkWindowImpl::outer_rect() const {
  Rect r = inner_rect();
  if (window_ == nullptr || destroyed_) return r;
  if (GdkWindow* gdk = gtk_widget_get_window(window_.get())) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    r = {frame.x, frame.y, frame.width, frame.height};
  }
  return r;
}

// Relative to the window, unlike the two rectangles above, which are relative to the screen.
Rect GtkWindowImpl::webview_rect() const {
  if (view_ == nullptr || destroyed_) return {};
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(view_.get()), &a);
  return {a.x, a.y, a.width, a.height};
}

// An unrealized window is placed by its centre: at 100, 50 with 800 x 600 the point is 500, 350.
// Null means the window is not there.
GdkMonitor* GtkWindowImpl::monitor() const {
  if (window_ == nullptr || destroyed_) return nullptr;
  GdkDisplay* display = gtk_widget_get_display(window_.get());
  if (GdkWindow* gdk = gtk_widget_get_window(window_.get()))
    return gdk_display_get_monitor_at_window(display, gdk);
  Rect r = inner_rect();
  return gdk_display_get_monitor_at_point(display, r.x + r.width / 2, r.y + r.height / 2);
}

// These getters make no alive() check, so create() must have made the window before they are
// called.
bool GtkWindowImpl::is_decorated() const { return gtk_window_get_decorated(gtk_window()); }
bool GtkWindowImpl::is_resizable() const { return gtk_window_get_resizable(gtk_window()); }
bool GtkWindowImpl::is_closable() const { return gtk_window_get_deletable(gtk_window()); }
bool GtkWindowImpl::is_enabled() const { return gtk_widget_get_sensitive(window_.get()); }
bool GtkWindowImpl::is_focused() const { return gtk_window_is_active(gtk_window()); }
bool GtkWindowImpl::is_maximized() const { return gtk_window_is_maximized(gtk_window()); }
// GTK 3 has no getter for the iconified or full-screen state, so both are read from the last state
// event that on_window_state() stored.
bool GtkWindowImpl::is_minimized() const { return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0; }
bool GtkWindowImpl::is_fullscreen() const { return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0; }

// Counts the listeners per event name: two adds and one remove leave 1, and listens() still holds.
void GtkWindowImpl::add_listened(std::string_view event) {
  auto it = listened_.find(event);
  if (it == listened_.end())
    listened_.emplace(std::string(event), 1);
  else
    ++it->second;
}

// A name that is not there is ignored, since the table is cleared when a new document commits. An
// entry goes when its count reaches 0, because listens() tests only for presence.
void GtkWindowImpl::remove_listened(std::string_view event) {
  auto it = listened_.find(event);
  if (it == listened_.end()) return;
  if (--it->second <= 0) listened_.erase(it);
}

bool GtkWindowImpl::listens(std::string_view event) const {
  return listened_.find(event) != listened_.end();
}

// Both arguments are pasted into the script as source, so each must be a complete JSON text,
// quotes included: "ready" and {"n":1} give window.__TAVRIN_IPC__.dispatch("ready",{"n":1}). No
// callback is passed, so a failure in the page is not reported here.
void GtkWindowImpl::dispatch_event(std::string_view event_json, std::string_view payload_json) {
  if (destroyed_ || view_ == nullptr) return;
  static constexpr std::string_view kHead = "window.__TAVRIN_IPC__.dispatch(";
  std::string script;
  // The extra 2 are the comma and the closing bracket, so the script is built in one allocation.
  script.reserve(kHead.size() + event_json.size() + payload_json.size() + 2);
  script.append(kHead).append(event_json).append(",").append(payload_json).append(")");
  webkit_web_view_evaluate_javascript(view_.get(), script.data(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// TRUE marks the key as handled, so it does not go on to the page.
gboolean GtkWindowImpl::on_quit_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType,
                                      gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->host_.on_quit_shortcut(*w);
  return TRUE;
}

// TRUE stops GTK's default, which destroys the window; the host's true therefore means "keep it
// open".
gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  return w->host_.on_close_request(*w) ? TRUE : FALSE;
}

// GTK may emit "destroy" more than once for a widget, and the flag lets the host hear of it once.
// The host is called last, when the object already answers as closed and has no timer pending.
void GtkWindowImpl::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (w->destroyed_) return;
  w->destroyed_ = true;
  w->drop_first_show();
  w->listened_.clear();
  w->host_.on_destroyed(*w);
}

gboolean GtkWindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->state_ = event->new_window_state;
  return FALSE;
}

// TRUE tells WebKit that the reply is taken care of, even if the host answers later; to keep it
// past this call the host needs a reference of its own.
gboolean GtkWindowImpl::on_message(WebKitUserContentManager*, JSCValue* message,
                                   WebKitScriptMessageReply* reply, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->host_.on_message(*w, message, reply);
  return TRUE;
}

// Messages are passed on only while the view is at one of our own pages. FALSE leaves the message
// to WebKit, which answers it as unhandled.
gboolean GtkWindowImpl::on_user_message(WebKitWebView* view, WebKitUserMessage* message,
                                        gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || !is_own_page(uri)) return FALSE;
  return w->host_.on_user_message(*w, message) ? TRUE : FALSE;
}

// Decides navigations only; for the other decision types FALSE leaves WebKit's default. Our own
// pages load in the view. A clicked link to elsewhere goes to the host and the view stays where it
// is, while a redirect or a script's navigation to elsewhere is dropped without a word to the
// host.
gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && is_own_page(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (uri != nullptr &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
    w->host_.on_external_link(*w, uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A page asking for a new window never gets one: null refuses it. An outside address goes to the
// host instead, and one of our own is ignored.
GtkWidget* GtkWindowImpl::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && !is_own_page(uri)) w->host_.on_external_link(*w, uri);
  return nullptr;
}

void GtkWindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // The new document's scripts run only after the commit; a late call of
  // the previous page can still arrive before it.
  if (event == WEBKIT_LOAD_COMMITTED) w->listened_.clear();
  if (event == WEBKIT_LOAD_FINISHED && w->show_when_loaded_) w->show_loaded();
  // Set when the page was reloaded after its process ended. It is cleared before the host is told,
  // so later ordinary loads do not count as a recovery.
  if (event == WEBKIT_LOAD_FINISHED && w->reloading_) {
    w->reloading_ = false;
    w->host_.on_page_reloaded(*w);
  }
}

// Our own pages may read the clipboard and open the microphone alone (the
// first-run dialog asks for it); no camera, no screen, nothing for any other page.
gboolean GtkWindowImpl::on_permission(WebKitWebView* view, WebKitPermissionRequest* request,
                                      gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  const bool own = uri != nullptr && is_own_page(uri);
  // Both conditions must hold, and each other case falls through to an explicit refusal, so a
  // request is not left without an answer.
  if (own && (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) || is_audio_only(request))) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean GtkWindowImpl::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                        WebKitHitTestResult*, gpointer) {
  return TRUE;
}

// Returns at once while the page's script keeps waiting: show_script_dialog() takes a reference
// for the dialog it opens and closes it on the answer. The language is asked for each time, so a
// change applies from the next dialog.
gboolean GtkWindowImpl::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog,
                                         gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  show_script_dialog(w->gtk_window(), dialog, dialog_labels(w->host_.dialog_language()));
  return TRUE;
}

// Brings a page back after its process died, but not in a tight loop. The host hears of the end
// first, and of the return through on_load_changed() once the reload has finished.
void GtkWindowImpl::on_web_process_terminated(WebKitWebView* view,
                                              WebKitWebProcessTerminationReason reason,
                                              gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                         : "was ended";
  std::fprintf(stderr, "[webview] the page process of window `%s` %s\n", w->label().c_str(), why);
  // An end requested through the API is deliberate, so there is no reload and no call to the host.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  w->host_.on_page_ended(*w);
  const gint64 now = g_get_monotonic_time();
  // The spacing counts from the last crash that led to a reload. With a first crash at 100 s the
  // page is reloaded; one at 104 s is not and leaves the time unchanged; one at 112 s is 12 s
  // after the first and reloads again. Zero means no crash so far.
  if (w->last_crash_us_ == 0 || now - w->last_crash_us_ > kCrashReloadSpacingUs) {
    w->last_crash_us_ = now;
    w->reloading_ = true;
    webkit_web_view_reload(view);
  }
  // Not loading again: the window shows without its page.
  if (w->show_when_loaded_ && !w->reloading_) w->show_loaded();
}

}  // namespace tavrin::platform::gtk
