/*
 * Puts one polling thread, the gate, between accepting a connection and the workers that answer,
 * so that an idle or slow client holds no worker while its head, or a short body, is arriving. An
 * accepted socket becomes a Connection that the gate holds until its request can be served; a
 * worker then answers that one request and gives the connection back, to wait for the next or to
 * be closed. Ownership travels with the unique_ptr. A map under serving_mu_ leads from a request
 * being handled to its connection. Closing stops the gate first, then the workers.
 */
#include "guarded_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace tavrin::service {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Rounds up, so that 0.4 ms left becomes 1 and not a 0 that would make the poll loops spin until
// the deadline. A time already past gives 0, and the cap of one hour keeps the value within int.
int poll_ms(Clock::duration d) {
  auto ms = std::chrono::ceil<milliseconds>(d).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 60 * 60 * 1000));
}

// Numeric host and port of a socket's end, as the library reports them.
void endpoint_of(int fd, bool peer, std::string& host, int& port) {
  // If either lookup fails, the caller's values stay as they were; for a Connection that is an
  // empty host and port -1.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  char h[NI_MAXHOST];
  char p[NI_MAXSERV];
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0 ||
      ::getnameinfo(sa, len, h, sizeof h, p, sizeof p, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  host = h;
  port = std::atoi(p);
}

// The casts matter: tolower is undefined for a negative char, which bytes above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What the gate needs of a complete head: whether its body may be read
// before a worker takes the request.
struct Framing {
  // Empty when there is no such field; the largest size_t when its value is not a usable length.
  std::optional<std::size_t> content_length;
  bool chunked = false;
  bool expects_continue = false;
};

// Takes the head line by line, skipping the request line and lines without a colon. Of several
// Content-Length fields the first counts.
Framing framing_of(std::string_view head) {
  Framing f;
  bool first = true;
  while (!head.empty()) {
    size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
    if (std::exchange(first, false)) continue;  // the request line
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), value = trimmed(line.substr(colon + 1));
    if (iequals(name, "Content-Length") && !f.content_length) {
      // Not a length the gate can take: the library answers it.
      std::size_t n = 0;
      // Eighteen digits fit in 64 bits without overflow. An empty value, a longer one or one like
      // "12a" gives the largest size_t instead, which exceeds a normal early-body limit, so the
      // gate hands the request over without waiting for a body.
      bool digits = !value.empty() && value.size() <= 18;
      for (char c : value) {
        digits = digits && c >= '0' && c <= '9';
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      f.content_length = digits ? n : std::numeric_limits<std::size_t>::max();
    } else if (iequals(name, "Transfer-Encoding")) {
      f.chunked = true;
    } else if (iequals(name, "Expect")) {
      f.expects_continue = true;
    }
  }
  return f;
}

}  // namespace

// ---- a connection, as the library's stream -----------------------------------

class GuardedServer::Connection final : public httplib::Stream {
 public:
  Connection(UniqueFd fd, milliseconds read_timeout, milliseconds write_timeout)
      : fd_(std::move(fd)), read_timeout_(read_timeout), write_timeout_(write_timeout) {
    endpoint_of(fd_.get(), true, remote_host_, remote_port_);
    endpoint_of(fd_.get(), false, local_host_, local_port_);
  }

