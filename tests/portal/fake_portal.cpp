// A stand-in for the XDG desktop portal on a private session bus: the
// GlobalShortcuts and RemoteDesktop interfaces with the Request/Response
// pattern and session objects, the host application registry, as the portal
// documents them, and a control object for tests. Every call is written to
// a journal, one line each.
//
// Usage: tavrin_fake_portal JOURNAL [--no-shortcuts] [--no-remote-desktop]
//                           [--first-bind=refuse|dismiss|ignore|no-session]
//   --first-bind      the first BindShortcuts is answered as the control
//                     method of that name would have it; no-session: the
//                     first GlobalShortcuts CreateSession answers response 2
//                     (as KDE's backend does where no KDE session runs)
// Control (org.tavrin.test.FakePortal at /org/tavrin/test/FakePortal):
//   RefuseNextBind()  the next BindShortcuts answers response 2
//   DismissNextBind() the next BindShortcuts answers response 1 (the user
//                     dismissed the dialog)
//   IgnoreNextBind()  the next BindShortcuts gets no Response at all
//   IgnoreNextStart() the next RemoteDesktop.Start gets no Response (a dialog
//                     nobody answers)
//   AnswerIgnoredStart()  the last ignored Start answers now, granting the
//                     keyboard, whether or not its request was closed
//   Activate()        Activated then Deactivated of every shortcut of the
//                     last bound session
//   CloseRemoteSessions()  closes every RemoteDesktop session (Closed)
//   BadSessionHandleNext()  the next session's handle is a text that is no
//                     object path, as a faulty or hostile portal might answer
//   DelayNextConsent(u ms)  the next BindShortcuts and RemoteDesktop.Start
//                     answer that much later, as while a dialog is open
//   CloseShortcutSessions()  closes every GlobalShortcuts session (Closed)
//   BindWithSessions(b on, s kept)  while on, a GlobalShortcuts session binds
//                     the shortcuts given with it and CreateSession answers
//                     with them, as KDE's backend does; their trigger
//                     description is `kept` where not empty (a key the
//                     desktop keeps from before), else the preferred trigger
//   ReorderOverlappingKeys(b on)  while on, a NotifyKeyboardKeycode is
//                     handled 50 ms late, and one that comes meanwhile at
//                     once, as the real portal's method threads may reorder
//                     them
// A request left unanswered is an object with Request.Close until it is
// closed; only the client that made it may close it.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The two portal interfaces and the registry are registered at this path, Activated and
// Deactivated are sent from it, and the request and session paths are built beneath it.
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kControlPath = "/org/tavrin/test/FakePortal";

// main picks the interfaces out of this by position: interfaces[0] is GlobalShortcuts and
// interfaces[1] is RemoteDesktop, so their order here matters. GDBus rejects a call whose
// arguments don't match these signatures before any handler runs, which is why the handlers unpack
// parameters without checking their types.
constexpr const char* kXml = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeycode">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keycode" direction="in"/>
      <arg type="u" name="state" direction="in"/>
    </method>
    <property name="version" type="u" access="read"/>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
  </interface>
</node>)xml";

constexpr const char* kRegistryXml = R"xml(<node>
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

constexpr const char* kSessionXml = R"xml(<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}" name="details"/></signal>
  </interface>
</node>)xml";

constexpr const char* kRequestXml = R"xml(<node>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response"><arg type="u" name="response"/><arg type="a{sv}" name="results"/></signal>
  </interface>
</node>)xml";

constexpr const char* kControlXml = R"xml(<node>
  <interface name="org.tavrin.test.FakePortal">
    <method name="RefuseNextBind"/>
    <method name="DismissNextBind"/>
    <method name="IgnoreNextBind"/>
    <method name="IgnoreNextStart"/>
    <method name="AnswerIgnoredStart"/>
    <method name="Activate"/>
    <method name="CloseRemoteSessions"/>
    <method name="BadSessionHandleNext"/>
    <method name="DelayNextConsent"><arg type="u" name="ms" direction="in"/></method>
    <method name="CloseShortcutSessions"/>
    <method name="BindWithSessions"><arg type="b" name="on" direction="in"/><arg type="s" name="kept" direction="in"/></method>
    <method name="ReorderOverlappingKeys"><arg type="b" name="on" direction="in"/></method>
  </interface>
</node>)xml";

// The steps a RemoteDesktop session has to go through in order: Start needs `selected`, and
// NotifyKeyboardKeycode needs `started`.
struct RemoteSession {
  bool selected = false;
  bool started = false;
};

