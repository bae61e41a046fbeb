/*
 * Exports a tray item and its menu on a bus connection and turns the calls that hosts make into
 * the callbacks in the options. create() fills a State, exports the object and the menu, then
 * requests a bus name; the registration with the watcher starts only when the main loop reports
 * that name as owned. Later calls, property reads and signals reach the static handlers with the
 * State as their data pointer. Item clicks and menu clicks draw on the same token bucket.
 */
#include "platform/gtk/notifier_item.h"

#include <unistd.h>

#include "base/token_bucket.h"
#include "platform/glib/owners.h"
#include "platform/gtk/dbus_menu.h"

namespace tavrin::platform::gtk {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Clicks acted on: 5 at once, then 5 a second; those beyond are answered
// and dropped.
constexpr double kClickBurst = 5;
constexpr double kClicksPerSecond = 5;

// GDBus dispatches by this description. For each property, on_property must return a value of the
// type declared here, and a method's format string in on_method must match its arguments.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i"/><arg name="y" type="i"/></method>
    <method name="Activate"><arg name="x" type="i"/><arg name="y" type="i"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i"/><arg name="y" type="i"/></method>
    <method name="Scroll"><arg name="delta" type="i"/><arg name="orientation" type="s"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s"/></method>
    <method name="XAyatanaSecondaryActivate"><arg name="timestamp" type="u"/></method>
  </interface>
</node>)xml";

// IconPixmap: one image, 32-bit ARGB in network byte order.
GVariant* pixmap_of(const Image& icon) {
  // Moves alpha from the last byte of each pixel to the first: R, G, B, A = 10, 20, 30, 255
  // becomes 255, 10, 20, 30. Writing bytes rather than 32-bit words gives network order on any
  // host.
  std::vector<guchar> argb(icon.rgba.size());
  // Testing i + 3 < size, not i < size - 3, keeps an empty image from wrapping the unsigned size,
  // and leaves an incomplete last pixel unread.
  for (size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    argb[i] = icon.rgba[i + 3];
    argb[i + 1] = icon.rgba[i];
    argb[i + 2] = icon.rgba[i + 1];
    argb[i + 3] = icon.rgba[i + 2];
  }
  GVariantBuilder images;
  g_variant_builder_init(&images, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add(
      &images, "(ii@ay)", static_cast<gint32>(icon.width), static_cast<gint32>(icon.height),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  return g_variant_builder_end(&images);
}

// An empty array has no child to take its type from, so the element type is named. The result is a
// floating reference for the caller to consume.
GVariant* no_pixmap() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

int next_serial() {
  static int serial = 0;  // names of this process's items; main thread only
  return ++serial;
}

}  // namespace

// The callbacks hold this object's address as a raw pointer, so it stays in one heap allocation
// from create() on; moving the unique_ptr does not change the address.
struct NotifierItem::State {
  NotifierItemOptions options;
  GObjectPtr<GDBusConnection> bus;
  std::string name;
  VariantPtr pixmap;
  guint object_id = 0;
  guint owner_id = 0;
  GObjectPtr<GCancellable> cancel = adopt(g_cancellable_new());
  // With burst 5 and rate 5, seven clicks at one instant give five actions and two bare replies;
  // after that a token returns about every 200 ms.
  TokenBucket clicks{kClickBurst, kClicksPerSecond};
  std::unique_ptr<DbusMenu> menu;
  bool named = false;       // the item's name is owned
  bool registered = false;  // the watcher took the item once
  guint host_signal = 0;    // the watcher's StatusNotifierHostRegistered

  bool take_click() { return clicks.take(TokenBucket::Clock::now()); }

  // Undoes whatever create() got done, which also covers its early error returns: an id of 0 means
  // that the step never happened. Cancelling makes a registration still in flight finish as
  // cancelled. The members, the menu and the connection among them, are destroyed only after this
  // body, so the bus is still valid here.
  ~State() {
    g_cancellable_cancel(cancel.get());
    if (owner_id != 0) g_bus_unown_name(owner_id);
    if (host_signal != 0) g_dbus_connection_signal_unsubscribe(bus.get(), host_signal);
    if (object_id != 0) g_dbus_connection_unregister_object(bus.get(), object_id);
  }

  void fail(const std::string& why) const {
    if (options.on_failed) options.on_failed(why);
  }
};

namespace {

using State = NotifierItem::State;

// Every peer may call: hosts call from connections of their own (Ayatana's
// applet owns no host name). The bus checks each call's arguments against
// the introspection; clicks are rate-limited.
void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<State*>(data);
  const auto& o = s->options;
  const std::string_view m = method;
  // Tested before the token is taken, so a stream of scroll events cannot use up the allowance for
  // real clicks.
  if (m == "Scroll" || m == "ProvideXdgActivationToken") {
    // Nothing to scroll; the windows are X11 ones, raised without a token.
  } else if (!s->take_click()) {
    // beyond the rate: answered, not acted on
  } else if (m == "Activate") {
    if (o.on_activate) o.on_activate();
  } else if (m == "SecondaryActivate" || m == "XAyatanaSecondaryActivate") {
    if (o.on_secondary) o.on_secondary();
  } else if (m == "ContextMenu") {
    gint32 x = 0;
    gint32 y = 0;
    g_variant_get(params, "(ii)", &x, &y);
    if (o.on_context_menu) o.on_context_menu(x, y);
  }
  // Every branch ends here, because each invocation must be completed once; without a reply the
  // caller would wait until its timeout. A null value stands for an empty result.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The return value passes to GDBus: either a floating variant or a reference of its own. Null is
// valid only together with a set error, as for an unknown name at the end.
GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                      GError** error, gpointer data) {
  const auto& s = *static_cast<State*>(data);
  const std::string_view p = property;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(s.options.id.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName") return g_variant_new_string(s.options.icon_name.c_str());
  if (p == "IconThemePath") return g_variant_new_string(s.options.icon_dir.c_str());
  // The stored pixmap is not floating, so an extra reference is handed out; without it, a read
  // would use up the one that State holds.
  if (p == "IconPixmap") return g_variant_ref(s.pixmap.get());
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmap();
  if (p == "Title" || p == "OverlayIconName" || p == "AttentionIconName" ||
      p == "AttentionMovieName")
    return g_variant_new_string("");
  if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmap(), "", "");
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// The first registration with a watcher decides; a refused repeat (some
// watchers refuse an item they hold) changes nothing.
void on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw);
  GErrorPtr error(raw);
  if (reply != nullptr) {
    g_variant_unref(reply);
    static_cast<State*>(data)->registered = true;
    return;
  }
  // A cancelled call may finish after State has been destroyed, so data must not be touched on
  // this path before this test.
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // item gone
  auto* s = static_cast<State*>(data);
  if (!s->registered) s->fail(std::string("the watcher refused the item: ") + error->message);
}

