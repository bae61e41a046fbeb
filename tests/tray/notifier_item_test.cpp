// The tray item on a bus of the test's own: any peer acts on it (hosts call
// from connections of their own), with every argument checked; it registers
// again when a host comes; and a burst of calls acts a few times only.
#include "platform/gtk/notifier_item.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrin::platform::gtk {
namespace {

// GDBus checks incoming calls against this description before on_watcher_call runs, so the handler
// sees only these two methods, each with exactly one string, and can unpack its argument without
// checking the type.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

// Replies, signals and the handlers registered here run only while the default main context is
// iterated, so a test waits by spinning here and not by sleeping. The predicate is tested before
// the clock: one that already holds returns true without an iteration, and false means that `ms`
// ran out.
template <typename Pred>
bool spin_until(Pred done, int ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    // The iteration above does not block, which lets the deadline be checked when nothing arrives;
    // this short sleep keeps the loop from using a whole core.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A watcher of the test's own: takes items and hosts, and announces each
// host; with `refuses_repeats` it refuses an item it already holds.
struct Watcher {
  bool refuses_repeats = false;
  std::vector<std::string> items;  // each registration taken
  // Each item registration ends up either in `items` or in this count, so their sum is the number
  // of registrations seen.
  int refused = 0;
};

// Runs from the main context during spin_until. Each path must answer the invocation exactly once,
// since either return function consumes it.
void on_watcher_call(GDBusConnection* bus, const char*, const char*, const char*,
                     const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                     gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  const char* name = nullptr;
  // "&s" lends a pointer into `params`, good only during this call; push_back below stores a copy
  // as std::string.
  g_variant_get(params, "(&s)", &name);
  if (std::string_view(method) == "RegisterStatusNotifierHost") {
    // The null destination makes this a broadcast, so an item on any connection can hear it. It is
    // sent before the host's own registration is answered.
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierHostRegistered",
                                  nullptr, nullptr);
  } else if (w->refuses_repeats &&
             std::find(w->items.begin(), w->items.end(), name) != w->items.end()) {
    ++w->refused;
    // Leaves at once, because falling through to the return_value below would answer the same
    // invocation a second time.
    return g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.Failed", "already registered");
  } else {
    w->items.push_back(name);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

struct Reply {
  bool done = false;
  std::string error;  // the D-Bus error's name; empty: a reply
};

class NotifierItemTest : public testing::Test {
 protected:
  // Each test gets a daemon of its own, so no owned name or registration carries over to the next
  // test.
  void SetUp() override {
    dbus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(dbus_);
  }

  // The order matters: the item goes first, while its connection is still open and referenced,
  // then the connections, and the daemon last.
  void TearDown() override {
    item_.reset();
    for (auto* c : connections_) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    g_test_dbus_down(dbus_);
    g_object_unref(dbus_);
  }

  // Makes a new connection per call, unlike g_bus_get_sync, which shares one in the process; that
  // is what gives watcher, peer, host and item different unique names. The fixture keeps the
  // reference and callers only borrow the pointer.
  GDBusConnection* connect() {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(dbus_),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_NE(c, nullptr) << (error != nullptr ? error->message : "");
    connections_.push_back(c);
    return c;
  }

  // With DO_NOT_QUEUE a name that is already taken gives another answer than 1 at once, and the
  // test fails here instead of waiting in the queue. It returns void because the ASSERT macros
  // need that.
  static void own(GDBusConnection* c, const char* name) {
    GVariant* r = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    guint32 answer = 0;
    g_variant_get(r, "(u)", &answer);
    g_variant_unref(r);
    ASSERT_EQ(answer, 1u) << name;  // the primary owner
  }

  // The watcher on a connection of its own.
  GDBusConnection* start_watcher() {
    GDBusConnection* c = connect();
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // The null entries are the property getter and setter; kWatcherXml declares no properties.
    static const GDBusInterfaceVTable vtable = {on_watcher_call, nullptr, nullptr, {}};
    // The object is exported before the name is requested, so whoever sees the name appear can
    // call the object right away.
    EXPECT_NE(g_dbus_connection_register_object(c, "/StatusNotifierWatcher", node->interfaces[0],
                                                &vtable, &watcher_, nullptr, nullptr),
              0u);
    g_dbus_node_info_unref(node);
    own(c, "org.kde.StatusNotifierWatcher");
    return c;
  }

  // Calls `method` of `interface` at `path` of `to` from `from`.
  Reply* send(GDBusConnection* from, const char* to, const char* path, const char* interface,
              const char* method, GVariant* params) {
    // The list never moves its elements, so this pointer stays good for the callback and the
    // caller while thousands more replies are added. A vector would move them as it grows.
    auto* r = &replies_.emplace_back();
    g_dbus_connection_call(
        from, to, path, interface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer data) {
          auto* reply = static_cast<Reply*>(data);
          GError* error = nullptr;
          GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
          // The content of a reply is dropped; the tests look only at whether an error came and at
          // what the item did.
          if (v != nullptr) g_variant_unref(v);
          if (error != nullptr) {
            // Null for an error made on this side, such as a timeout. The message stands in then,
            // so that `error` is never left empty after a failure.
            char* name = g_dbus_error_get_remote_error(error);
            reply->error = name != nullptr ? name : error->message;
            g_free(name);
            g_error_free(error);
          }
          reply->done = true;
        },
        r);
    return r;
  }

  // Calls `method` on the item (or, with `menu`, its menu) from `from`.
  Reply* call(GDBusConnection* from, const char* method, GVariant* params, bool menu = false) {
    // Addresses the item by the unique name of its connection, not by the name it registered, so
    // start_item must have set client_ before.
    return send(from, g_dbus_connection_get_unique_name(client_),
                menu ? "/MenuBar" : "/StatusNotifierItem",
                menu ? "com.canonical.dbusmenu" : "org.kde.StatusNotifierItem", method, params);
  }

  // `from` takes the host's name `name` and registers it with the watcher.
  void register_host(GDBusConnection* from, const char* name) {
    // The name is owned before it is registered, so the watcher never hears of a host that is not
    // yet on the bus.
    own(from, name);
    Reply* r = send(from, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                    "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierHost",
                    g_variant_new("(s)", name));
    ASSERT_TRUE(spin_until([r] { return r->done; }));
    ASSERT_EQ(r->error, "");
  }

  std::string answer(GDBusConnection* from, const char* method, GVariant* params,
                     bool menu = false) {
    // Turns the asynchronous call into a waiting one. The main context runs meanwhile, which lets
    // the item, living in this same thread, handle the call and reply.
    Reply* r = call(from, method, params, menu);
    EXPECT_TRUE(spin_until([r] { return r->done; })) << method;
    return r->error;
  }

  std::string activate(GDBusConnection* from) {
    return answer(from, "Activate", g_variant_new("(ii)", 0, 0));
  }
  std::string click(GDBusConnection* from, int id) {
    return answer(from, "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                  true);
  }

  // The item on its own connection; the watcher gets it later.
  void start_item() {
    client_ = connect();
    NotifierItemOptions o;
    o.id = "test";
    o.icon = {1, 1, {0, 0, 0, 255}};
    // The order fixes the menu ids that the tests use, counted from 1: 1 is tray_show, 2 is
    // tray_history and 3 is tray_quit.
    o.items = {{"tray_show", "Open"}, {"tray_history", "History"}, {"tray_quit", "Quit"}};
    // The callbacks write to the fixture through `this`, one counter or list for each kind of
    // action, which done() then shows together.
    o.on_activate = [this] { ++activations_; };
    o.on_secondary = [this] { ++secondaries_; };
    o.on_context_menu = [this](int, int) { ++context_menus_; };
    o.on_menu = [this](std::string_view id) { menu_.emplace_back(id); };
    o.on_failed = [this](const std::string& why) { failures_.push_back(why); };
    auto made = NotifierItem::create(client_, std::move(o));
    ASSERT_TRUE(made) << made.error();
    item_ = std::move(*made);
  }

  void wait_registered() {
    // Registration reaches the watcher only as the main context runs, so `items` can still be
    // empty when start_item returns.
    ASSERT_TRUE(spin_until([this] { return !watcher_.items.empty(); }));
  }

  // What the item has done so far, as one line.
  std::string done() const {
    // The counts are never reset within a test, so an expected line holds everything done since
    // the start, not just the last call's effect.
    std::string out = std::to_string(activations_) + " activate, " + std::to_string(secondaries_) +
                      " secondary, " + std::to_string(context_menus_) + " context menu; menu:";
    for (const auto& m : menu_) out += " " + m;
    return out;
  }

  GTestDBus* dbus_ = nullptr;
  std::vector<GDBusConnection*> connections_;
  std::list<Reply> replies_;
  Watcher watcher_;
  // Borrowed from connections_, which holds the reference.
  GDBusConnection* client_ = nullptr;
  std::unique_ptr<NotifierItem> item_;
  int activations_ = 0;
  int secondaries_ = 0;
  int context_menus_ = 0;
  std::vector<std::string> menu_;
  std::vector<std::string> failures_;
};

GVariant* clicked(int id) {
  return g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u);
}

// A group of one event. The "@" puts the finished array into the tuple as it is.
GVariant* clicked_group(int id) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&b, "(isvu)", id, "clicked", g_variant_new_int32(0), 0u);
  return g_variant_new("(@a(isvu))", g_variant_builder_end(&b));
}

