#include "platform/gtk/instance_guard.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>

#include "base/os_error_text.h"
#include "base/unique_fd.h"

namespace tavrin::platform::gtk {
namespace {

constexpr size_t kMaxMessage = 256 * 1024;
// What the running instance answers: it has taken the message, or it has
// too many connections open to read it (try again).
constexpr std::string_view kAck = "ok";
constexpr std::string_view kBusy = "busy";
// A second launch's whole hand-over, retries included.
constexpr auto kHandOverTime = std::chrono::seconds(5);
constexpr auto kRetryPause = std::chrono::milliseconds(50);
// A connection's whole message is due this long after it was accepted.
constexpr guint kMessageDeadlineMs = 2000;
// Connections open at once; newer ones are answered busy and closed.
constexpr size_t kMaxConnections = 16;

using Clock = std::chrono::steady_clock;
using Fd = UniqueFd;

void log_line(const std::string& text) {
  std::fprintf(stderr, "[single-instance] %s\n", text.c_str());
}

// The private directory: created 0700 if missing, and refused unless it is
// a directory of this user that nobody else can enter.
Result<std::filesystem::path> private_dir(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path base = runtime != nullptr && runtime[0] == '/'
                                   ? std::filesystem::path(runtime)
                                   : std::filesystem::path("/tmp");
  const auto dir = base / (identifier + "-" + std::to_string(getuid()));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Err("cannot create " + dir.string() + ": " + os_error_text(errno));
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return Err("cannot read " + dir.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
    return Err(dir.string() + " is not a private directory of this user");
  return dir;
}

bool same_user(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// One try of a hand-over: connect, send `text`, half-close, read the answer.
struct Attempt {
  enum Kind { kAcknowledged, kRetry, kFailed } kind;
  std::string why;  // unless acknowledged
};

Attempt try_hand_over(const sockaddr_un& addr, const std::string& text,
                      Clock::time_point deadline) {
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {Attempt::kFailed, std::string("socket: ") + os_error_text(errno)};
  // Refused or missing while the running instance is still binding its
  // socket; EAGAIN while its queue of connections is full.
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return {Attempt::kRetry, std::string("cannot connect: ") + os_error_text(errno)};
  if (!same_user(fd.get()))
    return {Attempt::kFailed, "the running instance belongs to another user"};
  const Attempt no_answer{Attempt::kFailed, "the running instance did not answer within " +
                                                std::to_string(kHandOverTime.count()) + " s"};
  std::string answer;
  for (size_t sent = 0; sent < text.size();) {
    const ssize_t n = send(fd.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (errno == EINTR || (errno == EAGAIN && wait_for(fd.get(), POLLOUT, deadline))) {
      continue;
    } else if (errno == EAGAIN) {
      return no_answer;
    } else {
      break;  // closed early; what it answered says why
    }
  }
  shutdown(fd.get(), SHUT_WR);
  for (;;) {
    char buf[16];
    const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0 && answer.size() <= kBusy.size()) answer.append(buf, static_cast<size_t>(n));
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    if (n == 0 || errno != EAGAIN) break;  // the instance closed its side
    if (!wait_for(fd.get(), POLLIN, deadline)) return no_answer;
  }
  if (answer == kAck) return {Attempt::kAcknowledged, {}};
  if (answer == kBusy)
    return {Attempt::kRetry, "the running instance had too many connections open"};
  return {Attempt::kFailed,
          "the running instance closed the connection without taking the arguments"};
}

// Hand-overs taken by the listener thread, waiting for the main loop.
struct Inbox {
  std::mutex mutex;
  std::deque<std::pair<std::vector<std::string>, std::string>> messages;  // args, cwd
  App* app = nullptr;  // main thread only, like the callback
  SecondLaunch callback;
};

// Runs on the main loop: hands the waiting messages to the callback once
// the application exists.
gboolean deliver(gpointer data) {
  auto& inbox = **static_cast<std::shared_ptr<Inbox>*>(data);
  if (inbox.app == nullptr) return G_SOURCE_REMOVE;  // on_build delivers them
  for (;;) {
    std::pair<std::vector<std::string>, std::string> message;
    {
      std::lock_guard lock(inbox.mutex);
      if (inbox.messages.empty()) break;
      message = std::move(inbox.messages.front());
      inbox.messages.pop_front();
    }
    if (inbox.callback) inbox.callback(*inbox.app, message.first, message.second);
  }
  return G_SOURCE_REMOVE;
}

void schedule_delivery(const std::shared_ptr<Inbox>& inbox) {
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &deliver, new std::shared_ptr<Inbox>(inbox),
                  [](gpointer data) { delete static_cast<std::shared_ptr<Inbox>*>(data); });
}

class InstanceGuard final : public Service {
 public:
  InstanceGuard(std::vector<std::string> args, SecondLaunch callback)
      : args_(std::move(args)), inbox_(std::make_shared<Inbox>()) {
    inbox_->callback = std::move(callback);
  }
  ~InstanceGuard() override {
    if (listener_thread_.joinable()) {
      stop_ = true;
      g_main_context_wakeup(context_);
      listener_thread_.join();
    }
    conns_.clear();
    if (watch_ != nullptr) {
      g_source_destroy(watch_);
      g_source_unref(watch_);
    }
    if (context_ != nullptr) g_main_context_unref(context_);
  }

  std::string_view name() const override { return "single_instance"; }

  // The check of a launch: nullopt when this process is the one instance
  // (it listens from now on), else the status this launch ends with.
  std::optional<int> claim(const std::string& identifier) {
    auto dir = private_dir(identifier);
    if (!dir) {
      log_line("not guarding: " + dir.error());
      return std::nullopt;
    }
    const auto socket_path = *dir / "instance.sock";
    if (sizeof(sockaddr_un::sun_path) <= socket_path.string().size()) {
      log_line("not guarding: the socket path is too long");
      return std::nullopt;
    }
    lock_ = Fd(open((*dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock_) {
      log_line(std::string("not guarding: lock file: ") + os_error_text(errno));
      return std::nullopt;
    }
    if (flock(lock_.get(), LOCK_EX | LOCK_NB) == 0) {
      listen_on(socket_path);
      return std::nullopt;
    }
    // Another instance holds the lock: hand over and end this start. A
    // hand-over that failed says so, so that a link is not lost unseen.
    lock_.reset();
    if (auto sent = hand_over(socket_path); !sent) {
      log_line("hand-over failed: " + sent.error() +
               "; this launch's arguments did not reach the running instance");
      return 1;
    }
    return 0;
  }

  std::optional<int> on_build(App& app) override {
    inbox_->app = &app;
    schedule_delivery(inbox_);  // any taken before the application existed
    return std::nullopt;
  }

 private:
  // An accepted connection: its descriptor, its read watch and its deadline.
  struct Conn {
    InstanceGuard* guard = nullptr;
    Fd fd;
    guint watch = 0;
    guint deadline = 0;
    std::string data;
    ~Conn() {
      GMainContext* context = guard->context_;
      if (watch != 0) g_source_destroy(g_main_context_find_source_by_id(context, watch));
      if (deadline != 0) g_source_destroy(g_main_context_find_source_by_id(context, deadline));
    }
  };

  void listen_on(const std::filesystem::path& path) {
    unlink(path.c_str());  // left by an instance that ended abnormally
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const sockaddr_un addr = address_of(path);
    const mode_t old = umask(0077);
    const bool bound =
        fd && bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    umask(old);
    if (!bound || listen(fd.get(), 8) != 0) {
      log_line(std::string("not guarding: socket: ") + os_error_text(errno));
      return;
    }
    listener_ = std::move(fd);
    // Served by a thread of its own: a hand-over is taken while the main
    // thread is still starting or waits on the desktop.
    context_ = g_main_context_new();
    watch_ = g_unix_fd_source_new(listener_.get(), G_IO_IN);
    g_source_set_callback(watch_, G_SOURCE_FUNC(&InstanceGuard::on_accept), this, nullptr);
    g_source_attach(watch_, context_);
    listener_thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      while (!stop_) g_main_context_iteration(context_, TRUE);
      g_main_context_pop_thread_default(context_);
    });
  }

  // A source of the listener's context; `callback` gets `data`.
  guint attach(GSource* source, GSourceFunc callback, gpointer data) {
    g_source_set_callback(source, callback, data, nullptr);
    const guint id = g_source_attach(source, context_);
    g_source_unref(source);
    return id;
  }

  // Sends this launch's arguments and working directory; succeeds once the
  // running instance has acknowledged them. Tries again while the instance
  // is still binding its socket or busy with too many connections.
  Status hand_over(const std::filesystem::path& path) const {
    char cwd[4096];
    const nlohmann::json message{{"args", args_},
                                 {"cwd", getcwd(cwd, sizeof cwd) != nullptr ? cwd : ""}};
    const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > kMaxMessage)
      return Err("the arguments are too long to hand over (" + std::to_string(text.size()) +
                 " bytes, at most " + std::to_string(kMaxMessage) + ")");
    const sockaddr_un addr = address_of(path);
    const auto deadline = Clock::now() + kHandOverTime;
    for (;;) {
      Attempt attempt = try_hand_over(addr, text, deadline);
      if (attempt.kind == Attempt::kAcknowledged) return {};
      if (attempt.kind == Attempt::kFailed || Clock::now() + kRetryPause >= deadline)
        return Err(attempt.why);
      std::this_thread::sleep_for(kRetryPause);
    }
  }

  static gboolean on_accept(gint, GIOCondition, gpointer self) {  // listener thread
    auto* me = static_cast<InstanceGuard*>(self);
    for (;;) {
      Fd fd(accept4(me->listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) break;
      if (!same_user(fd.get())) {
        log_line("refused a connection of another user");
        continue;
      }
      if (me->conns_.size() >= kMaxConnections) {
        if (!me->full_)
          log_line(std::to_string(kMaxConnections) +
                   " connections open: closing new ones until one ends");
        me->full_ = true;
        send(fd.get(), kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        continue;
      }
      const int raw = fd.get();
      auto conn = std::make_unique<Conn>();
      conn->guard = me;
      conn->fd = std::move(fd);
      conn->watch = me->attach(
          g_unix_fd_source_new(raw, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR)),
          G_SOURCE_FUNC(&InstanceGuard::on_data), conn.get());
      conn->deadline = me->attach(g_timeout_source_new(kMessageDeadlineMs),
                                  &InstanceGuard::on_deadline, conn.get());
      me->conns_[raw] = std::move(conn);
    }
    return G_SOURCE_CONTINUE;
  }

  void close_conn(int fd) {
    conns_.erase(fd);
    if (conns_.size() < kMaxConnections) full_ = false;
  }

  static gboolean on_deadline(gpointer p) {
    auto* conn = static_cast<Conn*>(p);
    conn->deadline = 0;  // this source ends with the callback
    log_line("closed a connection that sent no whole message within " +
             std::to_string(kMessageDeadlineMs / 1000) + " s");
    conn->guard->close_conn(conn->fd.get());
    return G_SOURCE_REMOVE;
  }

  static gboolean on_data(gint fd, GIOCondition, gpointer p) {
    auto* conn = static_cast<Conn*>(p);
    InstanceGuard* me = conn->guard;
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        conn->data.append(buf, static_cast<size_t>(n));
        if (conn->data.size() > kMaxMessage) {
          log_line("dropped an oversized message of a second launch");
          conn->watch = 0;
          me->close_conn(fd);
          return G_SOURCE_REMOVE;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      break;  // end of the message, or an error
    }
    conn->watch = 0;
    const std::string data = std::move(conn->data);
    auto message = parse(data);
    // Taken only once acknowledged: a second launch that is gone has told
    // its user that the hand-over failed.
    const bool acknowledged =
        message && send(fd, kAck.data(), kAck.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                       static_cast<ssize_t>(kAck.size());
    me->close_conn(fd);  // the second launch may end now
    if (!message)
      log_line("dropped a malformed message of a second launch");
    else if (!acknowledged)
      log_line("dropped a message whose second launch left before its acknowledgement");
    else
      me->take(std::move(*message));
    return G_SOURCE_REMOVE;
  }

  struct Message {
    std::vector<std::string> args;
    std::string cwd;
  };

  // Listener thread: queues an acknowledged message for the main loop.
  void take(Message message) {
    {
      std::lock_guard lock(inbox_->mutex);
      inbox_->messages.emplace_back(std::move(message.args), std::move(message.cwd));
    }
    schedule_delivery(inbox_);
  }

  // A second launch's message: {"args": [strings], "cwd": string}.
  static std::optional<Message> parse(const std::string& data) {
    auto doc = nlohmann::json::parse(data, nullptr, false);
    if (!doc.is_object() || !doc.contains("args") || !doc["args"].is_array()) return std::nullopt;
    Message m;
    for (const auto& a : doc["args"]) {
      if (!a.is_string()) return std::nullopt;
      m.args.push_back(a.get<std::string>());
    }
    if (auto c = doc.find("cwd"); c != doc.end() && c->is_string()) m.cwd = c->get<std::string>();
    return m;
  }

  std::vector<std::string> args_;
  std::shared_ptr<Inbox> inbox_;
  Fd lock_;
  Fd listener_;
  // The listener's own context and thread; the connections below are
  // touched only there.
  GMainContext* context_ = nullptr;
  std::atomic<bool> stop_ = false;
  std::thread listener_thread_;
  GSource* watch_ = nullptr;
  std::map<int, std::unique_ptr<Conn>> conns_;
  bool full_ = false;  // at the limit of connections since it was last logged
};

}  // namespace

InstanceCheck check_instance(const std::string& identifier, std::vector<std::string> args,
                             SecondLaunch callback) {
  auto guard = std::make_unique<InstanceGuard>(std::move(args), std::move(callback));
  if (auto status = guard->claim(identifier)) return {status, nullptr};
  return {std::nullopt, std::move(guard)};
}

}  // namespace tavrin::platform::gtk
