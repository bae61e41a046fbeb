/*
 * Turns a key combination into a desktop portal shortcut and its Activated signals into calls of
 * the handler. A registration runs as a chain of callbacks: register_async asks for a session,
 * then either takes the binding that came with it or goes on to bind, and reports through the
 * BindHandler. The state between these steps is session_, bound_, lost_ and generation_: the last
 * tells a late answer that a newer registration has taken over, and lost_ marks a combination
 * whose session ended under it. Signal callbacks hold a raw pointer to the object and pending
 * requests a weak one, so the object has to live in a shared_ptr.
 */
#include "platform/portal/portal_hotkeys.h"

#include <X11/Xlib.h>
#undef Status

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/x11/x11_hotkeys.h"

namespace tavrin::platform::portal {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
// The same id goes out in shortcut_list and is looked for in the answers by listed_trigger and in
// on_activated, so the three must agree or a bound shortcut looks refused and its presses are
// dropped.
constexpr const char* kShortcutId = "dictation";
constexpr const char* kShortcutDescription = "Start or stop a dictation";
constexpr auto kSessionTimeout = 10s;

// The trigger description of shortcut `id` in a response's results, none
// when the shortcut is not listed ("" when listed without one).
std::optional<std::string> listed_trigger(GVariant* results, const char* id) {
  if (results == nullptr) return std::nullopt;
  // The lookup gives nothing when the key is missing or its value has another type, so an answer
  // of an unexpected shape counts as not listing the shortcut.
  GVariant* shortcuts = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  if (shortcuts == nullptr) return std::nullopt;
  std::optional<std::string> found;
  GVariantIter iter;
  g_variant_iter_init(&iter, shortcuts);
  const char* name = nullptr;
  GVariant* info = nullptr;
  // `name` is borrowed from the array, while `info` is a new reference for each entry and is
  // released in the loop. Testing `found` first ends the loop before another entry is fetched,
  // which would otherwise leak its `info`.
  while (!found && g_variant_iter_next(&iter, "(&s@a{sv})", &name, &info)) {
    if (std::string_view(name) == id) found = vardict_string(info, "trigger_description");
    g_variant_unref(info);
  }
  g_variant_unref(shortcuts);
  return found;
}

// Only the presence of the shortcut counts here, not its trigger: after BindShortcuts, a binding
// to another key than the preferred one is still accepted, unlike one that came with the session.
bool lists_shortcut(GVariant* results, const char* id) {
  return listed_trigger(results, id).has_value();
}

// The key names of a trigger text, upper case, sorted.
std::vector<std::string> trigger_names(std::string_view text) {
  // Splits at "+", drops spaces and maps the modifier aliases, so that texts written differently
  // compare equal: "Meta+Ctrl+K" and "CTRL+LOGO+k" both give CTRL, K, LOGO.
  std::vector<std::string> names;
  size_t start = 0;
  // With `<=` the text after a final "+" still yields a name, an empty one; the last name ends at
  // text.size(), which puts `start` one past it and ends the loop. An empty text gives one empty
  // name.
  while (start <= text.size()) {
    size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) plus = text.size();
    std::string name;
    for (char ch : text.substr(start, plus - start))
      if (ch != ' ') name += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (name == "CONTROL") name = "CTRL";
    if (name == "META" || name == "SUPER") name = "LOGO";
    names.push_back(std::move(name));
    start = plus + 1;
  }
  std::sort(names.begin(), names.end());
  return names;
}

BindResult bind_failure(BindOutcome outcome, std::string error) {
  return {outcome, std::move(error)};
}

