/*
 * Turns AT-SPI queries into blocking GDBus calls and unpacks their answers into plain C++ values.
 * The queries go through call(), which hands GDBus the expected reply type, so the unpacking after
 * it can rely on the shape; property() adds a check of its own for the value wrapped inside.
 * Failures reach callers as one of the two Failure values. The address functions at the end need
 * no Bus, since what they find is what connect() is given.
 */
#include "platform/atspi/bus.h"

#include <atspi/atspi-constants.h>

namespace tavrin::platform::atspi {
namespace {

constexpr int kSessionTimeoutMs = 300;  // each query of the session bus

}  // namespace

// The time-out codes come from two domains: GDBus reports its own expired wait as a G_IO_ERROR,
// while the D-Bus codes arrive as error replies. A null error still yields kRefused, so call() has
// a value to return even for a missing reply without an error.
Failure failure_of(const GError* error) {
  if (error == nullptr) return Failure::kRefused;
  const bool no_answer = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
  return no_answer ? Failure::kNoAnswer : Failure::kRefused;
}

// MESSAGE_BUS_CONNECTION makes GDBus say Hello to the daemon, which gives the connection its
// unique name; without that the daemon would not route its calls.
std::unique_ptr<Bus> Bus::connect(const std::string& address) {
  CallError error;
  GObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out()));
  if (!connection || error) return nullptr;
  return std::unique_ptr<Bus>(new Bus(std::move(connection)));
}

// `args` may be null for a method without arguments; a floating variant is consumed by the call,
// so callers never unref it. `reply_type` must be a tuple type, and a reply of another type
// becomes an error, hence kRefused. NO_AUTO_START keeps a query from launching a service that is
// no longer running.
Reply<VariantPtr> Bus::call(const std::string& bus_name, const std::string& path,
                            const char* interface, const char* method, GVariant* args,
                            const char* reply_type) {
  CallError error;
  VariantPtr reply(g_dbus_connection_call_sync(connection_.get(), bus_name.c_str(), path.c_str(),
                                               interface, method, args, G_VARIANT_TYPE(reply_type),
                                               G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
                                               nullptr, error.out()));
  if (!reply || error) return std::unexpected(failure_of(error.get()));
  return reply;
}

// Get wraps each value in a variant, so call() can check only the outer "(v)". The inner type is
// compared here: a Name that arrives as an int32 where "s" is asked gives kRefused, and callers
// may unpack without checking again.
Reply<VariantPtr> Bus::property(const ObjectRef& object, const char* interface, const char* name,
                                const char* type) {
  auto reply = call(object.bus_name, object.path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", interface, name), "(v)");
  if (!reply) return reply;
  GVariant* inner = nullptr;
  g_variant_get(reply->get(), "(v)", &inner);
  VariantPtr value(inner);
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE(type)))
    return std::unexpected(Failure::kRefused);
  return value;
}

// The state set arrives as 32-bit words, the lowest states first. An empty array gives no states,
// which is not a failure.
Reply<StateBits> Bus::states(const ObjectRef& object) {
  auto reply = call(object.bus_name, object.path, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetState",
                    nullptr, "(au)");
  if (!reply) return std::unexpected(reply.error());
  // `word` below points into this variant's memory, so the variant has to outlive the loop.
  VariantPtr words(g_variant_get_child_value(reply->get(), 0));
  gsize count = 0;
  const auto* word =
      static_cast<const guint32*>(g_variant_get_fixed_array(words.get(), &count, sizeof(guint32)));
  StateBits bits = 0;
  // Word 0 fills bits 0 to 31 and word 1 bits 32 to 63: {0x1000, 0x2} sets states 12 and 33. The
  // bound of 2 also keeps the shift below 64, where it would be undefined.
  for (gsize i = 0; i < count && i < 2; ++i) bits |= static_cast<StateBits>(word[i]) << (32 * i);
  return bits;
}

Reply<ObjectRef> Bus::parent(const ObjectRef& object) {
  auto value = property(object, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "Parent", "(so)");
  if (!value) return std::unexpected(value.error());
  const gchar* bus_name = nullptr;
  const gchar* path = nullptr;
  // "&s&o" lends pointers into `value`; the ObjectRef copies both strings before `value` is
  // released on return.
  g_variant_get(value->get(), "(&s&o)", &bus_name, &path);
  return ObjectRef{bus_name, path};
}

// An object without children gives an empty vector, not a failure. The strings lent in each round
// are copied by push_back.
Reply<std::vector<ObjectRef>> Bus::children(const ObjectRef& object) {
  auto reply = call(object.bus_name, object.path, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetChildren",
                    nullptr, "(a(so))");
  if (!reply) return std::unexpected(reply.error());
  VariantPtr items(g_variant_get_child_value(reply->get(), 0));
  std::vector<ObjectRef> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, items.get());
  const gchar* bus_name = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "(&s&o)", &bus_name, &path)) out.push_back({bus_name, path});
  return out;
}