  // Bytes the gate has already read are no longer in the socket, so poll would not report them;
  // without the first test a fully buffered request would wait out the timeout.
  bool is_readable() const override { return buffered() > 0 || wait(POLLIN, read_timeout_); }
  bool is_writable() const override { return wait(POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    // Buffered bytes go out before the socket is read, which keeps their order. A read may give
    // less than asked: with 10 bytes buffered and 4096 wanted it returns 10.
    if (size_t n = std::min(size, buffered()); n > 0) {
      std::memcpy(ptr, in_.data() + taken_, n);
      consume(n);
      return static_cast<ssize_t>(n);
    }
    if (!wait(POLLIN, read_timeout_)) return -1;
    ssize_t n;
    do n = ::recv(fd_.get(), ptr, size, 0);
    while (n < 0 && errno == EINTR);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait(POLLOUT, write_timeout_)) return -1;
    ssize_t n;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
    // would end the process. Fewer bytes than `size` may be sent; the count is returned.
    do n = ::send(fd_.get(), ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_host_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_host_;
    port = local_port_;
  }
  socket_t socket() const override { return fd_.get(); }

  int fd() const { return fd_.get(); }
  size_t buffered() const { return in_.size() - taken_; }
  std::string_view pending() const { return std::string_view(in_).substr(taken_); }
  // `n` must not exceed buffered(). Moving an offset avoids shifting the rest of the buffer, which
  // is emptied once all of it is taken; views from pending() do not outlive that.
  void consume(size_t n) {
    taken_ += n;
    if (taken_ == in_.size()) {
      in_.clear();
      taken_ = 0;
    }
  }
  void drop_input() { consume(buffered()); }
  // Reads what the socket has without waiting, through `scratch`; false at
  // its end or on an error.
  bool receive(std::span<char> scratch) {
    ssize_t n;
    do n = ::recv(fd_.get(), scratch.data(), scratch.size(), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n > 0) in_.append(scratch.data(), static_cast<size_t>(n));
    // Having nothing to read just now still counts as open; a 0 from recv means the client has
    // ended its side.
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  // Per request.
  void begin(Clock::time_point deadline) {
    // Clears what an earlier request on the same connection left behind. serve() takes a null
    // request_ to mean "not routed", so a stale pointer would mislead it. served_ is kept, as it
    // counts over the connection's life.
    deadline_ = deadline;
    expired_ = false;
    close_after_ = false;
    request_ = nullptr;
  }
  Clock::time_point deadline_ = Clock::time_point::max();
  mutable bool expired_ = false;               // the request did not arrive by its deadline
  bool close_after_ = false;                   // its answer said "Connection: close"
  const httplib::Request* request_ = nullptr;  // once routed
  size_t served_ = 0;

 private:
  // Waits for `events` within `timeout`; a read also within the request's deadline.
  bool wait(short events, milliseconds timeout) const {
    // With a read timeout of 5 s and 2 s left to the deadline, a read waits 2 s and then marks the
    // request expired; with 8 s left it waits 5 s and just fails. Writes ignore the deadline, so
    // an answer can still go out after it.
    auto until = Clock::now() + timeout;
    const bool bounded = events == POLLIN && deadline_ < until;
    if (bounded) until = deadline_;
    for (;;) {
      pollfd p{fd_.get(), events, 0};
      int r = ::poll(&p, 1, poll_ms(until - Clock::now()));
      if (r > 0) return true;
      if (r < 0 && errno == EINTR) continue;
      if (r == 0 && bounded) expired_ = true;
      return false;
    }
  }

  UniqueFd fd_;
  milliseconds read_timeout_, write_timeout_;
  std::string in_;
  size_t taken_ = 0;
  std::string remote_host_, local_host_;
  int remote_port_ = -1, local_port_ = -1;
};

// ---- the workers ------------------------------------------------------------------

// Started as requests wait for one, up to a cap; a started worker stays
// until shutdown.
class GuardedServer::Workers {
 public:
  explicit Workers(size_t max_workers) : max_workers_(max_workers) {}

  // Compares idle workers with queued jobs, not with zero, because a notified worker counts as
  // idle until it really wakes: with two idle and a third job queued, a thread is added. At the
  // cap the job waits for a worker to come round. After shutdown the job is destroyed, and the
  // connection it holds is closed.
  void enqueue(std::move_only_function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && threads_.size() < max_workers_)
      threads_.emplace_back([this] { work(); });
    else
      wake_.notify_one();
  }

  // Runs the jobs still queued, then ends the workers.
  void shutdown() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    // threads_ is read without the lock: once stopping_ is set, enqueue adds no more.
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      // The wait ends with no job only when stopping, so the queue is drained before a worker
      // leaves.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // Jobs run unlocked, so that others can be queued and taken meanwhile.
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const size_t max_workers_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// ---- the gate ----------------------------------------------------------------------

class GuardedServer::Gate {
 public:
  // A request goes from kIdle to kHead, through kBody if it has a short body, and on to a worker.
  // Refused and finished connections pass through kLinger before they are closed.
  enum class Phase { kIdle, kHead, kBody, kLinger };
  using Dispatch = std::function<void(std::unique_ptr<Connection>)>;

  Gate(const ConnectionLimits& limits, Dispatch dispatch)
      : limits_(limits), dispatch_(std::move(dispatch)), wake_(::eventfd(0, EFD_CLOEXEC)) {
    // Started in the body, when all members the thread uses exist.
    thread_ = std::thread([this] { run(); });
  }
  ~Gate() { stop(); }

  // Takes a connection that waits for its next request (kIdle) or is to be
  // closed (kLinger). Any thread.
  void adopt(std::unique_ptr<Connection> c, Phase phase) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;  // closed here
      incoming_.push_back({std::move(c), phase});
    }
    notify();
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      // Lets the destructor call this again after close_connections() without joining twice.
      if (stopping_) return;
      stopping_ = true;
    }
    notify();
    thread_.join();
  }

 private:
  struct Held {
    // Null once the connection was closed or handed over; run() then drops the entry.
    std::unique_ptr<Connection> c;
    Phase phase;
    Clock::time_point until{};
    size_t need = 0;                                // kBody: bytes of head and body
    size_t scanned = 0, line_start = 0, lines = 0;  // kHead: how far the head was read
  };

  // The eventfd adds up writes until it is read, so several notifications before a wakeup cost one
  // pass.
  void notify() {
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  void run() {
    std::vector<Held> held;
    std::vector<pollfd> fds;
    for (;;) {
      std::vector<Held> fresh;
      {
        // The lock covers just the taking of new connections. The held ones belong to this thread
        // alone and need none.
        std::lock_guard lock(mu_);
        if (stopping_) break;
        for (auto& [c, phase] : incoming_) fresh.push_back(Held{std::move(c), phase});
        incoming_.clear();
      }
      auto now = Clock::now();
      for (auto& h : fresh) {
        if (h.phase == Phase::kLinger) {
          start_linger(h, now);
        } else {
          h.until = now + limits_.idle_timeout;
          // A client may send its next request without waiting for the answer. Those bytes are in
          // the buffer already, so poll would stay silent about them.
          if (h.c->buffered() > 0) begin_request(h, now);  // the next request came already
        }
        if (h.c && h.c->buffered() > 0 && h.phase != Phase::kLinger) examine(h, now);
        if (h.c) held.push_back(std::move(h));
      }

      // Slot 0 is the wakeup, and held[i] is polled as fds[i + 1]. `held` must therefore keep its
      // order and size until both loops are done, which is why closed entries are erased
      // afterwards.
      fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
      auto until = Clock::time_point::max();
      for (const auto& h : held) {
        fds.push_back(pollfd{h.c->fd(), POLLIN, 0});
        until = std::min(until, h.until);
      }
      int timeout = until == Clock::time_point::max() ? -1 : poll_ms(until - Clock::now());
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) continue;
      if (fds[0].revents) {
        std::uint64_t n;
        (void)!::read(wake_.get(), &n, sizeof n);
      }
      now = Clock::now();
      for (size_t i = 0; i < held.size(); ++i) {
        auto& h = held[i];
        if (fds[i + 1].revents) readable(h, now);
        // Tested after reading, which may have closed the connection or given it a new time limit.
        if (h.c && h.until <= now) expired(h, now);
      }
      std::erase_if(held, [](const Held& h) { return !h.c; });
    }
    // Stopping: every connection held or still to be taken is closed.
    std::lock_guard lock(mu_);
    incoming_.clear();
  }

  void begin_request(Held& h, Clock::time_point now) {
    h.phase = Phase::kHead;
    h.until = now + limits_.head_timeout;
    h.scanned = h.line_start = h.lines = 0;
    // The head has its own, gate-side limit; this one is stored in the connection and still binds
    // the worker's reads of the body.
    h.c->begin(now + limits_.request_timeout);
  }

  void readable(Held& h, Clock::time_point now) {
    if (h.phase == Phase::kLinger) {
      bool open = h.c->receive(scratch_);
      h.c->drop_input();
      if (!open) h.c.reset();
      return;
    }
    // Reads no further than the bounds of the phase need.
    const size_t want = h.phase == Phase::kBody ? h.need : limits_.max_head_bytes + 1;
    // The one byte over the limit is what lets examine() see that a head is too long: with a limit
    // of 8192 and 8190 bytes buffered, 3 more may be read. In kBody reading stops at the body's
    // end, leaving a following request in the socket.
    const size_t room = want - std::min(want, h.c->buffered());
    // At least one byte is asked for, since a recv of zero bytes returns 0 and would look like the
    // client leaving.
    if (!h.c->receive(std::span(scratch_).first(std::clamp<size_t>(room, 1, scratch_.size())))) {
      h.c.reset();  // the client left: nothing to answer
      return;
    }
    if (h.c->buffered() == 0) return;
    if (h.phase == Phase::kIdle) begin_request(h, now);
    examine(h, now);
  }

  // Moves a request on with what is buffered.
  void examine(Held& h, Clock::time_point now) {
    if (h.phase == Phase::kHead) {
      std::string_view in = h.c->pending();
      std::optional<size_t> end;
      // Resumes where the last call stopped, so a head arriving in small pieces is not scanned
      // from the start each time. line_start stays at the unfinished line.
      while (!end && h.scanned < in.size()) {
        size_t nl = in.find('\n', h.scanned);
        if (nl == std::string_view::npos) {
          h.scanned = in.size();
          break;
        }
        // The request line, then fields up to a blank line (CRLF, as the library reads it).
        if (h.lines++ > 0 && nl - h.line_start == 1 && in[h.line_start] == '\r') end = nl + 1;
        h.line_start = h.scanned = nl + 1;
      }
      // Takes off the request line and the closing blank line. "GET / HTTP/1.1", "Host: a" and the
      // blank line make 3 lines and 1 field.
      const size_t fields = h.lines - (h.lines > 0 ? 1 : 0) - (end ? 1 : 0);
      if (end.value_or(in.size()) > limits_.max_head_bytes || fields > limits_.max_header_fields)
        return refuse(h, now, 431, "Request Header Fields Too Large",
                      "request header fields too large");
      if (!end) return;
      Framing f = framing_of(in.substr(0, *end));
      // A chunked body has no length to wait for, and a client that sent Expect may hold its body
      // back until it is told to continue, so waiting here would stall both. Those requests, long
      // bodies and absent ones go straight to a worker.
      if (!f.chunked && !f.expects_continue && f.content_length && *f.content_length > 0 &&
          *f.content_length <= limits_.max_early_body) {
        h.phase = Phase::kBody;
        // A head of 200 bytes with a length of 50 is handed over at 250 buffered bytes.
        h.need = *end + *f.content_length;
        h.until = h.c->deadline_;
      } else {
        return hand_over(h);
      }
    }
    // Reached from the head as well, because the body may have come along with it.
    if (h.phase == Phase::kBody && h.c->buffered() >= h.need) hand_over(h);
  }

  // The connection may be in a worker's hands as soon as this returns, so callers must not touch
  // it and must test h.c.
  void hand_over(Held& h) { dispatch_(std::move(h.c)); }

  void expired(Held& h, Clock::time_point now) {
    switch (h.phase) {
      case Phase::kIdle:
      case Phase::kLinger:
        h.c.reset();
        return;
      case Phase::kHead:
      case Phase::kBody:
        return refuse(h, now, 408, "Request Timeout", "request took too long to arrive");
    }
  }

  // Answers without a worker (what fits the socket now) and closes.
  void refuse(Held& h, Clock::time_point now, int status, std::string_view reason,
              std::string_view error) {
    // The error text is not escaped, so it must hold no quotes, backslashes or control characters;
    // the callers pass plain literals.
    const std::string body = "{\"error\":\"" + std::string(error) + "\"}";
    const std::string answer =
        "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    (void)!::send(h.c->fd(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    start_linger(h, now);
  }

  // Ends the sending side and drops what still comes for a while, so that the
  // client reads the answer rather than a reset.
  void start_linger(Held& h, Clock::time_point now) {
    ::shutdown(h.c->fd(), SHUT_WR);
    h.c->drop_input();
    h.phase = Phase::kLinger;
    // Set once: data that keeps arriving is dropped without extending the time.
    h.until = now + limits_.linger;
  }

  const ConnectionLimits limits_;
  Dispatch dispatch_;
  // One buffer serves all connections, since only the gate's thread reads through it.
  std::vector<char> scratch_ = std::vector<char>(64u << 10);
  UniqueFd wake_;
  std::mutex mu_;
  std::vector<std::pair<std::unique_ptr<Connection>, Phase>> incoming_;
  bool stopping_ = false;
  std::thread thread_;
};