// The one instance lives in main and reaches every handler as its user data. Handlers and timers
// all run on the main loop's thread, so nothing here is locked.
struct Portal {
  FILE* journal = nullptr;
  GDBusConnection* bus = nullptr;
  bool shortcuts = true;
  bool remote_desktop = true;
  // Holds for one BindShortcuts only, which takes the value and leaves it empty.
  std::string next_bind;  // "", "refuse", "dismiss" or "ignore"
  bool fail_next_session = false;
  bool bad_session_handle_next = false;
  bool ignore_next_start = false;
  bool reorder_keys = false;
  bool bind_with_sessions = false;
  std::string kept_trigger;                   // the trigger description sessions bind with, if any
  // Not null while a key call waits for its timer. The caller gets no reply until then, and at
  // most one call is held at a time.
  GDBusMethodInvocation* held_key = nullptr;  // handled late, under reorder_keys
  std::string held_key_line;
  guint delay_bind_ms = 0;
  guint delay_start_ms = 0;
  // Numbers the sessions whose client gave no session_handle_token.
  int sessions = 0;
  // Shared by made-up request tokens and restore tokens, so neither kind need be numbered without
  // gaps.
  int tokens = 0;
  GDBusNodeInfo* session_info = nullptr;
  GDBusNodeInfo* request_info = nullptr;
  std::map<std::string, guint> requests;  // unanswered request path -> registration
  std::string ignored_start;              // request path of the last ignored Start
  std::string ignored_start_session;
  std::string ignored_start_sender;
  // Only sessions that are still open, as closing one from either side erases its entry.
  std::map<std::string, guint> session_objects;      // path -> registration
  std::map<std::string, std::string> session_kinds;  // path -> interface short name
  std::map<std::string, RemoteSession> remote;
  // Empty when there is nothing to activate. `bound_ids` belongs to this session and counts only
  // while this is set.
  std::string bound_session;
  std::vector<std::string> bound_ids;
  std::set<std::string> registered;  // clients that registered an app id
  // Filled by method calls alone: reading a property such as `version` doesn't count, so a client
  // may do that and still register afterwards.
  std::set<std::string> called;      // clients that called a portal method
};

// Flushed line by line so that a test can read the journal while the portal runs. The handlers
// write their line before they reply, so a client that has its answer finds the call already
// recorded.
void note(Portal& p, const std::string& line) {
  std::fprintf(p.journal, "%s\n", line.c_str());
  std::fflush(p.journal);
}

// A key that is missing or holds something other than a string gives an empty string. The text is
// copied on return, so the caller may release `dict` afterwards.
std::string lookup_string(GVariant* dict, const char* key) {
  const char* value = nullptr;
  if (!g_variant_lookup(dict, key, "&s", &value)) return {};
  return value;
}

// ":1.42" -> "1_42".
std::string sender_element(const char* sender) {
  // An element of an object path may hold only letters, digits and underscores, so the colon and
  // dot of a unique bus name can't stay.
  std::string out;
  for (const char* c = sender; *c != '\0'; ++c)
    if (*c != ':') out += *c == '.' ? '_' : *c;
  return out;
}

// The client can work out this path before it calls and subscribe to the Response in time. Sender
// ":1.42" with handle_token "abc" gives "/org/freedesktop/portal/desktop/request/1_42/abc"; with
// no token the last element is "fake" and the next number.
std::string request_path(const char* sender, GVariant* options, Portal& p) {
  std::string token = lookup_string(options, "handle_token");
  if (token.empty()) token = "fake" + std::to_string(++p.tokens);
  return std::string(kPath) + "/request/" + sender_element(sender) + "/" + token;
}

// What a delayed Response needs after its handler has returned. The strings are copies because the
// handler's `sender` pointer is only good during the call; `params` is an owned reference that the
// timer releases.
struct LateResponse {
  GDBusConnection* bus;
  std::string sender;
  std::string request;
  GVariant* params;
};

// The request's handle at once, its Response `delay_ms` later (a dialog the
// user answers).
void respond(Portal& p, GDBusMethodInvocation* invocation, const std::string& request,
             const char* sender, guint32 code, GVariant* results, guint delay_ms = 0) {
  // The reply goes out before the signal, so the client has its handle when the Response arrives.
  // This also uses up `invocation`, which must not be answered again.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
  // Takes over the floating `results` and holds one reference to the whole, which either the
  // immediate path or the timer drops.
  GVariant* params = g_variant_ref_sink(g_variant_new("(u@a{sv})", code, results));
  // The signal is addressed to the calling client alone, not broadcast.
  if (delay_ms == 0) {
    g_dbus_connection_emit_signal(p.bus, sender, request.c_str(), "org.freedesktop.portal.Request",
                                  "Response", params, nullptr);
    g_variant_unref(params);
    return;
  }
  // A timer instead of a sleep, so that the main loop goes on serving other calls while the answer
  // is pending.
  g_timeout_add(
      delay_ms,
      [](gpointer data) -> gboolean {
        auto* late = static_cast<LateResponse*>(data);
        g_dbus_connection_emit_signal(late->bus, late->sender.c_str(), late->request.c_str(),
                                      "org.freedesktop.portal.Request", "Response", late->params,
                                      nullptr);
        g_variant_unref(late->params);
        delete late;
        // Runs once; `late` was deleted just above, so a second run would read freed memory.
        return G_SOURCE_REMOVE;
      },
      new LateResponse{p.bus, sender, request, params});
}

