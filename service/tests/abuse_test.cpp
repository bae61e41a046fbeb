// Abusive clients: slow ones, endless heads, bodies the service is not to
// read. Each is answered or dropped within its bound, and a real request is
// answered beside them.
#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <limits>

#include "test_support.h"

namespace tavrin::service {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using std::chrono::milliseconds;

constexpr std::size_t kMiB = 1u << 20;

// One kind of abuse: `connections` clients each send `head`, then `fill`
// bytes of `unit` repeated, one unit every `pace` (as fast as the service
// takes them when zero), and stop once an answer comes.
struct Abuse {
  const char* name;
  int connections;
  std::string head;
  std::string unit;
  std::size_t fill;
  milliseconds pace;
  const char* status_line;  // what each must be answered
  const char* error;        // the answer's {error} text
  std::size_t max_sent;     // bytes one may send before its answer
};

// What a client saw.
struct Seen {
  std::size_t sent = 0;                      // bytes the socket took
  std::optional<std::size_t> before_answer;  // of those, before an answer's first byte
  std::string answer;
  bool closed = false;  // by the service, before the clients gave up
};

// Runs the clients of `abuse` on a thread of their own until the service
// has closed every connection or `give_up` has passed.
class Abusers {
 public:
  Abusers(int port, const Abuse& abuse, milliseconds give_up)
      : abuse_(abuse), seen_(static_cast<size_t>(abuse.connections)) {
    const size_t per_block = std::max<size_t>(1, kMiB / std::max<size_t>(1, abuse.unit.size()));
    for (size_t i = 0; i < per_block && !abuse.unit.empty(); ++i) block_ += abuse.unit;
    for (int i = 0; i < abuse.connections; ++i) {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      // A small send buffer: what the socket took is near what the service read.
      int size = 64 << 10;
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        ADD_FAILURE() << "cannot connect";
      ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
      fds_.push_back(std::move(fd));
    }
    thread_ = std::thread([this, give_up] { run(Clock::now() + give_up); });
  }
  ~Abusers() { join(); }

  const std::vector<Seen>& join() {
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  // The bytes client `i` sends next, from what it has sent.
  std::string_view next(size_t sent) const {
    const std::string_view head = abuse_.head;
    if (sent < head.size()) return head.substr(sent);
    const size_t at = sent - head.size();
    if (at >= abuse_.fill || block_.empty()) return {};
    std::string_view rest = std::string_view(block_).substr(at % block_.size());
    if (abuse_.pace.count() > 0) rest = rest.substr(0, abuse_.unit.size());
    return rest.substr(0, abuse_.fill - at);
  }

  void run(Clock::time_point give_up) {
    const size_t n = fds_.size();
    std::vector<Clock::time_point> due(n, Clock::now());
    for (;;) {
      std::vector<pollfd> polled;
      std::vector<size_t> index;
      auto now = Clock::now();
      auto wake = give_up;
      for (size_t i = 0; i < n; ++i) {
        if (seen_[i].closed) continue;
        short events = POLLIN;
        if (!seen_[i].before_answer && !next(seen_[i].sent).empty()) {
          if (due[i] <= now)
            events |= POLLOUT;
          else
            wake = std::min(wake, due[i]);
        }
        polled.push_back({fds_[i].get(), events, 0});
        index.push_back(i);
      }
      if (polled.empty() || now >= give_up) return;
      auto ms = std::chrono::ceil<milliseconds>(wake - now).count();
      ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long>(ms, 0)));
      now = Clock::now();
      for (size_t k = 0; k < polled.size(); ++k) {
        const size_t i = index[k];
        Seen& s = seen_[i];
        if (polled[k].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[4096];
          ssize_t got = ::recv(fds_[i].get(), buf, sizeof buf, 0);
          if (got > 0) {
            if (!s.before_answer) s.before_answer = s.sent;
            s.answer.append(buf, static_cast<size_t>(got));
          } else if (got == 0 || errno != EAGAIN) {
            s.closed = true;
            continue;
          }
        }
        if ((polled[k].revents & POLLOUT) && !s.before_answer) {
          std::string_view bytes = next(s.sent);
          ssize_t put = ::send(fds_[i].get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
          if (put > 0) s.sent += static_cast<size_t>(put);
          if (abuse_.pace.count() > 0 && s.sent > abuse_.head.size()) due[i] = now + abuse_.pace;
        }
      }
    }
  }