// ---- the server --------------------------------------------------------------------

GuardedServer::GuardedServer(ConnectionLimits limits)
    : limits_(limits), workers_(std::make_unique<Workers>(limits.max_workers)) {
  // The workers are built before this, as the gate's thread starts at once and its dispatch uses
  // them.
  gate_ = std::make_unique<Gate>(limits_, [this](std::unique_ptr<Connection> c) {
    workers_->enqueue([this, c = std::move(c)]() mutable { serve(std::move(c)); });
  });
  // The library's own queue only hands accepted sockets to the gate.
  new_task_queue = [] { return new httplib::ThreadPool(1); };
  // Takes the library's logger slot as a hook that runs for each answer it logs; the caller's own
  // logger is kept in logger_ and called from there.
  httplib::Server::set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    after_response(req, res);
  });
}

GuardedServer::~GuardedServer() { close_connections(); }

GuardedServer& GuardedServer::set_logger(httplib::Logger logger) {
  logger_ = std::move(logger);
  return *this;
}

// The request's address is the key, so this finds it only between its registration in serve() and
// its removal there; otherwise the answer is false.
bool GuardedServer::timed_out(const httplib::Request& req) const {
  std::lock_guard lock(serving_mu_);
  auto it = serving_.find(&req);
  return it != serving_.end() && it->second->expired_;
}