// As Ayatana's applet calls: from a connection that owns no name, beside a
// watcher on a connection of its own.
TEST_F(NotifierItemTest, APeerWithNoNameActsAndEveryArgumentIsChecked) {
  start_watcher();
  // No own() follows, so this peer has nothing but its unique name.
  GDBusConnection* peer = connect();
  start_item();
  wait_registered();

  struct Case {
    const char* method;
    GVariant* params;
    bool menu;
    std::string error;  // empty: answered
    std::string want;   // done() after the call
  };
  // The rows run in order and `want` adds up: clicked(3) adds tray_quit, then clicked_group(2)
  // adds tray_history, and the later rows must leave that line unchanged. Ids 4 and -1 lie just
  // outside and below the three entries. Id 0, the menu's root, is answered in a group but acts on
  // nothing. Each `params` is a floating variant that its one call consumes, so a row cannot be
  // sent twice.
  const Case cases[] = {
      {"Activate", g_variant_new("(ii)", 10, 20), false, "",
       "1 activate, 0 secondary, 0 context menu; menu:"},
      {"SecondaryActivate", g_variant_new("(ii)", 0, 0), false, "",
       "1 activate, 1 secondary, 0 context menu; menu:"},
      {"XAyatanaSecondaryActivate", g_variant_new("(u)", 12345u), false, "",
       "1 activate, 2 secondary, 0 context menu; menu:"},
      {"ContextMenu", g_variant_new("(ii)", 700, 400), false, "",
       "1 activate, 2 secondary, 1 context menu; menu:"},
      {"ProvideXdgActivationToken", g_variant_new("(s)", "token"), false, "",
       "1 activate, 2 secondary, 1 context menu; menu:"},
      {"Scroll", g_variant_new("(is)", 1, "vertical"), false, "",
       "1 activate, 2 secondary, 1 context menu; menu:"},
      {"AboutToShow", g_variant_new("(i)", 0), true, "",
       "1 activate, 2 secondary, 1 context menu; menu:"},
      {"Event", clicked(3), true, "", "1 activate, 2 secondary, 1 context menu; menu: tray_quit"},
      {"EventGroup", clicked_group(2), true, "",
       "1 activate, 2 secondary, 1 context menu; menu: tray_quit tray_history"},
      // Arguments of the wrong type or naming no item act on nothing.
      {"Activate", g_variant_new("(s)", "x"), false, kInvalidArgs,
       "1 activate, 2 secondary, 1 context menu; menu: tray_quit tray_history"},
      {"XAyatanaSecondaryActivate", g_variant_new("(i)", 1), false, kInvalidArgs,
       "1 activate, 2 secondary, 1 context menu; menu: tray_quit tray_history"},
      {"Event", clicked(4), true, kInvalidArgs,
       "1 activate, 2 secondary, 1 context menu; menu: tray_quit tray_history"},
      {"Event", clicked(-1), true, kInvalidArgs,
       "1 activate, 2 secondary, 1 context menu; menu: tray_quit tray_history"},
      {"EventGroup", clicked_group(0), true, "",
       "1 activate, 2 secondary, 1 context menu; menu: tray_quit tray_history"},
      {"EventGroup", clicked_group(9), true, kInvalidArgs,
       "1 activate, 2 secondary, 1 context menu; menu: tray_quit tray_history"},
      {"AboutToShow", g_variant_new("(i)", 9), true, kInvalidArgs,
       "1 activate, 2 secondary, 1 context menu; menu: tray_quit tray_history"},
  };
  // Both the answer and the effect are checked per row, as a call could be refused and still act.
  // At 5 acts a second one is regained every 200 ms, so the 210 ms pause keeps the limit from
  // swallowing a later row.
  for (const auto& c : cases) {
    EXPECT_EQ(answer(peer, c.method, c.params, c.menu), c.error) << c.method;
    EXPECT_EQ(done(), c.want) << c.method;
    // Slower than the clicks' rate.
    std::this_thread::sleep_for(std::chrono::milliseconds(210));
  }
  EXPECT_EQ(failures_, std::vector<std::string>{});
}

