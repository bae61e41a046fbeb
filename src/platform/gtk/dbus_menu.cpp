/*
 * Exports a flat menu on D-Bus: a root with id 0 and one level of labelled items, where an item's
 * id is its label's index plus one. create() registers the object with a pointer to the shared
 * state, and GDBus then brings method calls and property reads to two callbacks. Layouts and
 * properties are built afresh from the labels on each request, and clicks go out through the
 * options' callback. set_label() changes a label and announces it by signal.
 */
#include "platform/gtk/dbus_menu.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/glib/owners.h"

namespace tavrin::platform::gtk {
namespace {

// Must equal the interface name in the XML below, because create() looks the parsed interface up
// by it.
constexpr const char* kInterface = "com.canonical.dbusmenu";
// Stays constant because items are not added or removed after create(); a new label is a property
// change and leaves the layout as it was.
constexpr guint32 kRevision = 1;

// GDBus checks incoming calls against this description before on_method() runs, so the format
// strings there rely on these argument types. A signature changed here must be changed there too.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// Whether `names` (an "as", empty: every property) asks for `name`.
bool wanted(GVariant* names, std::string_view name) {
  if (g_variant_n_children(names) == 0) return true;
  GVariantIter it;
  g_variant_iter_init(&it, names);
  const char* n = nullptr;
  // "&s" lends the string out of `names`, so there is nothing to free on the early return.
  while (g_variant_iter_next(&it, "&s", &n))
    if (name == n) return true;
  return false;
}

// Returning the error uses up the invocation, so a caller must not answer it again.
void invalid_id(GDBusMethodInvocation* invocation, gint32 id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "no menu item %d", id);
}

}  // namespace

// Everything the D-Bus callbacks work on. The registration keeps a bare pointer to it, so it must
// stay at one address while registered. No reference is taken on `bus`, so the connection has to
// outlive this object.
struct DbusMenu::State {
  DbusMenuOptions options;
  GDBusConnection* bus = nullptr;
  std::string path;
  // Zero means not registered; GDBus gives out ids above zero.
  guint object_id = 0;

  ~State() {
    // Ends the registration before the labels and the callback are destroyed, as calls would
    // otherwise reach a dead pointer.
    if (object_id != 0) g_dbus_connection_unregister_object(bus, object_id);
  }

  bool exists(gint32 id) const {
    // The upper bound is inclusive because ids are one ahead of indices: with three labels, 0 to 3
    // exist.
    return id >= 0 && static_cast<size_t>(id) <= options.labels.size();
  }

