// The accessibility bus over GDBus: a connection of our own and the AT-SPI
// calls text insertion needs, each with a time-out, on objects named as in
// object_ref.h.
//
// Threads: any thread (a GDBus connection serves several at once).
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/atspi/object_ref.h"
#include "platform/glib/owners.h"

namespace tavrin::platform::atspi {

// Collects the GError of one call.
class CallError {
 public:
  CallError() = default;
  CallError(const CallError&) = delete;
  CallError& operator=(const CallError&) = delete;
  ~CallError() {
    if (error_ != nullptr) g_error_free(error_);
  }
  GError** out() { return &error_; }
  const GError* get() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }

 private:
  GError* error_ = nullptr;
};

// Why a call has no answer: the other side did not answer in time, or it
// answered with an error (unknown object, application gone, no such
// interface, ...).
enum class Failure { kNoAnswer, kRefused };

template <typename T>
using Reply = std::expected<T, Failure>;

// Bit i is AT-SPI state i (AtspiStateType).
using StateBits = uint64_t;

inline bool has_state(StateBits states, int state) { return (states >> state) & 1U; }

// Each call into another application or the bus daemon waits this long.
inline constexpr int kCallTimeoutMs = 250;

class Bus {
 public:
  // A connection of our own to the bus at `address`; null when it cannot be
  // made. Any thread; blocks while the connection is made.
  static std::unique_ptr<Bus> connect(const std::string& address);

  // Any thread, each of these.
  Reply<StateBits> states(const ObjectRef& object);
  // The object's accessible parent; a null path when it has none.
  Reply<ObjectRef> parent(const ObjectRef& object);
  // The object's accessible children, in order.
  Reply<std::vector<ObjectRef>> children(const ObjectRef& object);
  Reply<uint32_t> role(const ObjectRef& object);
  Reply<std::string> name(const ObjectRef& object);
  // Process id of the application that owns `bus_name`, from the bus daemon.
  Reply<uint32_t> process_id(const std::string& bus_name);

  // The Text and EditableText interfaces.
  Reply<int32_t> selection_count(const ObjectRef& object);
  Reply<std::pair<int32_t, int32_t>> selection(const ObjectRef& object, int32_t index);
  Reply<int32_t> caret_offset(const ObjectRef& object);
  Reply<bool> insert_text(const ObjectRef& object, int32_t position, std::string_view utf8);
  Reply<bool> delete_text(const ObjectRef& object, int32_t start, int32_t end);

 private:
  explicit Bus(GObjectPtr<GDBusConnection> connection) : connection_(std::move(connection)) {}
  Reply<VariantPtr> call(const std::string& bus_name, const std::string& path,
                         const char* interface, const char* method, GVariant* args,
                         const char* reply_type);
  Reply<VariantPtr> property(const ObjectRef& object, const char* interface, const char* name,
                             const char* type);

  GObjectPtr<GDBusConnection> connection_;
};

// The accessibility bus's address given in the environment
// (AT_SPI_BUS_ADDRESS, libatspi's first choice too), if any. Reads the
// environment: call it on the main thread.
std::optional<std::string> environment_bus_address();
// The accessibility bus's address from `session`'s org.a11y.Bus; none when
// there is no session bus or it gives none. Any thread.
std::optional<std::string> session_bus_address(GDBusConnection* session);

// How a failed call's error reads: no answer (a time-out) or a refusal.
Failure failure_of(const GError* error);

}  // namespace tavrin::platform::atspi