Reply<uint32_t> Bus::role(const ObjectRef& object) {
  auto reply = call(object.bus_name, object.path, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetRole",
                    nullptr, "(u)");
  if (!reply) return std::unexpected(reply.error());
  guint32 role = 0;
  g_variant_get(reply->get(), "(u)", &role);
  return role;
}

Reply<std::string> Bus::name(const ObjectRef& object) {
  auto value = property(object, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "Name", "s");
  if (!value) return std::unexpected(value.error());
  return std::string(g_variant_get_string(value->get(), nullptr));
}

// The bus daemon answers this, not the application, so it works even for an application that has
// stopped responding.
Reply<uint32_t> Bus::process_id(const std::string& bus_name) {
  auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), "(u)");
  if (!reply) return std::unexpected(reply.error());
  guint32 pid = 0;
  g_variant_get(reply->get(), "(u)", &pid);
  return pid;
}

Reply<int32_t> Bus::selection_count(const ObjectRef& object) {
  auto reply = call(object.bus_name, object.path, ATSPI_DBUS_INTERFACE_TEXT, "GetNSelections",
                    nullptr, "(i)");
  if (!reply) return std::unexpected(reply.error());
  gint32 count = 0;
  g_variant_get(reply->get(), "(i)", &count);
  return count;
}

// Both offsets are passed on as the application gave them, without a check of their order or
// range.
Reply<std::pair<int32_t, int32_t>> Bus::selection(const ObjectRef& object, int32_t index) {
  auto reply = call(object.bus_name, object.path, ATSPI_DBUS_INTERFACE_TEXT, "GetSelection",
                    g_variant_new("(i)", index), "(ii)");
  if (!reply) return std::unexpected(reply.error());
  gint32 start = 0;
  gint32 end = 0;
  g_variant_get(reply->get(), "(ii)", &start, &end);
  return std::pair<int32_t, int32_t>(start, end);
}

Reply<int32_t> Bus::caret_offset(const ObjectRef& object) {
  auto value = property(object, ATSPI_DBUS_INTERFACE_TEXT, "CaretOffset", "i");
  if (!value) return std::unexpected(value.error());
  return g_variant_get_int32(value->get());
}

// An error means that the call failed; false means that the application answered and declined.
// After kNoAnswer the text may still go in, since the time-out ends only our wait, so a blind
// retry could insert it twice.
Reply<bool> Bus::insert_text(const ObjectRef& object, int32_t position, std::string_view utf8) {
  // A string_view need not end in a null byte, which the "s" format requires. The length sent
  // below counts UTF-8 bytes: "é" goes out as 2.
  const std::string text(utf8);
  auto reply =
      call(object.bus_name, object.path, ATSPI_DBUS_INTERFACE_EDITABLE_TEXT, "InsertText",
           g_variant_new("(isi)", position, text.c_str(), static_cast<gint32>(text.size())), "(b)");
  if (!reply) return std::unexpected(reply.error());
  // g_variant_get writes an int-sized gboolean; a C++ bool in its place would be overrun.
  gboolean done = FALSE;
  g_variant_get(reply->get(), "(b)", &done);
  return done != FALSE;
}

// Results read as in insert_text: false is an answer, and kNoAnswer leaves open whether the text
// was deleted.
Reply<bool> Bus::delete_text(const ObjectRef& object, int32_t start, int32_t end) {
  auto reply = call(object.bus_name, object.path, ATSPI_DBUS_INTERFACE_EDITABLE_TEXT, "DeleteText",
                    g_variant_new("(ii)", start, end), "(b)");
  if (!reply) return std::unexpected(reply.error());
  gboolean done = FALSE;
  g_variant_get(reply->get(), "(b)", &done);
  return done != FALSE;
}

std::optional<std::string> environment_bus_address() {
  if (const gchar* address = g_getenv("AT_SPI_BUS_ADDRESS"); address != nullptr) return address;
  return std::nullopt;
}

// Unlike Bus::call, this allows auto-start, so the session bus may launch the service that knows
// the address.
std::optional<std::string> session_bus_address(GDBusConnection* session) {
  if (session == nullptr) return std::nullopt;
  CallError call_error;
  VariantPtr reply(g_dbus_connection_call_sync(
      session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kSessionTimeoutMs, nullptr, call_error.out()));
  if (!reply) return std::nullopt;
  const gchar* address = nullptr;
  g_variant_get(reply.get(), "(&s)", &address);
  // An empty address counts as none, so the caller gets nullopt and does not try to connect to it.
  if (address == nullptr || address[0] == '\0') return std::nullopt;
  return std::string(address);
}

}  // namespace tavrin::platform::atspi
