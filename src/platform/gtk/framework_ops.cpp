/*
 * Runs the named operations that pages call, such as "window.show", taking the arguments as JSON
 * text and answering with JSON text. A call is first checked against the calling window's
 * permissions. It is then offered to a registered service if its name is not in the built-in table
 * or its group is deep_link; otherwise the arguments are parsed and the table's entry runs.
 * Entries are closures built from small helpers that read arguments, find the target window and
 * turn GDK's logical coordinates into physical pixels. Failures travel back as error results, and
 * those of built-in entries get the operation's name in front.
 */
#include "platform/gtk/framework_ops.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "base/log_text.h"
#include "platform/framework/permissions.h"
#include "platform/gtk/gtk_app_impl.h"

namespace tavrin::platform::gtk {
namespace {

using nlohmann::json;

// Compact output. Invalid UTF-8 is replaced, where the default handler would throw; texts such as
// a window title or monitor model are not checked before they get here.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A literal `null` counts as no arguments. Empty text is not JSON and is refused, as are arrays
// and plain values. With exceptions off, a syntax error shows up as a discarded value.
Result<json> parse_args(std::string_view text) {
  json args = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (args.is_null()) return json::object();
  if (args.is_discarded() || !args.is_object()) return Err("the arguments must be a JSON object");
  return args;
}

// A text argument; nullopt when absent or null.
Result<std::optional<std::string>> text_arg(const json& args, const char* key) {
  // Three outcomes: an error for a wrong type, an empty optional for absent or null, or the text.
  // An empty string is a text, not an absence.
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Err(std::string("`") + key + "` must be a text");
  return std::optional<std::string>(it->get<std::string>());
}

// Unwraps both layers of text_arg: the Result says whether the type was right, the optional
// whether there was a value. So null is reported as missing, while "" passes.
Result<std::string> required_text(const json& args, const char* key) {
  auto v = text_arg(args, key);
  if (!v) return Err(v.error());
  if (!*v) return Err(std::string("`") + key + "` is missing");
  return std::move(**v);
}

// Integers pass too, converted to double. A missing key, null and a text such as "12" all get the
// same error.
Result<double> number_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number() || !std::isfinite(it->get<double>()))
    return Err(std::string("`") + key + "` must be a number");
  return it->get<double>();
}

// GDK measures in logical pixels and pages get physical ones, so this and size_json multiply by
// the scale: 800 x 600 at scale 2 is reported as 1600 x 1200.
json position_json(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }
json size_json(int w, int h, int scale) { return {{"width", w * scale}, {"height", h * scale}}; }

// No monitor becomes JSON null, so callers can pass the result of a failed lookup straight in.
json monitor_json(GdkMonitor* m) {
  if (m == nullptr) return nullptr;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  const int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  // A braced list of pairs that each begin with a string becomes a JSON object, not an array. The
  // model may be unknown, and the name is then null.
  return {{"name", model != nullptr ? json(model) : json(nullptr)},
          {"position", position_json(g.x, g.y, scale)},
          {"size", size_json(g.width, g.height, scale)},
          {"scaleFactor", scale}};
}

// The pointers are borrowed from the display: do not unreference them, or keep them past a change
// of monitors.
std::vector<GdkMonitor*> monitors() {
  std::vector<GdkMonitor*> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    out.push_back(gdk_display_get_monitor(display, i));
  return out;
}

// A display may name no primary monitor, as under Wayland; the first one then stands in. Null is
// left for no display or no monitors.
GdkMonitor* primary() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (m == nullptr && gdk_display_get_n_monitors(display) > 0)
    m = gdk_display_get_monitor(display, 0);
  return m;
}

// The monitor whose physical rectangle holds the physical point.
GdkMonitor* monitor_at(double x, double y) {
  for (GdkMonitor* m : monitors()) {
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    const double s = gdk_monitor_get_scale_factor(m);
    // The left and top edges belong to a monitor, the right and bottom ones do not, so a shared
    // edge is not counted twice. A monitor at 0,0 of logical size 1920 x 1080 and scale 2 holds x
    // from 0 to just under 3840 and y to just under 2160.
    if (x >= g.x * s && x < (g.x + g.width) * s && y >= g.y * s && y < (g.y + g.height) * s)
      return m;
  }
  return nullptr;
}

