#include "platform/portal/portal_keys.h"

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/safe_file.h"
#include "platform/keys/chord.h"

namespace tavrin::platform::portal {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kKeyboardDevice = 1;
constexpr uint32_t kPersistUntilRevoked = 2;
constexpr uint32_t kPressed = 1;
constexpr uint32_t kReleased = 0;
// evdev key codes.
constexpr int32_t kLeftCtrl = 29;
constexpr int32_t kLeftShift = 42;
constexpr int32_t kKeyV = 47;
constexpr int32_t kKeyInsert = 110;

constexpr auto kStepTimeout = 10s;
// A restore token is a short text; a bigger file in its place is none.
constexpr size_t kMaxTokenBytes = 64 * 1024;

GVariant* options_with(const std::string& token) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  return g_variant_builder_end(&b);
}

// A started session: where the events go. Closed by the desktop (the user
// revoked it), or refusing an event, it is broken, and the next source
// starts another.
struct Session : std::enable_shared_from_this<Session> {
  std::shared_ptr<PortalBus> bus;
  std::string handle;
  bool broken = false;
  guint closed = 0;

  ~Session() { bus->unsubscribe(closed); }

  void watch() {
    closed = bus->subscribe(
        "org.freedesktop.portal.Session", "Closed",
        [](GDBusConnection*, const char* sender, const char*, const char*, const char*, GVariant*,
           gpointer data) {
          auto* self = static_cast<Session*>(data);
          if (sender != nullptr && self->bus->owner() == sender) self->broken = true;
        },
        this, handle.c_str());
  }

  // Queued and sent one at a time, each after the portal has answered the
  // one before: the portal may handle calls on threads of its own, so
  // events sent at once can reach the compositor out of order (a V before
  // its Ctrl). The queue keeps the session alive until it is empty, so the
  // releases of a chord are sent even after its source has gone.
  Status key(int32_t code, uint32_t state) {
    if (broken) return Err("NotifyKeyboardKeycode: the keyboard session has ended");
    queued.emplace_back(code, state);
    if (!sending) send_next();
    return {};
  }

  // Closes the session once the keys queued have been sent.
  void close() {
    closing = true;
    if (!sending) send_next();
  }

 private:
  void send_next() {
    if (broken) queued.clear();  // the portal let go of its keyboard with the session
    sending = !queued.empty();
    if (!sending) {
      if (std::exchange(closing, false))
        bus->call_async(handle, "org.freedesktop.portal.Session", "Close", nullptr);
      return;
    }
    const auto [code, state] = queued.front();
    queued.pop_front();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    bus->call_async({}, kRemoteDesktopInterface, "NotifyKeyboardKeycode",
                    g_variant_new("(oa{sv}iu)", handle.c_str(), &options, code, state),
                    [self = shared_from_this()](const Status& sent) {
                      if (!sent) self->broken = true;
                      self->send_next();
                    });
  }

  std::deque<std::pair<int32_t, uint32_t>> queued;  // code, state
  bool sending = false;
  bool closing = false;
};

class PortalSource final : public KeySource {
 public:
  explicit PortalSource(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  ~PortalSource() override {
    // Whatever failed in between, nothing this source pressed stays down.
    chord_.release_all();
  }

  Status post(Key key, bool down, Modifiers flags) override {
    const int32_t code = key == Key::kInsert ? kKeyInsert : kKeyV;
    return chord_.post({code, kLeftCtrl, kLeftShift}, down, flags);
  }

 private:
  std::shared_ptr<Session> session_;
  // Tracked before it is sent: a press that may have arrived is released too.
  Chord<int32_t> chord_{
      [this](int32_t code, bool down) { return session_->key(code, down ? kPressed : kReleased); },
      Chord<int32_t>::Track::kBeforeSending};
};

class PortalKeys final : public SyntheticKeys, public std::enable_shared_from_this<PortalKeys> {
 public:
  explicit PortalKeys(PortalKeysOptions options) : options_(std::move(options)) {
    // A portal that stopped or restarted took the session with it; the next
    // source starts one with the portal that runs then.
    owner_watch_ = options_.bus->watch_owner([this] {
      if (session_) session_->broken = true;
      failure_.clear();
    });
  }

  ~PortalKeys() override {
    options_.bus->cancel_owner_watch(owner_watch_);
    if (session_ && !session_->broken) session_->close();  // after the keys still queued
  }

  bool ready() override { return session_ && !session_->broken; }

  void prepare(std::function<void(Status)> done) override {
    if (ready()) return done({});
    waiting_.push_back(std::move(done));
    if (!starting_) start();
  }

  // Never waits: without a session, the outcome of the last start, or the
  // start is begun for the next source.
  Result<std::unique_ptr<KeySource>> create_source() override {
    if (ready()) return std::unique_ptr<KeySource>(std::make_unique<PortalSource>(session_));
    if (!failure_.empty()) return Err(failure_);
    if (!starting_) start();
    return Err("the desktop portal has not started the keyboard session yet");
  }

 private:
  using Step = std::function<void(Result<Response>)>;