// How a bind the desktop did not make counts for the start-up's fallback.
// The one shortcut asked for, as a floating a(sa{sv}).
GVariant* shortcut_list(const std::string& trigger) {
  // Each call builds a new value, because the floating reference is taken over by the container it
  // is put into; one list cannot serve both CreateSession and BindShortcuts.
  GVariantBuilder info;
  g_variant_builder_init(&info, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&info, "{sv}", "description", g_variant_new_string(kShortcutDescription));
  g_variant_builder_add(&info, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  // Adding `&info` for the a{sv} part also ends that builder, so it needs no end or clear of its
  // own.
  g_variant_builder_add(&shortcuts, "(sa{sv})", kShortcutId, &info);
  return g_variant_builder_end(&shortcuts);
}

// Used for the outcomes of bind; kBound and kFailed both fall to kNone, which is why
// register_async sets kFailed itself.
BindRefusal refusal_of(BindOutcome outcome) {
  switch (outcome) {
    case BindOutcome::kRefused:
      return BindRefusal::kRefused;
    case BindOutcome::kCancelled:
      return BindRefusal::kDismissed;
    case BindOutcome::kTimedOut:
      return BindRefusal::kUnanswered;
    default:
      return BindRefusal::kNone;
  }
}

// Three states matter: no combination (bound_ empty), bound (bound_ and session_ set) and lost
// (bound_ and lost_ set, session_ empty). session_ may also be set with bound_ empty, while
// BindShortcuts is waiting for its answer.
class PortalHotkeys final : public GlobalHotkeys,
                            public std::enable_shared_from_this<PortalHotkeys> {
 public:
  PortalHotkeys(std::shared_ptr<PortalBus> bus, std::chrono::milliseconds bind_timeout)
      : bus_(std::move(bus)), bind_timeout_(bind_timeout) {
    activated_ =
        bus_->subscribe(kShortcutsInterface, "Activated", &PortalHotkeys::on_activated, this);
    // Every session's Closed from the portal; ours is picked by its path.
    closed_ =
        bus_->subscribe(kSessionInterface, "Closed", &PortalHotkeys::on_closed, this, nullptr);
    // A portal that stopped or restarted took our session with it.
    owner_watch_ = bus_->watch_owner([this] {
      // Without a session there is nothing to lose. With one but no bound_, a bind was still under
      // way, and its own answer reports the outcome.
      if (session_.empty()) return;
      session_.clear();
      if (!bound_) return;
      lost_ = true;
      std::fprintf(stderr,
                   "[hotkey] the desktop portal stopped or restarted; the shortcut is bound again "
                   "at the next need\n");
    });
  }

  ~PortalHotkeys() override {
    // The watch and both subscriptions hold a raw `this`, so they are ended before the members go.
    // Requests still pending hold weak pointers and find the object gone; their handlers still
    // run, with an error.
    bus_->cancel_owner_watch(owner_watch_);
    bus_->unsubscribe(activated_);
    bus_->unsubscribe(closed_);
    close_session();
  }

  void set_handler(HotkeyHandler handler) override { handler_ = std::move(handler); }

  // Waits on a private main context: the main loop's sources do not run
  // while the desktop asks the user (up to 10 s for the session and 60 s
  // for the bind). register_async does not wait.
  Status register_combination(const Combination& c) override {
    // The private context must be the thread default before register_async is called: requests and
    // soon() both deliver to the context that is the default when they are made, and the loop
    // below iterates only this one.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    std::optional<BindResult> result;
    register_async(c, [&result](BindResult r) { result = std::move(r); });
    while (!result) g_main_context_iteration(context, TRUE);
    // Runs what is already due without blocking, since nothing iterates this context after it is
    // popped.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (result->outcome != BindOutcome::kBound) return Err(std::move(result->error));
    return {};
  }

  void register_async(const Combination& c, BindHandler done) override {
    refusal_ = BindRefusal::kNone;
    // A registration also ends ignore_presses, even when the combination is already bound.
    ignoring_ = false;
    // Bound already: binding again would ask the user again.
    if (bound_ && *bound_ == c && !session_.empty() && !lost_) {
      soon(std::move(done), {BindOutcome::kBound, {}});
      return;
    }
    // Raised before anything else is undone, so that answers to an earlier registration no longer
    // match and cannot set bound_ or session_. If A is pending as generation 1 and B starts,
    // generation_ is 2 and A's answer is reported as replaced.
    const uint64_t generation = ++generation_;
    close_session();
    bound_.reset();
    lost_ = false;
    // The former binding is already dropped here, so a key without a trigger text leaves no
    // combination registered.
    const std::string trigger = shortcut_trigger(c);
    if (trigger.empty()) {
      refusal_ = BindRefusal::kFailed;
      soon(std::move(done),
           bind_failure(BindOutcome::kFailed, "the key " + c.code + " is not supported"));
      return;
    }
    std::weak_ptr<PortalHotkeys> weak = weak_from_this();
    const std::string session_token = bus_->next_token();
    // The parameter maker captures locals by reference and so must run before this function
    // returns. The answer handler outlives the call: it owns copies of `c` and `trigger`, takes
    // over `done`, and holds the object only weakly.
    bus_->request_async(
        kShortcutsInterface, "CreateSession",
        [&](const std::string& token) {
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "handle_token",
                                g_variant_new_string(token.c_str()));
          g_variant_builder_add(&options, "{sv}", "session_handle_token",
                                g_variant_new_string(session_token.c_str()));
          // KDE's backend (Plasma 5.27) binds the shortcuts it is given
          // here, and BindShortcuts then answers with them; given only to
          // BindShortcuts, it binds nothing. Other backends ignore them.
          g_variant_builder_add(&options, "{sv}", "shortcuts", shortcut_list(trigger));
          return g_variant_new("(a{sv})", &options);
        },
        kSessionTimeout,
        [weak, generation, c, trigger, done = std::move(done)](Result<Response> created) mutable {
          auto self = weak.lock();
          std::string handle;
          if (created) handle = vardict_object_path(created->results.get(), "session_handle");
          // A session made for a replaced registration was never stored in session_, so
          // close_session cannot reach it; it has to be closed here by its handle.
          if (!self || self->generation_ != generation) {
            // Replaced meanwhile: the session is nobody's.
            if (self && !handle.empty())
              self->bus_->call_async(handle, kSessionInterface, "Close", nullptr);
            done(bind_failure(BindOutcome::kFailed, "the registration was replaced"));
            return;
          }
          if (!created) {
            const bool late = timed_out(created.error());
            // refusal_ is set before `done` runs, so a handler that asks last_refusal() sees the
            // cause of this attempt.
            self->refusal_ = late ? BindRefusal::kUnanswered : BindRefusal::kFailed;
            return done(
                bind_failure(late ? BindOutcome::kTimedOut : BindOutcome::kFailed,
                             "the desktop portal gave no shortcut session: " + created.error()));
          }
          if (created->code != 0 || handle.empty()) {
            // A session the portal could not make (KDE's backend answers 2
            // where no KDE session runs), or a handle that is no object path.
            if (!handle.empty())
              self->bus_->call_async(handle, kSessionInterface, "Close", nullptr);
            self->refusal_ = BindRefusal::kFailed;
            return done(
                bind_failure(BindOutcome::kFailed, "the desktop portal gave no shortcut session"));
          }
          if (auto given = listed_trigger(created->results.get(), kShortcutId)) {
            // Bound with the session (KDE): BindShortcuts would only open the
            // desktop's shortcut settings.
            self->session_ = handle;
            if (same_trigger(trigger, *given)) {
              self->bound_ = c;
              return done({BindOutcome::kBound, {}});
            }
            self->close_session();
            self->refusal_ = BindRefusal::kRefused;
            return done(bind_failure(BindOutcome::kRefused,
                                     "the desktop refused the shortcut: it keeps " + *given +
                                         " for it (its shortcut settings change that)"));
          }
          self->bind(handle, generation, c, trigger, std::move(done));
        });
  }

  BindRefusal last_refusal() const override { return refusal_; }

  // Sets a flag that on_activated tests, so nothing is sent to the portal. The flag lasts until
  // the next call or registration; unregistering does not clear it.
  bool ignore_presses(bool ignore) override {
    ignoring_ = ignore;
    return true;
  }

  // A lost combination still counts as registered and can be removed; close_session then finds no
  // session and sends nothing.
  Status unregister_combination(const Combination& c) override {
    if (!bound_ || !(*bound_ == c)) return Err("the combination is not registered");
    ++generation_;
    bound_.reset();
    lost_ = false;
    close_session();
    return {};
  }

  void bind_again_if_lost() override {
    if (!lost_ || !bound_) return;
    // The copy is needed: register_async takes its argument by reference and resets bound_ before
    // it reads the key, so passing *bound_ would leave it with a destroyed combination.
    const Combination c = *bound_;
    register_async(c, [](const BindResult& r) {
      if (r.outcome == BindOutcome::kBound)
        std::fprintf(stderr, "[hotkey] bound again through the desktop portal\n");
      else
        std::fprintf(stderr, "[hotkey] binding again failed: %s\n", r.error.c_str());
    });
  }

 private:
  // Errors arrive as "{method}: {cause}", so the cause is matched at the end: "CreateSession: the
  // desktop portal did not answer" is a timeout. Text added after the cause would break the match.
  static bool timed_out(const std::string& error) {
    return std::string_view(error).ends_with(kNoAnswer);
  }

  // `done` with `result` from the main loop, after the caller has returned.
  static void soon(BindHandler done, BindResult result) {
    // An idle source defers `done`, which keeps the promise that it never runs inside
    // register_async. The pair is freed by the source's destroy notify, not by the callback, so it
    // is released even if the source goes away without having run.
    GSource* idle = g_idle_source_new();
    auto* pending = new std::pair<BindHandler, BindResult>(std::move(done), std::move(result));
    g_source_set_callback(
        idle,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<std::pair<BindHandler, BindResult>*>(data);
          p->first(std::move(p->second));
          return G_SOURCE_REMOVE;
        },
        pending,
        [](gpointer data) { delete static_cast<std::pair<BindHandler, BindResult>*>(data); });
    // Attaching gives the context its own reference, so ours can be dropped right after.
    g_source_attach(idle, g_main_context_get_thread_default());
    g_source_unref(idle);
  }

  void bind(const std::string& handle, uint64_t generation, const Combination& c,
            const std::string& trigger, BindHandler done) {
    // Recorded before the request goes out, so that a newer registration or the destructor closes
    // this session while the desktop is still asking the user.
    session_ = handle;
    std::weak_ptr<PortalHotkeys> weak = weak_from_this();
    bus_->request_async(
        kShortcutsInterface, "BindShortcuts",
        [&](const std::string& token) {
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "handle_token",
                                g_variant_new_string(token.c_str()));
          return g_variant_new("(o@a(sa{sv})sa{sv})", handle.c_str(), shortcut_list(trigger), "",
                               &options);
        },
        bind_timeout_,
        [weak, generation, c, done = std::move(done)](Result<Response> bound) mutable {
          auto self = weak.lock();
          // No Close is needed here, unlike in the CreateSession answer: whoever raised the
          // generation, or the destructor, has already dealt with session_.
          if (!self || self->generation_ != generation)
            return done(bind_failure(BindOutcome::kFailed, "the registration was replaced"));
          BindResult failed;
          if (!bound) {
            // No answer in time, or none at all: the start falls back alike.
            failed =
                bind_failure(BindOutcome::kTimedOut,
                             "the desktop did not answer the shortcut request: " + bound.error());
          } else if (bound->code == 1) {
            failed = bind_failure(BindOutcome::kCancelled, "the shortcut dialog was dismissed");
          } else if (bound->code != 0 || !lists_shortcut(bound->results.get(), kShortcutId)) {
            // A success that lists no shortcut of ours bound nothing either.
            failed = bind_failure(BindOutcome::kRefused, "the desktop refused the shortcut");
          } else {
            // From here on on_activated lets presses through; until bound_ is set it drops them.
            self->bound_ = c;
            return done({BindOutcome::kBound, {}});
          }
          // A session without a usable binding is not kept, so a failed bind leaves neither
          // session_ nor bound_ set.
          self->close_session();
          self->refusal_ = refusal_of(failed.outcome);
          done(std::move(failed));
        });
  }

  void close_session() {
    if (session_.empty()) return;
    bus_->call_async(session_, kSessionInterface, "Close", nullptr);  // gone already is fine
    // Emptied at once, without waiting for the portal, so a Closed signal arriving later for this
    // path is not taken for a loss.
    session_.clear();
  }

  static void on_activated(GDBusConnection*, const char* sender, const char*, const char*,
                           const char*, GVariant* params, gpointer data) {
    auto* self = static_cast<PortalHotkeys*>(data);
    if (sender == nullptr || self->bus_->owner() != sender) return;
    // Checked before unpacking, because g_variant_get requires a value that matches its format.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
    const char* session = nullptr;
    const char* id = nullptr;
    // `session` and `id` point into `params` and are valid only as long as it is; the timestamp
    // and options are skipped.
    g_variant_get(params, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    if (!self->bound_ || self->session_ != session || std::string_view(id) != kShortcutId) return;
    if (self->ignoring_) return;
    // The handler is given a copy, so it may register or unregister, which resets bound_, without
    // losing the combination it was called with.
    if (self->handler_) self->handler_(Combination(*self->bound_), HotkeyState::kPressed);
  }

  // The desktop ended our session: the combination stays registered here
  // and is bound again at the next need.
  static void on_closed(GDBusConnection*, const char* sender, const char* path, const char*,
                        const char*, GVariant*, gpointer data) {
    auto* self = static_cast<PortalHotkeys*>(data);
    if (sender == nullptr || self->bus_->owner() != sender) return;
    // The subscription has no path filter, so Closed signals of other sessions come here too; only
    // the one whose path equals session_ goes on.
    if (path == nullptr || self->session_.empty() || self->session_ != path) return;
    // With session_ empty, close_session will not send Close to an ended session, and
    // register_async does not take the combination for still bound.
    self->session_.clear();
    if (!self->bound_) return;
    self->lost_ = true;
    std::fprintf(stderr,
                 "[hotkey] the desktop portal closed the shortcut session; it is bound again at "
                 "the next need\n");
  }

  std::shared_ptr<PortalBus> bus_;
  std::chrono::milliseconds bind_timeout_;
  BindRefusal refusal_ = BindRefusal::kNone;
  bool ignoring_ = false;
  guint activated_ = 0;
  guint closed_ = 0;
  uint64_t owner_watch_ = 0;
  // The object path of the current session; empty when there is none.
  std::string session_;
  std::optional<Combination> bound_;
  bool lost_ = false;  // bound_ is registered, its session gone
  // Raised by each new bind and each unregister; an answer that carries another value is stale.
  uint64_t generation_ = 0;
  HotkeyHandler handler_;
};

}  // namespace