  // The item's properties among `names`, as a{sv}.
  GVariant* properties(gint32 id, GVariant* names) const {
    // The id must have passed exists(), since it indexes the labels unchecked: id 3 reads
    // labels[2]. The result is a floating reference, which a container takes over; a caller that
    // keeps it has to sink it.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // The root has no label; its one property tells the host that it opens as a submenu.
    if (id == 0) {
      if (wanted(names, "children-display"))
        g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else if (wanted(names, "label")) {
      g_variant_builder_add(&b, "{sv}", "label",
                            g_variant_new_string(options.labels[id - 1].c_str()));
    }
    return g_variant_builder_end(&b);
  }

  // (ia{sv}av): the item and, `depth` levels down (-1: all), its children.
  GVariant* layout(gint32 id, gint32 depth, GVariant* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Only the root has children, so the recursion ends at the items whatever the depth. Depth 1
    // lists the items with depth 0 left, -1 is passed down unchanged, and 0 gives an empty child
    // list.
    if (id == 0 && depth != 0)
      for (size_t i = 1; i <= options.labels.size(); ++i)
        g_variant_builder_add(&children, "v",
                              layout(static_cast<gint32>(i), depth > 0 ? depth - 1 : depth, names));
    // "@" puts the finished variants in as they are and takes over their floating references, so
    // neither is released here.
    return g_variant_new("(i@a{sv}@av)", id, properties(id, names),
                         g_variant_builder_end(&children));
  }

  // Other event names and events on the root are dropped silently. The callback gets the label's
  // index, so id 1 reports 0.
  void click(gint32 id, std::string_view event) const {
    if (id > 0 && event == "clicked" && options.on_clicked)
      options.on_clicked(static_cast<size_t>(id - 1));
  }

  // An event of an existing item is acknowledged even when click() ignores it; only an unknown id
  // is an error. The reply goes out after the callback has returned, so a slow callback delays the
  // host.
  void event(GVariant* params, GDBusMethodInvocation* invocation) const {
    gint32 id = 0;
    const char* name = nullptr;
    // The two nulls skip the event's data and timestamp. `name` points into `params` and is not
    // freed.
    g_variant_get(params, "(i&svu)", &id, &name, nullptr, nullptr);
    if (!exists(id)) return invalid_id(invocation, id);
    click(id, name);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Handles the known ids and reports the rest: with three labels, clicks on 1 and 9 run the
  // callback for index 0 and answer [9]. The call fails as a whole only when no id in it is known.
  void event_group(GVariant* params, GDBusMethodInvocation* invocation) const {
    GVariant* events = g_variant_get_child_value(params, 0);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    const size_t n = g_variant_n_children(events);
    size_t bad = 0;
    for (size_t i = 0; i < n; ++i) {
      gint32 id = 0;
      const char* name = nullptr;
      g_variant_get_child(events, i, "(i&svu)", &id, &name, nullptr, nullptr);
      if (exists(id)) {
        click(id, name);
      } else {
        g_variant_builder_add(&errors, "i", id);
        ++bad;
      }
    }
    // Released only after the loop, because each `name` points into it.
    g_variant_unref(events);
    // Without the first test an empty group would count as all bad, 0 of 0; it gets an empty error
    // list instead.
    if (n > 0 && bad == n) {
      // The builder is not ended on this path, so its contents have to be freed by hand.
      g_variant_builder_clear(&errors);
      return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                   G_DBUS_ERROR_INVALID_ARGS, "no such menu items");
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@ai)", g_variant_builder_end(&errors)));
  }

  // The first list of the reply, the items needing an update, is always empty, since showing the
  // menu changes nothing in it. Unlike event_group(), this succeeds even when all the ids are
  // unknown and merely lists them.
  void about_to_show_group(GVariant* params, GDBusMethodInvocation* invocation) const {
    GVariant* ids = g_variant_get_child_value(params, 0);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (size_t i = 0; i < g_variant_n_children(ids); ++i) {
      gint32 id = 0;
      g_variant_get_child(ids, i, "i", &id);
      if (!exists(id)) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_builder_end(&errors)));
  }
};