GVariant* empty_results() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

void on_session_call(GDBusConnection*, const char*, const char* path, const char*,
                     const char* method, GVariant*, GDBusMethodInvocation* invocation,
                     gpointer data) {
  auto& p = *static_cast<Portal*>(data);
  if (std::strcmp(method, "Close") == 0) {
    // Written before the clean-up below. For example, closing a shortcuts session gives
    // "Session.Close GlobalShortcuts" followed by the path.
    note(p, "Session.Close " + p.session_kinds[path] + " " + path);
    if (auto it = p.session_objects.find(path); it != p.session_objects.end()) {
      // From here on GDBus itself answers calls to this path with an error, as no object is left
      // there.
      g_dbus_connection_unregister_object(p.bus, it->second);
      p.session_objects.erase(it);
    }
    p.remote.erase(path);
    // Makes a later Activate fail with "nothing bound" instead of signalling for a session that is
    // gone. A binding that belongs to another session stays.
    if (p.bound_session == path) p.bound_session.clear();
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kSessionVTable = {on_session_call, nullptr, nullptr, {}};

// Exports the session object before the caller replies, so the client can call Close on it as soon
// as it knows the path. `kind` is what BindShortcuts later checks. Without a token the last path
// element is "s1", then "s2" and so on.
std::string new_session(Portal& p, const char* sender, GVariant* options, const char* kind) {
  std::string token = lookup_string(options, "session_handle_token");
  if (token.empty()) token = "s" + std::to_string(++p.sessions);
  const std::string path = std::string(kPath) + "/session/" + sender_element(sender) + "/" + token;
  guint id = g_dbus_connection_register_object(p.bus, path.c_str(), p.session_info->interfaces[0],
                                               &kSessionVTable, &p, nullptr, nullptr);
  // The registration id is the only way to unregister the object later.
  p.session_objects[path] = id;
  p.session_kinds[path] = kind;
  return path;
}

void on_request_call(GDBusConnection*, const char* sender, const char* path, const char*,
                     const char*, GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto& p = *static_cast<Portal*>(data);
  // The slash at the end matters: for sender ":1.4" the prefix ends in "1_4/", which doesn't match
  // a request of ":1.42" under "1_42/".
  const std::string own = std::string(kPath) + "/request/" + sender_element(sender) + "/";
  if (!std::string_view(path).starts_with(own)) {
    note(p, std::string("Request.Close ") + path + " refused");
    // The request object stays exported, so its owner can still close it.
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.AccessDenied", "not this client's request");
    return;
  }
  note(p, std::string("Request.Close ") + path);
  // Closing sends no Response. The `ignored_start` fields are left alone, which is what lets
  // AnswerIgnoredStart answer a request that was closed.
  if (auto it = p.requests.find(path); it != p.requests.end()) {
    g_dbus_connection_unregister_object(p.bus, it->second);
    p.requests.erase(it);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kRequestVTable = {on_request_call, nullptr, nullptr, {}};

// The request's handle, and no Response: the request stays until closed.
void leave_unanswered(Portal& p, GDBusMethodInvocation* invocation, const std::string& request) {
  // Exported before the handle is sent, so a Close that follows at once finds the object. The
  // registration id is kept for on_request_call to remove it.
  p.requests[request] = g_dbus_connection_register_object(
      p.bus, request.c_str(), p.request_info->interfaces[0], &kRequestVTable, &p, nullptr, nullptr);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
}

// Start's answer that grants the keyboard, with a new restore token.
GVariant* started_results(Portal& p, const std::string& line) {
  // The counter is raised for each grant, so two grants never share a token: after "fake3" was
  // used for a request, the next one is "fake-restore-token-4".
  const std::string token = "fake-restore-token-" + std::to_string(++p.tokens);
  // Written here and not by the callers because only this function knows the token. The journal
  // line therefore appears when the results are built, even where the Response is sent later.
  note(p, line + " restore_token=" + token);
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  // The same bit that SelectDevices tests in `types`.
  g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(1));
  g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
  return g_variant_builder_end(&results);
}

GVariant* session_results(Portal& p, const std::string& path) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  // Only the answer is spoiled: the session exists under its true path, and the journal shows that
  // one. The handle travels as a string, not as an object path, so D-Bus lets the malformed text
  // through.
  const std::string handle = p.bad_session_handle_next ? "../not an object path" : path;
  // Used up by the first session of either interface that is created.
  p.bad_session_handle_next = false;
  g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string(handle.c_str()));
  return g_variant_builder_end(&b);
}

// The shortcuts asked for (a(sa{sv})) as a portal answers them bound: each
// with its description and, as its trigger description, `kept` where not
// empty, else its preferred trigger. `line` gets " id=trigger" for each
// (the preferred one), `ids` their ids. A floating a(sa{sv}).
GVariant* bound_list(GVariant* shortcuts, const std::string& kept, std::string& line,
                     std::vector<std::string>& ids) {
  GVariantBuilder out;
  g_variant_builder_init(&out, G_VARIANT_TYPE("a(sa{sv})"));
  GVariantIter iter;
  g_variant_iter_init(&iter, shortcuts);
  const char* id = nullptr;
  GVariant* info = nullptr;
  // `id` points into `shortcuts` and needs no release, while `info` is a new reference in each
  // round and is dropped at the end of the loop body.
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &info)) {
    const std::string trigger = lookup_string(info, "preferred_trigger");
    // The journal shows what the client asked for, whatever is answered. With id "talk", preferred
    // trigger "F9" and `kept` "F10", the line gets " talk=F9" while the answer's
    // trigger_description is "F10".
    line += std::string(" ") + id + "=" + trigger;
    ids.emplace_back(id);
    GVariantBuilder result;
    g_variant_builder_init(&result, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&result, "{sv}", "description",
                          g_variant_new_string(lookup_string(info, "description").c_str()));
    g_variant_builder_add(&result, "{sv}", "trigger_description",
                          g_variant_new_string(kept.empty() ? trigger.c_str() : kept.c_str()));
    g_variant_builder_add(&out, "(s@a{sv})", id, g_variant_builder_end(&result));
    g_variant_unref(info);
  }
  return g_variant_builder_end(&out);
}