std::string shortcut_trigger(const Combination& c) {
  const unsigned long keysym = x11::keysym_of(c.code);
  // The name belongs to Xlib and is not freed. It keeps X's letter case, which same_trigger
  // disregards.
  const char* name = keysym != 0 ? XKeysymToString(keysym) : nullptr;
  if (name == nullptr) return {};
  std::string out;
  if (c.modifiers & kModControl) out += "CTRL+";
  if (c.modifiers & kModOption) out += "ALT+";
  if (c.modifiers & kModShift) out += "SHIFT+";
  if (c.modifiers & kModCommand) out += "LOGO+";
  return out + name;
}

bool same_trigger(std::string_view trigger, std::string_view described) {
  // Two empty texts would otherwise compare equal, as each splits into one empty name, and a
  // shortcut listed without a trigger must not pass for a match.
  if (trigger.empty() || described.empty()) return false;
  return trigger_names(trigger) == trigger_names(described);
}

Result<std::shared_ptr<GlobalHotkeys>> make_portal_hotkeys(std::shared_ptr<PortalBus> bus,
                                                           std::chrono::milliseconds bind_timeout) {
  // The version serves only as a probe for the interface; its number is not used. It is read
  // before `bus` is moved into the new object.
  if (auto version = bus->version(kShortcutsInterface); !version) return Err(version.error());
  return std::shared_ptr<GlobalHotkeys>(
      std::make_shared<PortalHotkeys>(std::move(bus), bind_timeout));
}

}  // namespace tavrin::platform::portal