namespace {

using State = DbusMenu::State;

// Picks the method by name; each branch must answer the invocation exactly once. The last branch
// takes whatever is left, which by the introspection XML is AboutToShowGroup alone, so a method
// added there needs its own branch before it.
void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  const auto* s = static_cast<State*>(data);
  const std::string_view m = method;
  if (m == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = 0;
    GVariant* names = nullptr;
    // "@as" gives a reference of its own, released after the reply is built.
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    if (s->exists(parent))
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", kRevision, s->layout(parent, depth, names)));
    else
      invalid_id(invocation, parent);
    g_variant_unref(names);
  } else if (m == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    const size_t n = g_variant_n_children(ids);
    // An empty id list asks for everything, the root included: with three labels the loop runs
    // four times, for ids 0 to 3. Otherwise `i` is only a position in the list.
    for (size_t i = 0; i < (n == 0 ? s->options.labels.size() + 1 : n); ++i) {
      gint32 id = static_cast<gint32>(i);
      if (n > 0) g_variant_get_child(ids, i, "i", &id);
      // Unknown ids are left out of the answer without an error.
      if (s->exists(id)) g_variant_builder_add(&b, "(i@a{sv})", id, s->properties(id, names));
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    g_variant_unref(ids);
    g_variant_unref(names);
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    // Sunk because it is only read by properties() and released here. Asking for a single name
    // keeps the dictionary down to that property.
    GVariant* names = g_variant_ref_sink(g_variant_new_strv(&name, 1));
    GVariant* props = s->exists(id) ? g_variant_ref_sink(s->properties(id, names)) : nullptr;
    // The lookup returns its own reference, so `props` can go before the reply. Null covers both
    // an unknown id and a property the item lacks, and both get the same error.
    GVariant* value = props != nullptr ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    if (props != nullptr) g_variant_unref(props);
    g_variant_unref(names);
    if (value != nullptr)
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    else
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no property %s of menu item %d", name, id);
    // The reply holds its own reference, so this one is dropped only after it is built.
    if (value != nullptr) g_variant_unref(value);
  } else if (m == "Event") {
    s->event(params, invocation);
  } else if (m == "EventGroup") {
    s->event_group(params, invocation);
  } else if (m == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(params, "(i)", &id);
    // False tells the host to keep its layout; label changes reach it by signal.
    if (s->exists(id))
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    else
      invalid_id(invocation, id);
  } else {
    s->about_to_show_group(params, invocation);
  }
}

// The values are fixed and do not depend on the menu's state. GDBus takes over the returned
// variant, and a null return must come with `error` set.
GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                      GError** error, gpointer) {
  const std::string_view p = property;
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

}  // namespace

DbusMenu::DbusMenu(std::unique_ptr<State> state) : state_(std::move(state)) {}
DbusMenu::~DbusMenu() = default;

void DbusMenu::set_label(size_t index, const std::string& label) {
  auto& labels = state_->options.labels;
  // An index out of range or an unchanged label returns early, so the host gets no needless
  // signal.
  if (index >= labels.size() || labels[index] == label) return;
  // Stored before the signal, so a host that asks back on receiving it reads the new text.
  labels[index] = label;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(label.c_str()));
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  // The signal names the item by id: index 0 goes out as 1.
  g_variant_builder_add(&updated, "(i@a{sv})", static_cast<gint32>(index + 1),
                        g_variant_builder_end(&props));
  (void)g_dbus_connection_emit_signal(
      state_->bus, nullptr, state_->path.c_str(), kInterface, "ItemsPropertiesUpdated",
      g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                    g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)),
      nullptr);  // a bus gone away has no host to tell
}

// Either returns a registered menu or leaves nothing behind: on both error paths `object_id` is
// still 0, so the state's destructor has nothing to unregister. The message is copied before the
// GError holding it is freed.
Result<std::unique_ptr<DbusMenu>> DbusMenu::create(GDBusConnection* bus, const char* path,
                                                   DbusMenuOptions options) {
  auto s = std::make_unique<State>();
  s->options = std::move(options);
  s->bus = bus;
  s->path = path;
  GError* raw = nullptr;
  NodeInfoPtr node(g_dbus_node_info_new_for_xml(kIntrospection, &raw));
  if (node == nullptr) {
    std::string why = raw->message;
    g_error_free(raw);
    return Err("tray: " + why);
  }
  // The null setter fits the XML, where the properties are read-only.
  static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
  // The registration takes its own reference to the interface description, so `node` may go at the
  // end. It gets the state's bare address, which stays the same when the unique_ptr is moved into
  // the menu. No destroy callback is given, as the state unregisters itself.
  s->object_id = g_dbus_connection_register_object(
      bus, path, g_dbus_node_info_lookup_interface(node.get(), kInterface), &vtable, s.get(),
      nullptr, &raw);
  if (s->object_id == 0) {
    std::string why = raw->message;
    g_error_free(raw);
    return Err("tray: the menu cannot be exported: " + why);
  }
  return std::unique_ptr<DbusMenu>(new DbusMenu(std::move(s)));
}

}  // namespace tavrin::platform::gtk