// Display, seat and pointer can each be missing, and the answer is then 0,0 instead of an error.
// The position comes in logical pixels and is scaled by the monitor at that point.
json cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return position_json(0, 0, 1);
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
  return position_json(x, y, m != nullptr ? gdk_monitor_get_scale_factor(m) : 1);
}

// Dark if the application prefers it or if the theme's name contains "dark" in any ASCII case, as
// in "Adwaita-dark". Without settings the answer is "light".
std::string theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return "light";
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  // g_object_get returns a copy of the string that the caller must free; `name` stays readable
  // while `owned` lives.
  GCharPtr owned(name);
  bool dark = prefer_dark != FALSE;
  if (!dark && name != nullptr) {
    GCharPtr lower(g_ascii_strdown(name, -1));
    dark = std::string_view(lower.get()).find("dark") != std::string_view::npos;
  }
  return dark ? "dark" : "light";
}

using Op = std::function<Result<json>(GtkApp&, GtkWindowImpl& caller, const json& args)>;

// Without a `label`, or with null, the operation applies to the calling window. The permission was
// checked for the caller, whichever window is named here.
Result<GtkWindowImpl*> target(GtkApp& app, GtkWindowImpl& caller, const json& args) {
  auto label = text_arg(args, "label");
  if (!label) return Err(label.error());
  if (!*label) return &caller;
  GtkWindowImpl* w = app.find_window(**label);
  if (w == nullptr) return Err("window `" + log_text::excerpt(**label) + "` not found");
  return w;
}

// An operation on the target window.
Op on_window(std::function<Result<json>(GtkWindowImpl&, const json&)> body) {
  // The target is looked up on each call, not when the table is built, so the long-lived closure
  // holds no window pointer that could go stale.
  return [body = std::move(body)](GtkApp& app, GtkWindowImpl& caller,
                                  const json& args) -> Result<json> {
    auto w = target(app, caller, args);
    if (!w) return Err(w.error());
    return body(**w, args);
  };
}

// Turns a member function without arguments into an operation. Success has no value of its own and
// is answered as null.
Op window_action(Status (GtkWindowImpl::*action)()) {
  return on_window([action](GtkWindowImpl& w, const json&) -> Result<json> {
    if (auto s = (w.*action)(); !s) return Err(s.error());
    return json(nullptr);
  });
}

// A closed window is answered with an error, so that no flag is read from a window that is gone.
Op window_flag(bool (GtkWindowImpl::*flag)() const) {
  return on_window([flag](GtkWindowImpl& w, const json&) -> Result<json> {
    if (w.destroyed()) return Err("window `" + w.label() + "` is closed");
    return json((w.*flag)());
  });
}

// The arguments are not looked at here, but run_framework_operation has parsed them already, so
// malformed ones still fail.
Op constant(json value) {
  return [value = std::move(value)](GtkApp&, GtkWindowImpl&, const json&) -> Result<json> {
    return value;
  };
}

// Acts on the calling window's own list; a `label` argument is not read. The name is checked for
// removal as well as for adding.
Result<json> event_listen(GtkApp&, GtkWindowImpl& caller, const json& args, bool add) {
  auto event = required_text(args, "event");
  if (!event) return Err(event.error());
  if (auto s = check_event_name(*event); !s) return Err(s.error());
  if (add)
    caller.add_listened(*event);
  else
    caller.remove_listened(*event);
  return json(nullptr);
}