void shortcuts_call(Portal& p, const char* sender, const char* method, GVariant* params,
                    GDBusMethodInvocation* invocation) {
  if (std::strcmp(method, "CreateSession") == 0) {
    GVariant* options = g_variant_get_child_value(params, 0);
    const std::string request = request_path(sender, options, p);
    // Checked before new_session, so a failed call leaves no session object behind. The flag is
    // cleared here, and the next attempt succeeds.
    if (std::exchange(p.fail_next_session, false)) {
      g_variant_unref(options);
      note(p, "GlobalShortcuts.CreateSession failed");
      respond(p, invocation, request, sender, 2, empty_results());
      return;
    }
    // Shortcuts given with the session, as KDE's backend binds them.
    std::string given = "GlobalShortcuts.SessionShortcuts";
    std::vector<std::string> ids;
    // Null when the client gave no shortcuts or gave them with another type. The list is then
    // empty and `ids` stays empty.
    GVariant* asked = g_variant_lookup_value(options, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    // Sunk so that this function owns one reference whether or not the list ends up in the answer;
    // it is released further down in both cases.
    GVariant* listed = g_variant_ref_sink(
        asked != nullptr ? bound_list(asked, p.kept_trigger, given, ids)
                         : g_variant_new_array(G_VARIANT_TYPE("(sa{sv})"), nullptr, 0));
    if (asked != nullptr) g_variant_unref(asked);
    const std::string session = new_session(p, sender, options, "GlobalShortcuts");
    g_variant_unref(options);
    // Written for every session that is created, even where nothing was given or such shortcuts
    // are not bound. It is then the bare name with no " id=trigger" after it.
    note(p, given);
    note(p, "GlobalShortcuts.CreateSession " + session);
    GVariant* results = session_results(p, session);
    if (p.bind_with_sessions) {
      GVariantDict dict;
      // The dictionary built by session_results can't be changed, so its entries are copied to a
      // new one with "shortcuts" added, and the old one is released.
      g_variant_dict_init(&dict, results);
      g_variant_dict_insert_value(&dict, "shortcuts", listed);
      g_variant_unref(g_variant_ref_sink(results));
      results = g_variant_dict_end(&dict);
      // Replaces whatever was bound before. If the client gave no shortcuts, the session still
      // counts as bound, and Activate then succeeds without sending a signal.
      p.bound_session = session;
      p.bound_ids = ids;
    }
    g_variant_unref(listed);
    respond(p, invocation, request, sender, 0, results);
    return;
  }
  // BindShortcuts
  const char* session = nullptr;
  GVariant* shortcuts = nullptr;
  const char* parent = nullptr;
  GVariant* options = nullptr;
  // `session` and `parent` point into `params`, which outlives this call. `shortcuts` and
  // `options` are references of our own and are released below.
  g_variant_get(params, "(&o@a(sa{sv})&s@a{sv})", &session, &shortcuts, &parent, &options);
  const std::string request = request_path(sender, options, p);
  std::string line = "GlobalShortcuts.BindShortcuts";
  std::vector<std::string> ids;
  // Built before the outcome is known because the journal line needs the ids and triggers either
  // way. The empty `kept` means the trigger given to BindWithSessions has no effect on this call.
  GVariant* out = g_variant_ref_sink(bound_list(shortcuts, "", line, ids));
  g_variant_unref(shortcuts);
  g_variant_unref(options);
  // A path never seen, or one of a RemoteDesktop session, is not known. The lookup leaves an empty
  // kind behind for a new path, which still doesn't match next time.
  const bool known = p.session_kinds[session] == "GlobalShortcuts";
  // Taken even when the session is unknown, so a prepared answer is spent on the next call
  // whatever its session.
  const std::string answer = std::exchange(p.next_bind, {});
  if (known && answer == "ignore") {
    g_variant_unref(out);
    note(p, line + " unanswered");
    leave_unanswered(p, invocation, request);
    return;
  }
  // An unknown session answers 2, "dismiss" answers 1, and any other text left in `answer` answers
  // 2. The unknown session wins over the prepared answer.
  if (!known || !answer.empty()) {
    g_variant_unref(out);
    const bool dismissed = known && answer == "dismiss";
    note(p, line + (!known ? " unknown-session" : dismissed ? " dismissed" : " refused"));
    respond(p, invocation, request, sender, dismissed ? 1 : 2, empty_results());
    return;
  }
  // Recorded before the Response goes out, so during a delayed answer Activate already signals
  // these shortcuts.
  p.bound_session = session;
  p.bound_ids = ids;
  note(p, line + " bound");
  // Taken only on success: a refused, dismissed or unanswered bind leaves the delay for the next
  // one.
  const guint delay = std::exchange(p.delay_bind_ms, 0);
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  // The builder takes its own reference, as `out` is no longer floating, so ours has to be dropped
  // afterwards.
  g_variant_builder_add(&results, "{sv}", "shortcuts", out);
  g_variant_unref(out);
  respond(p, invocation, request, sender, 0, g_variant_builder_end(&results), delay);
}

void remote_call(Portal& p, const char* sender, const char* method, GVariant* params,
                 GDBusMethodInvocation* invocation) {
  if (std::strcmp(method, "CreateSession") == 0) {
    GVariant* options = g_variant_get_child_value(params, 0);
    const std::string request = request_path(sender, options, p);
    const std::string session = new_session(p, sender, options, "RemoteDesktop");
    g_variant_unref(options);
    // A new session starts with nothing selected, so Start is refused until SelectDevices has been
    // called.
    p.remote[session] = {};
    note(p, "RemoteDesktop.CreateSession " + session);
    respond(p, invocation, request, sender, 0, session_results(p, session));
    return;
  }
  const char* session = nullptr;
  GVariant* options = nullptr;
  if (std::strcmp(method, "SelectDevices") == 0) {
    g_variant_get(params, "(&o@a{sv})", &session, &options);
    const std::string request = request_path(sender, options, p);
    // Zero stands where the client left an option out, and the journal then shows 0.
    guint32 types = 0, persist = 0;
    g_variant_lookup(options, "types", "u", &types);
    g_variant_lookup(options, "persist_mode", "u", &persist);
    std::string token = lookup_string(options, "restore_token");
    g_variant_unref(options);
    // The dash marks a missing or empty restore token. A given token is only recorded and has no
    // influence on the answer.
    note(p, "RemoteDesktop.SelectDevices types=" + std::to_string(types) + " persist_mode=" +
                std::to_string(persist) + " restore_token=" + (token.empty() ? "-" : token));
    auto it = p.remote.find(session);
    // Each call overwrites the last choice. For example, types=3 has bit 1 set and selects the
    // keyboard, while types=2 doesn't; the call still answers 0, but the following Start is
    // refused.
    if (it != p.remote.end()) it->second.selected = (types & 1u) != 0;
    respond(p, invocation, request, sender, it != p.remote.end() ? 0 : 2, empty_results());
    return;
  }
  if (std::strcmp(method, "Start") == 0) {
    const char* parent = nullptr;
    g_variant_get(params, "(&o&s@a{sv})", &session, &parent, &options);
    const std::string request = request_path(sender, options, p);
    g_variant_unref(options);
    auto it = p.remote.find(session);
    // Comes before the ignore flag and the delay are taken, so a refused Start uses up neither.
    if (it == p.remote.end() || !it->second.selected) {
      note(p, "RemoteDesktop.Start refused");
      respond(p, invocation, request, sender, 2, empty_results());
      return;
    }
    if (std::exchange(p.ignore_next_start, false)) {
      note(p, "RemoteDesktop.Start unanswered " + request);
      // All three are needed to answer later: the path and the client for the signal, the session
      // to mark it started. A further ignored Start replaces them.
      p.ignored_start = request;
      p.ignored_start_session = session;
      p.ignored_start_sender = sender;
      leave_unanswered(p, invocation, request);
      return;
    }
    // Set at once even if the Response is delayed, so keys are accepted from this moment and not
    // from the Response on.
    it->second.started = true;
    respond(p, invocation, request, sender, 0, started_results(p, "RemoteDesktop.Start"),
            std::exchange(p.delay_start_ms, 0));
    return;
  }
  // NotifyKeyboardKeycode
  gint32 keycode = 0;
  guint32 state = 0;
  g_variant_get(params, "(&o@a{sv}iu)", &session, &options, &keycode, &state);
  g_variant_unref(options);
  auto it = p.remote.find(session);
  if (it == p.remote.end() || !it->second.started) {
    note(p, "RemoteDesktop.NotifyKeyboardKeycode refused");
    // A D-Bus error and not a Response, since this method has no request handle to answer through.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "session not started");
    return;
  }
  std::string line = "RemoteDesktop.NotifyKeyboardKeycode " + std::to_string(keycode) + " " +
                     std::to_string(state);
  // Holds the first key and lets one that comes meanwhile pass to the end of the function. If "30
  // 1" is followed by "30 0" within 50 ms, the journal shows "30 0" first and then "30 1". A
  // client that waits for each reply before sending the next key keeps its order.
  if (p.reorder_keys && p.held_key == nullptr) {
    p.held_key = invocation;
    p.held_key_line = std::move(line);
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto& p = *static_cast<Portal*>(data);
          note(p, p.held_key_line);
          // Clears `held_key` along with the reply, so the next key can be held again and this
          // call isn't answered twice.
          g_dbus_method_invocation_return_value(std::exchange(p.held_key, nullptr), nullptr);
          return G_SOURCE_REMOVE;
        },
        &p);
    return;
  }
  note(p, line);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_call(GDBusConnection*, const char* sender, const char*, const char* interface,
             const char* method, GVariant* params, GDBusMethodInvocation* invocation,
             gpointer data) {
  auto& p = *static_cast<Portal*>(data);
  // Recorded before the call is handled, so even a call that fails makes a later Register too
  // late.
  p.called.insert(sender);
  // Both interfaces share this handler, and there are only the two, so everything else is
  // RemoteDesktop.
  if (std::strcmp(interface, "org.freedesktop.portal.GlobalShortcuts") == 0)
    shortcuts_call(p, sender, method, params, invocation);
  else
    remote_call(p, sender, method, params, invocation);
}