// With a watcher that takes a repeated item and with one that refuses it.
class RegisterAgainTest : public NotifierItemTest, public testing::WithParamInterface<bool> {};

TEST_P(RegisterAgainTest, TheItemRegistersAgainWhenAHostComesAndARefusedRepeatChangesNothing) {
  const bool refuses = GetParam();
  watcher_.refuses_repeats = refuses;
  start_watcher();
  start_item();
  wait_registered();
  // A copy, because the repeated registration can make the vector move its strings.
  const std::string name = watcher_.items[0];
  EXPECT_EQ(name.rfind("org.kde.StatusNotifierItem-", 0), 0u) << name;
  // A panel that comes later registers as a host.
  GDBusConnection* host = connect();
  register_host(host, "org.kde.StatusNotifierHost-9");
  // The first registration and the repeat make 2 either way: two items and none refused, or one
  // item and one refused.
  ASSERT_TRUE(spin_until([this] { return watcher_.items.size() + watcher_.refused == 2; }));
  if (!refuses) {
    EXPECT_EQ(watcher_.items, (std::vector<std::string>{name, name}));
  }
  // Refused or not, the item stands and acts.
  spin_until([] { return false; }, 200);
  // The 200 ms of spinning before this lets the watcher's refusal travel back, so a failure
  // reported because of it would be in the list by now.
  EXPECT_EQ(failures_, std::vector<std::string>{});
  EXPECT_EQ(activate(host), "");
  EXPECT_EQ(activations_, 1);
}