// With `targeted`, the window must exist before the event is looked at. Otherwise `to` stays
// empty, which tells post_event that no single window is meant.
Result<json> event_emit(GtkApp& app, const json& args, bool targeted) {
  std::optional<std::string> to;
  if (targeted) {
    auto t = required_text(args, "target");
    if (!t) return Err(t.error());
    if (app.find_window(*t) == nullptr)
      return Err("window `" + log_text::excerpt(*t) + "` not found");
    to = std::move(*t);
  }
  auto event = required_text(args, "event");
  if (!event) return Err(event.error());
  if (auto s = check_event_name(*event); !s) return Err(s.error());
  auto it = args.find("payload");
  // An absent payload and an explicit null both go out as "null".
  std::string payload = it == args.end() ? "null" : dump(*it);
  if (auto s = app.post_event(std::move(to), std::move(*event), std::move(payload)); !s)
    return Err(s.error());
  return json(nullptr);
}

// Built on the first call and shared by later ones, so entries take the app and the caller as
// parameters and do not capture them. std::less<> lets find() take a string_view without building
// a string.
const std::map<std::string, Op, std::less<>>& operations() {
  static const std::map<std::string, Op, std::less<>> table{
      // ---- app ----
      {"app.version",
       [](GtkApp& app, GtkWindowImpl&, const json&) -> Result<json> {
         return json(app.config().version);
       }},
      {"app.name",
       [](GtkApp& app, GtkWindowImpl&, const json&) -> Result<json> {
         return json(app.config().product_name);
       }},
      {"app.identifier",
       [](GtkApp& app, GtkWindowImpl&, const json&) -> Result<json> {
         return json(app.config().identifier);
       }},
      {"app.framework_version", constant(kFrameworkVersion)},
      {"app.set_dialog_language",
       [](GtkApp& app, GtkWindowImpl&, const json& args) -> Result<json> {
         auto lang = required_text(args, "lang");
         if (!lang) return Err(lang.error());
         if (auto s = app.set_dialog_language(*lang); !s) return Err(s.error());
         return json(nullptr);
       }},
      {"app.bundle_type", constant("deb")},
      {"app.register_listener",
       [](GtkApp& app, GtkWindowImpl&, const json& args) -> Result<json> {
         // Registered with the app as a whole, unlike event.listen, which records the name on the
         // calling window.
         auto event = required_text(args, "event");
         if (!event) return Err(event.error());
         app.register_page_listener(std::move(*event));
         return json(nullptr);
       }},
      {"app.remove_listener",
       [](GtkApp& app, GtkWindowImpl&, const json& args) -> Result<json> {
         auto event = required_text(args, "event");
         if (!event) return Err(event.error());
         app.remove_page_listener(*event);
         return json(nullptr);
       }},
      // ---- deep_link (a registered "deep_link" service answers first) ----
      {"deep_link.get_current", constant(nullptr)},
      // ---- event ----
      {"event.listen", [](GtkApp& app, GtkWindowImpl& caller,
                          const json& args) { return event_listen(app, caller, args, true); }},
      {"event.unlisten", [](GtkApp& app, GtkWindowImpl& caller,
                            const json& args) { return event_listen(app, caller, args, false); }},
      {"event.emit",
       [](GtkApp& app, GtkWindowImpl&, const json& args) { return event_emit(app, args, false); }},
      {"event.emit_to",
       [](GtkApp& app, GtkWindowImpl&, const json& args) { return event_emit(app, args, true); }},
      // ---- window: actions ----
      {"window.show", window_action(&GtkWindowImpl::show)},
      {"window.hide", window_action(&GtkWindowImpl::hide)},
      {"window.toggle_maximize", window_action(&GtkWindowImpl::toggle_maximize)},
      {"window.set_focus", window_action(&GtkWindowImpl::set_focus)},
      {"window.unminimize", window_action(&GtkWindowImpl::unminimize)},
      {"window.close", window_action(&GtkWindowImpl::request_close)},
      {"window.set_position", on_window([](GtkWindowImpl& w, const json& args) -> Result<json> {
         // Both coordinates are read before the window moves, so a bad `y` leaves it where it was.
         auto x = number_arg(args, "x");
         if (!x) return Err(x.error());
         auto y = number_arg(args, "y");
         if (!y) return Err(y.error());
         if (auto s = w.set_position({*x, *y}); !s) return Err(s.error());
         return json(nullptr);
       })},
      // ---- window: queries ----
      {"window.all_windows",
       [](GtkApp& app, GtkWindowImpl&, const json&) -> Result<json> {
         json labels = json::array();
         for (const auto& w : app.window_list()) labels.push_back(w->label());
         return labels;
       }},
      {"window.available_monitors",
       [](GtkApp&, GtkWindowImpl&, const json&) -> Result<json> {
         json out = json::array();
         for (GdkMonitor* m : monitors()) out.push_back(monitor_json(m));
         return out;
       }},
      {"window.primary_monitor",
       [](GtkApp&, GtkWindowImpl&, const json&) -> Result<json> {
         return monitor_json(primary());
       }},
      {"window.current_monitor", on_window([](GtkWindowImpl& w, const json&) -> Result<json> {
         return monitor_json(w.monitor());
       })},
      {"window.monitor_from_point",
       [](GtkApp&, GtkWindowImpl&, const json& args) -> Result<json> {
         // Takes physical pixels, the unit window.cursor_position answers in. A point outside
         // every monitor gives null.
         auto x = number_arg(args, "x");
         if (!x) return Err(x.error());
         auto y = number_arg(args, "y");
         if (!y) return Err(y.error());
         return monitor_json(monitor_at(*x, *y));
       }},
      {"window.cursor_position",
       [](GtkApp&, GtkWindowImpl&, const json&) -> Result<json> { return cursor_position(); }},
      {"window.inner_position", on_window([](GtkWindowImpl& w, const json&) -> Result<json> {
         // The rectangle is scaled by the window's own factor, so positions and sizes reach the
         // page in the same unit as the monitors'.
         Rect r = w.inner_rect();
         return position_json(r.x, r.y, w.scale_factor());
       })},
      {"window.outer_position", on_window([](GtkWindowImpl& w, const json&) -> Result<json> {
         Rect r = w.outer_rect();
         return position_json(r.x, r.y, w.scale_factor());
       })},
      {"window.inner_size", on_window([](GtkWindowImpl& w, const json&) -> Result<json> {
         Rect r = w.inner_rect();
         return size_json(r.width, r.height, w.scale_factor());
       })},
      {"window.outer_size", on_window([](GtkWindowImpl& w, const json&) -> Result<json> {
         Rect r = w.outer_rect();
         return size_json(r.width, r.height, w.scale_factor());
       })},
      {"window.scale_factor", on_window([](GtkWindowImpl& w, const json&) -> Result<json> {
         return json(w.scale_factor());
       })},
      {"window.title",
       on_window([](GtkWindowImpl& w, const json&) -> Result<json> { return json(w.title()); })},
      {"window.theme",
       [](GtkApp&, GtkWindowImpl&, const json&) -> Result<json> { return theme(); }},
      {"window.is_always_on_top", window_flag(&GtkWindowImpl::is_always_on_top)},
      {"window.is_closable", window_flag(&GtkWindowImpl::is_closable)},
      {"window.is_decorated", window_flag(&GtkWindowImpl::is_decorated)},
      {"window.is_enabled", window_flag(&GtkWindowImpl::is_enabled)},
      {"window.is_focused", window_flag(&GtkWindowImpl::is_focused)},
      {"window.is_fullscreen", window_flag(&GtkWindowImpl::is_fullscreen)},
      // GTK has no separate maximise permission: a resizable window can be maximised.
      {"window.is_maximizable", window_flag(&GtkWindowImpl::is_resizable)},
      {"window.is_maximized", window_flag(&GtkWindowImpl::is_maximized)},
      {"window.is_minimizable", constant(true)},
      {"window.is_minimized", window_flag(&GtkWindowImpl::is_minimized)},
      {"window.is_resizable", window_flag(&GtkWindowImpl::is_resizable)},
      {"window.is_visible", on_window([](GtkWindowImpl& w, const json&) -> Result<json> {
         // is_visible can fail itself and returns a Result, so it does not fit window_flag, which
         // takes a plain bool.
         auto v = w.is_visible();
         if (!v) return Err(v.error());
         return json(*v);
       })},
      // ---- webview ----
      {"webview.all_webviews",
       [](GtkApp& app, GtkWindowImpl&, const json&) -> Result<json> {
         // Webviews go by their window's label, so this is the same list as window.all_windows.
         json labels = json::array();
         for (const auto& w : app.window_list()) labels.push_back(w->label());
         return labels;
       }},
      {"webview.position", on_window([](GtkWindowImpl& w, const json&) -> Result<json> {
         Rect r = w.webview_rect();
         return position_json(r.x, r.y, w.scale_factor());
       })},
      {"webview.size", on_window([](GtkWindowImpl& w, const json&) -> Result<json> {
         Rect r = w.webview_rect();
         return size_json(r.width, r.height, w.scale_factor());
       })},
      {"webview.toggle_devtools", window_action(&GtkWindowImpl::toggle_devtools)},
  };
  return table;
}

}  // namespace