  // CreateSession, SelectDevices, Start: each step answers on the main
  // loop, and the last one hands the outcome to every waiting prepare.
  void start() {
    starting_ = true;
    failure_.clear();
    session_.reset();
    auto& bus = *options_.bus;
    const std::string session_token = bus.next_token();
    std::weak_ptr<PortalKeys> weak = weak_from_this();
    bus.request_async(
        kRemoteDesktopInterface, "CreateSession",
        [&](const std::string& token) {
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
          g_variant_builder_add(&b, "{sv}", "session_handle_token",
                                g_variant_new_string(session_token.c_str()));
          return g_variant_new("(@a{sv})", g_variant_builder_end(&b));
        },
        kStepTimeout,
        [weak](Result<Response> created) {
          if (auto self = weak.lock()) self->on_created(std::move(created));
        });
  }

  void on_created(Result<Response> created) {
    if (!created) return finish(nullptr, created.error());
    auto session = std::make_shared<Session>();
    session->bus = options_.bus;
    session->handle = vardict_object_path(created->results.get(), "session_handle");
    if (created->code != 0 || session->handle.empty())
      return finish(nullptr, "the desktop portal gave no remote desktop session");
    session->watch();

    const auto token_file = options_.token_file ? options_.token_file() : std::nullopt;
    std::string restore_token;
    if (token_file)
      if (auto stored = files::read_all(*token_file, kMaxTokenBytes))
        // A token the portal gave is text; a file that holds anything else is not one.
        if (g_utf8_validate(stored->data(), static_cast<gssize>(stored->size()), nullptr))
          restore_token = std::move(*stored);
    std::weak_ptr<PortalKeys> weak = weak_from_this();
    options_.bus->request_async(
        kRemoteDesktopInterface, "SelectDevices",
        [&](const std::string& token) {
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
          g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
          g_variant_builder_add(&b, "{sv}", "persist_mode",
                                g_variant_new_uint32(kPersistUntilRevoked));
          if (!restore_token.empty())
            g_variant_builder_add(&b, "{sv}", "restore_token",
                                  g_variant_new_string(restore_token.c_str()));
          return g_variant_new("(o@a{sv})", session->handle.c_str(), g_variant_builder_end(&b));
        },
        kStepTimeout,
        [weak, session, token_file, restore_token](Result<Response> selected) {
          if (auto self = weak.lock())
            self->on_selected(session, token_file, restore_token, std::move(selected));
        });
  }

  void on_selected(std::shared_ptr<Session> session,
                   std::optional<std::filesystem::path> token_file, std::string restore_token,
                   Result<Response> selected) {
    if (!selected) return finish(session, selected.error());
    if (selected->code != 0) return finish(session, "the desktop portal refused the keyboard");
    std::weak_ptr<PortalKeys> weak = weak_from_this();
    options_.bus->request_async(
        kRemoteDesktopInterface, "Start",
        [&](const std::string& token) {
          return g_variant_new("(os@a{sv})", session->handle.c_str(), "", options_with(token));
        },
        options_.start_timeout,
        [weak, session, token_file, restore_token](Result<Response> started) {
          if (auto self = weak.lock())
            self->on_started(session, token_file, restore_token, std::move(started));
        });
  }

  void on_started(std::shared_ptr<Session> session,
                  const std::optional<std::filesystem::path>& token_file,
                  const std::string& restore_token, Result<Response> started) {
    if (!started) return finish(session, started.error());
    uint32_t devices = 0;
    if (started->results) g_variant_lookup(started->results.get(), "devices", "u", &devices);
    if (started->code != 0 || (devices & kKeyboardDevice) == 0)
      return finish(session, "the desktop portal refused the keyboard");

    const std::string next = vardict_string(started->results.get(), "restore_token");
    if (token_file && !next.empty() && next != restore_token) {
      // Not kept: the user is asked again at the next start; keys work now.
      if (files::make_dirs(token_file->parent_path()))
        (void)files::replace(*token_file, next, files::Durability::kSync);
    }
    finish(session, {});
  }

  // A failure closes the session it made; every waiting prepare learns the
  // outcome, and the next source takes the failure.
  void finish(const std::shared_ptr<Session>& session, std::string failure) {
    starting_ = false;
    if (failure.empty()) {
      session_ = session;
    } else {
      if (session)
        options_.bus->call_async(session->handle, "org.freedesktop.portal.Session", "Close",
                                 nullptr);
      failure_ = failure;
    }
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& done : waiting) {
      if (failure.empty())
        done({});
      else
        done(Err(failure));
    }
  }

  PortalKeysOptions options_;
  uint64_t owner_watch_ = 0;
  std::shared_ptr<Session> session_;
  bool starting_ = false;
  std::string failure_;  // of the last start, until the next one
  std::vector<std::function<void(Status)>> waiting_;
};

}  // namespace

Result<std::shared_ptr<SyntheticKeys>> make_portal_keys(PortalKeysOptions options) {
  if (auto version = options.bus->version(kRemoteDesktopInterface); !version)
    return Err(version.error());
  return std::shared_ptr<SyntheticKeys>(std::make_shared<PortalKeys>(std::move(options)));
}

}  // namespace tavrin::platform::portal