  const Abuse& abuse_;
  std::string block_;
  std::vector<UniqueFd> fds_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

class AbuseTest : public test::ServiceFixture {
 protected:
  // Fewer workers than slow clients, and short bounds, so that the table runs
  // in seconds.
  void configure(Options& opt) override {
    opt.max_workers = 8;
    opt.head_timeout_ms = 1000;
    opt.request_timeout_ms = 2000;
  }
};

TEST_F(AbuseTest, AbusersAreAnsweredWithinBoundsAndOthersAreServedBesideThem) {
  const std::string token = sign_in();
  const std::string upload_head =
      "POST /transcribe?stream=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: multipart/form-data; boundary=x\r\n"
      "Content-Length: " +
      std::to_string(60 * kMiB) + "\r\n";
  const std::string audio_part =
      "--x\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"final.wav\"\r\n\r\n";
  std::string fields;
  for (int i = 0; i < 200; ++i) fields += "X-Field-" + std::to_string(i) + ": a\r\n";
  constexpr auto kNone = std::numeric_limits<std::size_t>::max();
  const Abuse cases[] = {
      {"slow head", 100, "POST /auth/check-email HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X", 1000,
       milliseconds(200), "HTTP/1.1 408 ", "request took too long to arrive", kNone},
      {"slow body", 100,
       "POST /auth/check-email HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 1000\r\n\r\n",
       " ", 1000, milliseconds(200), "HTTP/1.1 408 ", "request took too long to arrive", kNone},
      {"header lines without end", 1, "GET /dictionary HTTP/1.1\r\nHost: 127.0.0.1\r\n", "a:b\r\n",
       8 * kMiB, milliseconds(0), "HTTP/1.1 431 ", "request header fields too large", 2 * kMiB},
      {"too many header fields", 1,
       "GET /releases/latest/download/latest.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields +
           "\r\n",
       "", 0, milliseconds(0), "HTTP/1.1 431 ", "request header fields too large", kNone},
      {"upload without a token", 4, upload_head + "\r\n" + audio_part, std::string(4096, '\0'),
       60 * kMiB, milliseconds(0), "HTTP/1.1 401 ", "not signed in", 8 * kMiB},
      // Read by its handler, with a worker of its own: the account's one slot
      // (uploads beyond it are refused unread, in the test below).
      {"slow upload", 1, upload_head + "Authorization: Bearer " + token + "\r\n\r\n" + audio_part,
       "\0", 60 * kMiB, milliseconds(200), "HTTP/1.1 408 ", "request took too long to arrive",
       kNone},
      {"upload without a token, waiting to continue", 1,
       upload_head + "Expect: 100-continue\r\n\r\n", "", 0, milliseconds(0), "HTTP/1.1 401 ",
       "not signed in", kNone},
      {"JSON body over the limit", 4,
       "POST /auth/request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: " +
           std::to_string(60 * kMiB) + "\r\n\r\n",
       std::string(4096, ' '), 60 * kMiB, milliseconds(0), "HTTP/1.1 413 ",
       "request body too large", 8 * kMiB},
  };
  for (const Abuse& c : cases) {
    SCOPED_TRACE(c.name);
    Abusers abusers(port_, c, milliseconds(10000));
    std::this_thread::sleep_for(milliseconds(300));  // the abusers' heads are in
    // A real request while they go on: only one queued behind them waits long.
    const auto t0 = Clock::now();
    auto real = answer_of(
        client(5000)->Post("/auth/check-email", R"({"email":"a@b.c"})", "application/json"));
    EXPECT_EQ(real.status, 200);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
    // Every client alike: counted, with the first one that was not as it must be.
    size_t answered = 0, closed = 0, most_sent = 0;
    std::string other;
    for (const Seen& s : abusers.join()) {
      const bool as_due = s.answer.starts_with(c.status_line) &&
                          s.answer.ends_with(json({{"error", c.error}}).dump());
      answered += as_due;
      closed += s.closed;
      most_sent = std::max(most_sent, s.before_answer.value_or(s.sent));
      if (!as_due && other.empty()) other = s.answer.empty() ? "(nothing)" : s.answer.substr(0, 80);
    }
    const size_t n = static_cast<size_t>(c.connections);
    EXPECT_EQ(answered, n) << "another answer: " << other;
    EXPECT_EQ(closed, n) << "connections left open";
    EXPECT_LE(most_sent, c.max_sent) << "bytes read before the answer";
  }
  // The service is as it was.
  EXPECT_EQ(get("/dictionary", token).status, 200);
}

// One account's uploads beyond its plan's cap are answered at once, unread:
// however many it sends, they hold no workers, and another account is served.
TEST_F(AbuseTest, UploadsBeyondAnAccountsCapAreRefusedBeforeTheirBodiesAndOthersAreServed) {
  const std::string token = sign_in("many@example.com");
  const std::string other = sign_in("other@example.com");
  const Abuse slow = {"slow uploads of one account",
                      16,
                      "POST /transcribe?stream=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Content-Type: multipart/form-data; boundary=x\r\n"
                      "Content-Length: " +
                          std::to_string(60 * kMiB) + "\r\nAuthorization: Bearer " + token +
                          "\r\n\r\n--x\r\nContent-Disposition: form-data; name=\"audio\"; "
                          "filename=\"final.wav\"\r\n\r\n",
                      std::string(1, '\0'),
                      60 * kMiB,
                      milliseconds(200),
                      "",
                      "",
                      0};
  Abusers abusers(port_, slow, milliseconds(10000));
  std::this_thread::sleep_for(milliseconds(300));  // the abusers' heads are in
  // With 8 workers, 16 uploads read to their end would hold them 4 s and more.
  const auto t0 = Clock::now();
  auto real =
      answer_of(client(5000)->Get("/billing/status", {{"Authorization", "Bearer " + other}}));
  EXPECT_EQ(real.status, 200);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  size_t refused = 0, timed_out = 0;
  std::string seen;
  for (const Seen& s : abusers.join()) {
    if (s.answer.starts_with("HTTP/1.1 429 ") &&
        s.answer.find("concurrent_limit_reached") != std::string::npos && s.closed)
      ++refused;
    else if (s.answer.starts_with("HTTP/1.1 408 "))
      ++timed_out;
    else if (seen.empty())
      seen = s.answer.substr(0, 80);
  }
  // The free plan's one slot reads its body until the request times out.
  EXPECT_EQ(timed_out, 1u) << seen;
  EXPECT_EQ(refused, 15u) << seen;
}

}  // namespace
}  // namespace tavrin::service