// The ASCII test ignores the locale, so accented letters are refused. "app:ready/1" passes; "my
// event" and "a.b" do not. Emptiness needs its own test because all_of is true for an empty range.
Status check_event_name(std::string_view event) {
  const bool ok = !event.empty() && std::all_of(event.begin(), event.end(), [](char c) {
    return g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
  if (!ok)
    return Err("event name `" + log_text::excerpt(event) +
               "` must be non-empty and use only letters, digits, `-`, `/`, `:` and `_`");
  return {};
}

// Empty text stands for null. Other text is parsed and written out again, which checks it and
// gives it one form: `{"b": 1, "a": 2}` becomes `{"a":2,"b":1}`, as the library keeps object keys
// sorted.
Result<std::string> normalize_payload(std::string_view payload_json) {
  if (payload_json.empty()) return std::string("null");
  json value = json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Err("event payload is not JSON");
  return dump(value);
}

Result<std::string> run_framework_operation(GtkApp& app, GtkWindowImpl& caller,
                                            std::string_view operation,
                                            std::string_view args_json) {
  // Checked before any lookup, so a window without permission gets the same answer whether or not
  // the operation exists.
  if (!is_allowed(app.config().capabilities, caller.label(), operation))
    return Err("operation " + log_text::excerpt(operation) + " is not allowed for window " +
               caller.label());
  // Splits at the first dot: "window.set_focus" gives group "window" and op "set_focus". Without a
  // dot the whole name is the group and op is empty.
  const auto dot = operation.find('.');
  const auto group = operation.substr(0, dot);
  const auto op = dot == std::string_view::npos ? std::string_view() : operation.substr(dot + 1);
  const auto unknown = [&] { return Err("unknown operation " + log_text::excerpt(operation)); };

  const auto& table = operations();
  auto builtin = table.find(operation);
  // Built-in groups are the framework's own, except the current link, which
  // a link-delivery service may keep.
  const bool service_first = group == "deep_link";
  // A name outside the table can only be answered by the service registered for its group. For
  // deep_link the service goes first, and the table's entry is the fallback.
  if (builtin == table.end() || service_first) {
    if (Service* s = app.service(group)) {
      // The service gets the argument text unparsed. An empty outcome means it declined, and the
      // call goes on below; anything else, error included, is returned as it is.
      if (auto outcome = s->handle(app, op, args_json, caller.label())) return std::move(*outcome);
    }
    if (builtin == table.end()) return unknown();
  }
  auto args = parse_args(args_json);
  // The name in front tells the page which of its calls failed, as the helpers' messages mention
  // only the argument or window.
  if (!args) return Err(std::string(operation) + ": " + args.error());
  auto answer = builtin->second(app, caller, *args);
  if (!answer) return Err(std::string(operation) + ": " + answer.error());
  return dump(*answer);
}

}  // namespace tavrin::platform::gtk