GVariant* on_get(GDBusConnection*, const char*, const char*, const char* interface,
                 const char* property, GError**, gpointer) {
  // Includes the keyboard's bit 1, which SelectDevices looks for.
  if (std::strcmp(property, "AvailableDeviceTypes") == 0) return g_variant_new_uint32(7);
  // RemoteDesktop reports version 2; GlobalShortcuts and the registry, which uses this getter too,
  // report 1.
  return g_variant_new_uint32(
      std::strcmp(interface, "org.freedesktop.portal.RemoteDesktop") == 0 ? 2 : 1);
}

void emit_shortcut(Portal& p, const char* signal, const std::string& id) {
  // Without a destination the signal is broadcast, so clients have to tell their own shortcuts by
  // the session handle in it.
  g_dbus_connection_emit_signal(
      p.bus, nullptr, kPath, "org.freedesktop.portal.GlobalShortcuts", signal,
      g_variant_new("(ost@a{sv})", p.bound_session.c_str(), id.c_str(),
                    static_cast<guint64>(g_get_monotonic_time() / 1000), empty_results()),
      nullptr);
}

void on_control(GDBusConnection*, const char*, const char*, const char*, const char* method,
                GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  // Each call must be answered exactly once: a branch that replies itself returns, and the others
  // fall through to the reply at the end.
  auto& p = *static_cast<Portal*>(data);
  if (std::strcmp(method, "DismissNextBind") == 0 || std::strcmp(method, "IgnoreNextBind") == 0) {
    // There is one slot for all three answers, so the last control call before a bind decides,
    // also over one set with --first-bind.
    p.next_bind = std::strcmp(method, "DismissNextBind") == 0 ? "dismiss" : "ignore";
    note(p, std::string("control ") + method);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (std::strcmp(method, "RefuseNextBind") == 0) {
    p.next_bind = "refuse";
    note(p, "control RefuseNextBind");
  } else if (std::strcmp(method, "BindWithSessions") == 0) {
    // Must be a gboolean: "b" stores a full int through the pointer, which would overrun a C++
    // bool.
    gboolean on = FALSE;
    const char* kept = nullptr;
    g_variant_get(params, "(b&s)", &on, &kept);
    p.bind_with_sessions = on != FALSE;
    // Copied, because `kept` points into `params`. It is replaced by each call, so an empty text
    // brings the preferred triggers back.
    p.kept_trigger = kept;
    note(p, std::string("control BindWithSessions ") + (on ? "on " : "off ") + kept);
  } else if (std::strcmp(method, "ReorderOverlappingKeys") == 0) {
    gboolean on = FALSE;
    g_variant_get(params, "(b)", &on);
    p.reorder_keys = on != FALSE;
    note(p, std::string("control ReorderOverlappingKeys ") + (on ? "on" : "off"));
  } else if (std::strcmp(method, "IgnoreNextStart") == 0) {
    p.ignore_next_start = true;
    note(p, "control IgnoreNextStart");
  } else if (std::strcmp(method, "AnswerIgnoredStart") == 0) {
    // Empty only until the first Start was ignored. Nothing clears it afterwards, so calling this
    // again sends another Response with another token.
    if (p.ignored_start.empty()) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "no Start was ignored");
      return;
    }
    // A session still open is started, as the user's late consent would.
    if (auto it = p.remote.find(p.ignored_start_session); it != p.remote.end())
      it->second.started = true;
    GVariant* results = started_results(p, "control AnswerIgnoredStart " + p.ignored_start);
    // A signal needs no exported object at its path, so this works just as well after the client
    // has closed the request.
    g_dbus_connection_emit_signal(p.bus, p.ignored_start_sender.c_str(), p.ignored_start.c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", 0u, results), nullptr);
  } else if (std::strcmp(method, "BadSessionHandleNext") == 0) {
    p.bad_session_handle_next = true;
    note(p, "control BadSessionHandleNext");
  } else if (std::strcmp(method, "DelayNextConsent") == 0) {
    guint32 ms = 0;
    g_variant_get(params, "(u)", &ms);
    // Each kind takes its own copy, so one call can delay one bind and one Start. Zero cancels a
    // delay not yet used.
    p.delay_bind_ms = p.delay_start_ms = ms;
    note(p, "control DelayNextConsent " + std::to_string(ms));
  } else if (std::strcmp(method, "CloseShortcutSessions") == 0) {
    note(p, "control CloseShortcutSessions");
    // Entries are erased while walking the map, so the iterator moves on by hand: past sessions of
    // the other kind, or to the one erase returns.
    for (auto it = p.session_objects.begin(); it != p.session_objects.end();) {
      if (p.session_kinds[it->first] != "GlobalShortcuts") {
        ++it;
        continue;
      }
      g_dbus_connection_unregister_object(p.bus, it->second);
      // Reads the path from the entry, so it has to come before the erase.
      g_dbus_connection_emit_signal(p.bus, nullptr, it->first.c_str(),
                                    "org.freedesktop.portal.Session", "Closed",
                                    g_variant_new("(@a{sv})", empty_results()), nullptr);
      it = p.session_objects.erase(it);
    }
    // Only GlobalShortcuts sessions are ever stored here, and all of those are closed now.
    p.bound_session.clear();
  } else if (std::strcmp(method, "CloseRemoteSessions") == 0) {
    note(p, "control CloseRemoteSessions");
    for (const auto& [path, session] : p.remote) {
      // Erases from `session_objects` while walking `remote`, which are separate maps; `remote`
      // itself is cleared only after the loop.
      if (auto it = p.session_objects.find(path); it != p.session_objects.end()) {
        g_dbus_connection_unregister_object(p.bus, it->second);
        p.session_objects.erase(it);
      }
      g_dbus_connection_emit_signal(p.bus, nullptr, path.c_str(), "org.freedesktop.portal.Session",
                                    "Closed", g_variant_new("(@a{sv})", empty_results()), nullptr);
    }
    // With the state gone, SelectDevices and Start on these sessions answer response 2, and key
    // calls get an error.
    p.remote.clear();
  } else if (p.bound_session.empty()) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "nothing bound");
    return;
  } else {
    // Every other method is matched by name above, so only Activate gets here. A new control
    // method needs its branch ahead of the check for a bound session, or it would act as Activate.
    note(p, "control Activate");
    for (const auto& id : p.bound_ids) {
      // Each shortcut is pressed and released before the next one, and all the signals are sent
      // ahead of the reply to the control call.
      emit_shortcut(p, "Activated", id);
      emit_shortcut(p, "Deactivated", id);
    }
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Once per client, before its other calls, as the registry requires.
void on_register(GDBusConnection*, const char* sender, const char*, const char*, const char*,
                 GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto& p = *static_cast<Portal*>(data);
  const char* app_id = nullptr;
  // The null skips the options, which aren't used.
  g_variant_get(params, "(&s@a{sv})", &app_id, nullptr);
  // The insert fails for a client that has tried before, and it also records an attempt that is
  // refused for coming after another call. Clients are told apart by unique bus name, so a new
  // connection may register afresh.
  if (!p.registered.insert(sender).second || p.called.contains(sender)) {
    note(p, std::string("Registry.Register ") + app_id + " refused");
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed",
                                               "too late to register");
    return;
  }
  note(p, std::string("Registry.Register ") + app_id);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Serves both GlobalShortcuts and RemoteDesktop; on_call and on_get tell them apart by interface
// name.
const GDBusInterfaceVTable kVTable = {on_call, on_get, nullptr, {}};
const GDBusInterfaceVTable kControlVTable = {on_control, nullptr, nullptr, {}};
const GDBusInterfaceVTable kRegistryVTable = {on_register, on_get, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s JOURNAL [--no-shortcuts] [--no-remote-desktop] [--first-bind=ANSWER]\n",
                 argv[0]);
    return 2;
  }
  // Lives on main's stack, which is enough because its handlers run only inside the main loop
  // below.
  Portal p;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-shortcuts") == 0) p.shortcuts = false;
    if (std::strcmp(argv[i], "--no-remote-desktop") == 0) p.remote_desktop = false;
    // Must be tested before the general prefix, or "no-session" would be stored as the answer to a
    // bind. The 13 is the length of "--first-bind=", so what is stored is the text after the
    // equals sign.
    if (std::strcmp(argv[i], "--first-bind=no-session") == 0)
      p.fail_next_session = true;
    else if (std::strncmp(argv[i], "--first-bind=", 13) == 0)
      p.next_bind = argv[i] + 13;
  }
  // Appends, so the lines of an earlier run with the same journal are kept.
  p.journal = std::fopen(argv[1], "a");
  if (p.journal == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  GError* error = nullptr;
  // GDBus ends the process when this shared connection is closed, so the portal doesn't outlive
  // the bus it was started on.
  p.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (p.bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  GDBusNodeInfo* control = g_dbus_node_info_new_for_xml(kControlXml, nullptr);
  GDBusNodeInfo* registry = g_dbus_node_info_new_for_xml(kRegistryXml, nullptr);
  // Shares the path with the portal interfaces, which D-Bus allows as the interface names differ.
  // It is there whichever options are given.
  g_dbus_connection_register_object(p.bus, kPath, registry->interfaces[0], &kRegistryVTable, &p,
                                    nullptr, nullptr);
  // Needed by new_session and leave_unanswered, so both are parsed before the main loop starts to
  // deliver calls.
  p.session_info = g_dbus_node_info_new_for_xml(kSessionXml, nullptr);
  p.request_info = g_dbus_node_info_new_for_xml(kRequestXml, nullptr);
  // With the option given, the interface is simply absent from the object, as on a desktop whose
  // portal lacks it, and GDBus answers calls to it with an error.
  if (p.shortcuts)
    g_dbus_connection_register_object(p.bus, kPath, info->interfaces[0], &kVTable, &p, nullptr,
                                      nullptr);
  if (p.remote_desktop)
    g_dbus_connection_register_object(p.bus, kPath, info->interfaces[1], &kVTable, &p, nullptr,
                                      nullptr);
  g_dbus_connection_register_object(p.bus, kControlPath, control->interfaces[0], &kControlVTable,
                                    &p, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Claimed last, so a client that sees the name appear finds the objects in place. Without
  // queueing, a name that is already owned is reported as lost at once, which quits the loop.
  g_bus_own_name_on_connection(
      p.bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const char*, gpointer) { std::fprintf(stderr, "fake portal ready\n"); },
      [](GDBusConnection*, const char*, gpointer data) {
        std::fprintf(stderr, "fake portal: the name is taken\n");
        g_main_loop_quit(static_cast<GMainLoop*>(data));
      },
      loop, nullptr);
  g_main_loop_run(loop);
  // Reached only when the name couldn't be had or was lost, hence the failure status.
  return 1;
}
