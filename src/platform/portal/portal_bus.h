// The XDG desktop portal on the session bus, over GDBus: its owner, the
// version of an interface, and the Request/Response pattern of its methods.
// Signals are taken only from the portal's owner (its unique name, watched:
// a restarted portal is a new owner, registered with again before any other
// call): another client on the bus cannot answer a request or fake a signal.
//
// Threads: any thread. An asynchronous request or call answers on the
// thread-default main context of the thread that made it, which goes on
// with its other sources meanwhile. `request` waits on a main context of its
// own instead (one at a time per thread), so the thread's other sources do
// not run while it waits. Signal subscriptions deliver to the thread-default
// main context of the subscribing thread.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "platform/glib/owners.h"

namespace tavrin::platform::portal {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
// The cause of a request whose Response did not come in time.
inline constexpr const char* kNoAnswer = "the desktop portal did not answer";

// A request's answer: the response code (0 success, 1 cancelled by the
// user, 2 ended otherwise) and its results (a{sv}).
struct Response {
  uint32_t code = 2;
  VariantPtr results;
};

using ResponseHandler = std::function<void(Result<Response>)>;
using CallHandler = std::function<void(Status)>;
using ParamsMaker = std::function<GVariant*(const std::string& token)>;

class PortalBus : public std::enable_shared_from_this<PortalBus> {
 public:
  // The session bus and the portal's owner, starting the portal when the bus
  // can; this process is registered with the portal as `app_id` (the name
  // of its desktop entry without ".desktop") where the portal has a host
  // application registry. Error: no bus, or no portal on it.
  static Result<std::shared_ptr<PortalBus>> connect(std::chrono::milliseconds timeout,
                                                    const std::string& app_id);
  ~PortalBus();
  PortalBus(const PortalBus&) = delete;
  PortalBus& operator=(const PortalBus&) = delete;

  // The "version" property of `interface` on the portal object. Error: the
  // portal has no such interface.
  Result<uint32_t> version(const char* interface);

  // A token for handle_token or session_handle_token, unique in this process.
  std::string next_token();

  // Calls `method` with the parameters `make_params` builds around the
  // handle token it is given (the value of handle_token in the options);
  // the call may take up to `timeout`, and its Response then up to
  // `timeout` more. `done` runs once, never before this returns: with the
  // Response, or "{method}: {cause}" ("the desktop portal did not answer"
  // when the Response did not come in time; the request is then closed,
  // without waiting for the portal's reply, and its dialog with it). A
  // Response after the outcome is ignored.
  void request_async(const char* interface, const char* method, const ParamsMaker& make_params,
                     std::chrono::milliseconds timeout, ResponseHandler done);

  // request_async, waited for on a private main context: the calling
  // thread's own sources do not run meanwhile. For threads that have
  // nothing else to do, and tests.
  Result<Response> request(const char* interface, const char* method,
                           const ParamsMaker& make_params, std::chrono::milliseconds timeout);

  // A plain method call on `path` (the portal object when empty), bounded
  // by 5 s, without waiting: `done` runs once, never before this returns,
  // with "{method}: {cause}" on failure; without `done` no reply is asked
  // for. Calls of one thread
  // reach the portal in the order they were made.
  void call_async(const std::string& path, const char* interface, const char* method,
                  GVariant* params, CallHandler done = {});

  // Subscribes `callback` to a signal of the object at `path` (the portal
  // object unless given) from whoever owns the portal's name, now or after
  // a restart; 0 on failure. The callers check the sender against owner().
  // After unsubscribe the callback is not called.
  guint subscribe(const char* interface, const char* member, GDBusSignalCallback callback,
                  gpointer user_data, const char* path = kPortalPath);
  void unsubscribe(guint id);

  // The unique name of the portal's owner; empty while none runs.
  std::string owner() const;

  // `changed` runs on the thread that connected when the portal's owner
  // goes or another takes its name: the sessions of the old one are gone.
  // The id cancels it; after cancel_owner_watch it is not called.
  uint64_t watch_owner(std::function<void()> changed);
  void cancel_owner_watch(uint64_t id);

 private:
  PortalBus(GDBusConnection* connection, std::string owner, std::string app_id);
  void follow_owner();
  void owner_seen(const char* owner);
  void register_app(const std::string& owner) const;
  // Where calls go: the owner, or the portal's name while none runs (such
  // calls fail at once: nothing is started for them).
  std::string destination() const;
  GDBusConnection* connection_;
  std::string app_id_;
  mutable std::mutex owner_mu_;
  std::string owner_;                                        // guarded by owner_mu_
  std::map<uint64_t, std::function<void()>> owner_watches_;  // guarded by owner_mu_
  uint64_t next_watch_ = 0;                                  // guarded by owner_mu_
  guint name_watch_ = 0;
  std::string sender_path_;  // our unique name as a request path element
  std::atomic<uint64_t> tokens_ = 0;
};

// A string from a vardict, empty when missing or of another type (object
// paths count as strings).
std::string vardict_string(GVariant* dict, const char* key);
// The object path under `key` of an a{sv} (given as a path or as a string,
// as portals answer session handles); empty when missing or no valid path.
std::string vardict_object_path(GVariant* dict, const char* key);

}  // namespace tavrin::platform::portal