void GuardedServer::close_connections() {
  // Workers finishing their last requests still give connections back; the stopped gate closes
  // them instead of holding them.
  if (gate_) gate_->stop();
  if (workers_) workers_->shutdown();
}

// The library calls this per accepted socket and expects it served. Here the socket only changes
// owner, so the library's single thread is soon free for the next. Timeouts are joined to
// milliseconds: 5 s and 250,000 us give 5250.
bool GuardedServer::process_and_close_socket(socket_t sock) {
  auto ms = [](time_t sec, time_t usec) { return milliseconds(sec * 1000 + usec / 1000); };
  gate_->adopt(
      std::make_unique<Connection>(UniqueFd(sock), ms(read_timeout_sec_, read_timeout_usec_),
                                   ms(write_timeout_sec_, write_timeout_usec_)),
      Gate::Phase::kIdle);
  return true;
}

void GuardedServer::serve(std::unique_ptr<Connection> c) {
  // Counted over the connection's life: with a maximum of 100, the hundredth request is the last.
  const bool last = ++c->served_ >= keep_alive_max_count_;
  bool closed = false;
  const bool ok = process_request(*c, last, closed, [&](httplib::Request& req) {
    std::lock_guard lock(serving_mu_);
    c->request_ = &req;
    // The request lives only within process_request, so the entry is erased as soon as that
    // returns.
    serving_[&req] = c.get();
  });
  bool routed = false;
  {
    std::lock_guard lock(serving_mu_);
    if (c->request_) {
      serving_.erase(c->request_);
      routed = true;
    }
  }
  // A head the library refused itself was not routed: what follows it is
  // no request.
  const bool keep = ok && routed && !closed && !last && !c->close_after_ && !c->expired_ &&
                    svr_sock_ != INVALID_SOCKET;
  // Both outcomes go through the gate, which alone closes connections gracefully. After the move
  // this worker no longer owns the connection.
  gate_->adopt(std::move(c), keep ? Gate::Phase::kIdle : Gate::Phase::kLinger);
}

void GuardedServer::after_response(const httplib::Request& req, const httplib::Response& res) {
  {
    std::lock_guard lock(serving_mu_);
    auto it = serving_.find(&req);
    if (it != serving_.end() && iequals(res.get_header_value("Connection"), "close"))
      it->second->close_after_ = true;
  }
  // Called without serving_mu_, so that a logger can ask timed_out(), which takes it.
  if (logger_) logger_(req, res);
}

}  // namespace tavrin::service