// Bool() runs the test with false and with true; the lambda turns the value into a readable suffix
// of the test's name.
INSTANTIATE_TEST_SUITE_P(Watchers, RegisterAgainTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "RefusesRepeats" : "TakesRepeats";
                         });

TEST_F(NotifierItemTest, ABurstOfCallsFromTheHostActsAFewTimesAndLaterClicksStillAct) {
  GDBusConnection* watcher = start_watcher();
  start_item();
  wait_registered();
  // Sent as 30 rounds of 100.
  constexpr int kCalls = 3000;
  constexpr int kAtOnce = 100;  // the test bus's daemon holds 128 calls a peer at most
  const auto start = std::chrono::steady_clock::now();
  std::vector<Reply*> replies;
  while (replies.size() < kCalls) {
    // Marks where this round begins, so the wait below looks only at its 100 replies and not at
    // all the earlier ones again.
    const size_t from = replies.size();
    for (int i = 0; i < kAtOnce; ++i)
      replies.push_back(call(watcher, "Activate", g_variant_new("(ii)", 0, 0)));
    // The next round starts only when this one is fully answered, which keeps the calls in flight
    // at 100, under the daemon's 128.
    ASSERT_TRUE(spin_until(
        [&] {
          for (size_t i = from; i < replies.size(); ++i)
            if (!replies[i]->done) return false;
          return true;
        },
        60000));
  }
  // Spans from before the first call to after the last reply, so it is no shorter than the time in
  // which acts could be regained.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  for (auto* r : replies) ASSERT_EQ(r->error, "");  // answered, if not acted on
  // 5 at once, then 5 a second.
  EXPECT_GE(activations_, 5);
  // For a burst that took 2.0 s the bound is 5 + 10 + 1 = 16 acts out of 3000 calls. The last 1
  // makes up for the cast, which drops a fraction.
  EXPECT_LE(activations_, 5 + static_cast<int>(5 * took.count()) + 1) << took.count() << " s";
  // A person's click a moment later acts.
  const int before = activations_;
  // Longer than the 200 ms in which one act is regained, so the click below acts even if the burst
  // had used up every one.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(activate(watcher), "");
  EXPECT_EQ(activations_, before + 1);
}

}  // namespace
}  // namespace tavrin::platform::gtk