// Runs once the name is owned and again for each host announced later. The watcher gets only the
// bus name, so hosts look for the object at the conventional path in kItemPath. The timeout of -1
// selects the GDBus default.
void register_item(State* s) {
  g_dbus_connection_call(s->bus.get(), kWatcherName, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", s->name.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, s->cancel.get(), on_registered, s);
}

void on_name_acquired(GDBusConnection*, const char*, gpointer data) {
  auto* s = static_cast<State*>(data);
  s->named = true;
  register_item(s);
}

// A host that comes after the item may have missed it (a panel whose watcher
// listed the items before it came): the item registers again.
void on_host_registered(GDBusConnection*, const char*, const char*, const char*, const char*,
                        GVariant*, gpointer data) {
  auto* s = static_cast<State*>(data);
  // A host announced before the name is owned needs nothing here, as on_name_acquired registers
  // the item anyway.
  if (s->named) register_item(s);
}

// GDBus calls this when the name request is refused, and also when a name already held is lost,
// for instance because the connection closes.
void on_name_lost(GDBusConnection*, const char* name, gpointer data) {
  static_cast<State*>(data)->fail(std::string("the bus name ") + name + " is not ours");
}

}  // namespace

NotifierItem::NotifierItem(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because the unique_ptr needs the complete State to delete it, and the header only
// declares that type.
NotifierItem::~NotifierItem() = default;

Result<std::unique_ptr<NotifierItem>> NotifierItem::create(GDBusConnection* bus,
                                                           NotifierItemOptions options) {
  auto s = std::make_unique<State>();
  s->options = std::move(options);
  s->bus = retain(bus);
  // pixmap_of returns a floating reference; sinking it makes State an owner, so the image is
  // converted once and reused for each read.
  s->pixmap.reset(g_variant_ref_sink(pixmap_of(s->options.icon)));
  // The serial keeps names apart within a process: with process id 4321, the first item is
  // org.kde.StatusNotifierItem-4321-1 and the next ends in -2.
  s->name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
            std::to_string(next_serial());

  static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
  GError* raw = nullptr;
  NodeInfoPtr node(g_dbus_node_info_new_for_xml(kIntrospection, &raw));
  GErrorPtr error(raw);
  if (node == nullptr) return Err(std::string("tray: ") + error->message);
  // A path takes one object per interface on a connection, so creating a second item while the
  // first is still exported there fails at this step.
  s->object_id = g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &vtable,
                                                   s.get(), nullptr, &raw);
  error.reset(raw);
  if (s->object_id == 0)
    return Err(std::string("tray: the item cannot be exported: ") + error->message);

  DbusMenuOptions menu;
  // Labels are pushed in the order of options.items, so a menu index is also an index into that
  // vector. The click handler and set_labels both rely on this; the vector must not be reordered
  // or resized later.
  for (const auto& it : s->options.items) menu.labels.push_back(it.label);
  State* self = s.get();
  menu.on_clicked = [self](size_t index) {
    const auto& o = self->options;
    if (self->take_click() && o.on_menu) o.on_menu(o.items[index].id);
  };
  auto made = DbusMenu::create(bus, kMenuPath, std::move(menu));
  if (!made) return Err(made.error());
  s->menu = std::move(*made);

  s->host_signal = g_dbus_connection_signal_subscribe(
      bus, kWatcherName, kWatcherName, "StatusNotifierHostRegistered", kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_host_registered, s.get(), nullptr);
  // Requested last, when the object and the menu are already exported, so a host that reacts to
  // the registration finds both. DO_NOT_QUEUE makes a taken name fail at once instead of waiting
  // for its owner to leave.
  s->owner_id =
      g_bus_own_name_on_connection(bus, s->name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                   on_name_acquired, on_name_lost, s.get(), nullptr);
  return std::unique_ptr<NotifierItem>(new NotifierItem(std::move(s)));
}

// Matches by id and copies only the label. Ids that are not in the menu are ignored, and entries
// not mentioned keep their text. The inner loop does not stop at a match, so entries sharing an id
// are all relabelled. With ids a, b, c, an update for b changes index 1 here and in the exported
// menu.
void NotifierItem::set_labels(const std::vector<TrayMenuItem>& items) {
  auto& mine = state_->options.items;
  for (const auto& it : items) {
    for (size_t i = 0; i < mine.size(); ++i) {
      if (mine[i].id != it.id) continue;
      mine[i].label = it.label;
      if (state_->menu) state_->menu->set_label(i, it.label);
    }
  }
}

}  // namespace tavrin::platform::gtk
