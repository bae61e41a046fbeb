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

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/unique_fd.h"

namespace tavrin::platform::gtk {
namespace {

constexpr size_t kMaxMessage = 256 * 1024;
constexpr int kSendTimeoutMs = 5000;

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
    return Err("cannot create " + dir.string() + ": " + std::strerror(errno));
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
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

class InstanceGuard final : public Service {
 public:
  InstanceGuard(std::vector<std::string> args, SecondLaunch callback)
      : args_(std::move(args)), callback_(std::move(callback)) {}
  ~InstanceGuard() override {
    for (auto& [fd, conn] : conns_) g_source_remove(conn.watch);
    if (watch_ != 0) g_source_remove(watch_);
  }

  std::string_view name() const override { return "single_instance"; }

  std::optional<int> on_build(App& app) override {
    app_ = &app;
    auto dir = private_dir(app.config().identifier);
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
      log_line(std::string("not guarding: lock file: ") + std::strerror(errno));
      return std::nullopt;
    }
    if (flock(lock_.get(), LOCK_EX | LOCK_NB) == 0) {
      listen_on(socket_path);
      return std::nullopt;
    }
    // Another instance holds the lock: hand over and end this start.
    lock_.reset();
    if (auto sent = hand_over(socket_path); !sent) log_line("hand-over failed: " + sent.error());
    return 0;
  }

 private:
  struct Conn {
    Fd fd;
    guint watch = 0;
    std::string data;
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
      log_line(std::string("not guarding: socket: ") + std::strerror(errno));
      return;
    }
    listener_ = std::move(fd);
    watch_ = g_unix_fd_add(listener_.get(), G_IO_IN, &InstanceGuard::on_accept, this);
  }

  Status hand_over(const std::filesystem::path& path) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
    const sockaddr_un addr = address_of(path);
    Fd fd;
    // The running instance may still be binding its socket.
    for (;;) {
      fd = Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!fd) return Err(std::strerror(errno));
      if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
      if (std::chrono::steady_clock::now() > deadline) return Err(std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!same_user(fd.get())) return Err("the running instance belongs to another user");
    char cwd[4096];
    const nlohmann::json message{{"args", args_},
                                 {"cwd", getcwd(cwd, sizeof cwd) != nullptr ? cwd : ""}};
    const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    for (size_t sent = 0; sent < text.size();) {
      const ssize_t n = send(fd.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Err(std::strerror(errno));
      sent += static_cast<size_t>(n);
    }
    shutdown(fd.get(), SHUT_WR);
    // Until the running instance has read everything and closed its side.
    char byte;
    while (wait_for(fd.get(), POLLIN, deadline))
      if (recv(fd.get(), &byte, 1, 0) <= 0) break;
    return {};
  }

  static gboolean on_accept(gint, GIOCondition, gpointer self) {
    auto* me = static_cast<InstanceGuard*>(self);
    for (;;) {
      Fd fd(accept4(me->listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) break;
      if (!same_user(fd.get())) {
        log_line("refused a connection of another user");
        continue;
      }
      const int raw = fd.get();
      Conn& conn = me->conns_[raw];
      conn.fd = std::move(fd);
      conn.watch = g_unix_fd_add(raw, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                 &InstanceGuard::on_data, self);
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_data(gint fd, GIOCondition, gpointer self) {
    auto* me = static_cast<InstanceGuard*>(self);
    auto it = me->conns_.find(fd);
    if (it == me->conns_.end()) return G_SOURCE_REMOVE;
    Conn& conn = it->second;
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        conn.data.append(buf, static_cast<size_t>(n));
        if (conn.data.size() > kMaxMessage) {
          log_line("dropped an oversized message of a second launch");
          me->conns_.erase(it);
          return G_SOURCE_REMOVE;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      break;  // end of the message, or an error
    }
    std::string data = std::move(conn.data);
    me->conns_.erase(it);  // closes the connection: the second launch may end
    me->deliver(data);
    return G_SOURCE_REMOVE;
  }

  void deliver(const std::string& data) {
    auto doc = nlohmann::json::parse(data, nullptr, false);
    std::vector<std::string> args;
    std::string cwd;
    bool valid = doc.is_object() && doc.contains("args") && doc["args"].is_array();
    if (valid) {
      for (const auto& a : doc["args"]) {
        if (!a.is_string()) {
          valid = false;
          break;
        }
        args.push_back(a.get<std::string>());
      }
      if (auto c = doc.find("cwd"); c != doc.end() && c->is_string()) cwd = c->get<std::string>();
    }
    if (!valid) {
      log_line("dropped a malformed message of a second launch");
      return;
    }
    if (callback_) callback_(*app_, args, cwd);
  }

  std::vector<std::string> args_;
  SecondLaunch callback_;
  App* app_ = nullptr;
  Fd lock_;
  Fd listener_;
  guint watch_ = 0;
  std::map<int, Conn> conns_;
};

}  // namespace

std::unique_ptr<Service> make_instance_guard(std::vector<std::string> args, SecondLaunch callback) {
  return std::make_unique<InstanceGuard>(std::move(args), std::move(callback));
}

}  // namespace tavrin::platform::gtk
