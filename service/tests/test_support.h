// Shared helpers of the service tests: WAV bytes and an in-process service.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "engine.h"
#include "server.h"

namespace tavrin::service::test {

inline void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
inline void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A 16-bit PCM WAV of silence.
inline std::string make_wav(std::uint32_t frames, std::uint32_t rate = 16000,
                            std::uint16_t channels = 1) {
  std::uint32_t data = frames * channels * 2;
  std::string s = "RIFF";
  put32(s, 36 + data);
  s += "WAVEfmt ";
  put32(s, 16);
  put16(s, 1);
  put16(s, channels);
  put32(s, rate);
  put32(s, rate * channels * 2);
  put16(s, static_cast<std::uint16_t>(channels * 2));
  put16(s, 16);
  s += "data";
  put32(s, data);
  s.append(data, '\0');
  return s;
}

// Runs the service on a free loopback port with a temporary database, a
// settable clock and a captured log.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override { start(true); }
  void TearDown() override { shutdown(); }
  // Adjusts the options of the service start() runs.
  virtual void configure(Options&) {}

  void start(bool test_control, std::size_t max_audio_bytes = Options{}.max_audio_bytes) {
    dir_ = std::filesystem::temp_directory_path() /
           ("tavrin-service-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    Options opt;
    opt.port = 0;
    opt.db_path = (dir_ / "service.db").string();
    opt.test_control = test_control;
    opt.fast_password_hash = true;
    opt.max_audio_bytes = max_audio_bytes;
    opt.session_ttl_sec = 3600;
    opt.clock_ms = [this] { return now_ms_.load(); };
    opt.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    configure(opt);
    auto svc = Service::create(opt);
    ASSERT_TRUE(svc) << svc.error();
    service_ = std::move(*svc);
    auto port = service_->bind();
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    thread_ = std::thread([this] { service_->run(); });
  }

  void shutdown() {
    if (service_) service_->stop();
    if (thread_.joinable()) thread_.join();
    service_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The default time to wait for an answer is generous: the service, built
  // with sanitizers, may run on a loaded machine. Tests of time-outs give
  // their own.
  std::unique_ptr<httplib::Client> client(int timeout_ms = 30000) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_connection_timeout(0, 500000);
    c->set_read_timeout(timeout_ms / 1000, (timeout_ms % 1000) * 1000);
    c->set_write_timeout(2, 0);
    return c;
  }

  static httplib::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  // POST of a JSON body; answers status and parsed body (null when not JSON).
  struct Answer {
    int status = 0;
    nlohmann::json body;
    std::string text;
    httplib::Headers headers;
  };
  static Answer answer_of(const httplib::Result& r) {
    Answer a;
    if (!r) {
      ADD_FAILURE() << "request failed: " << httplib::to_string(r.error());
      return a;
    }
    a.status = r->status;
    a.text = r->body;
    a.headers = r->headers;
    a.body = nlohmann::json::parse(r->body, nullptr, false);
    return a;
  }
  Answer post(const std::string& path, const nlohmann::json& body, const std::string& token = "") {
    return post_raw(path, body.dump(), token);
  }
  Answer post_raw(const std::string& path, const std::string& body, const std::string& token = "") {
    auto c = client();
    return answer_of(c->Post(path, token.empty() ? httplib::Headers{} : bearer(token), body,
                             "application/json"));
  }
  Answer get(const std::string& path, const std::string& token = "") {
    auto c = client();
    return answer_of(c->Get(path, token.empty() ? httplib::Headers{} : bearer(token)));
  }
  Answer del(const std::string& path, const nlohmann::json& body, const std::string& token) {
    auto c = client();
    return answer_of(c->Delete(path, bearer(token), body.dump(), "application/json"));
  }

  std::string mailed_code(const std::string& email) {
    std::lock_guard lock(log_mu_);
    static const std::regex line(R"(^\[mail\] code for (\S+): ([0-9]{6})$)");
    std::string code;
    for (const auto& l : log_) {
      std::smatch m;
      if (std::regex_match(l, m, line) && m[1] == email) code = m[2];
    }
    return code;
  }

  // Signs in by mailed code; answers the token.
  std::string sign_in(const std::string& email = "user@example.com") {
    EXPECT_EQ(post("/auth/request", {{"email", email}}).status, 200);
    std::string code = mailed_code(email);
    EXPECT_EQ(code.size(), 6u);
    auto a = post("/auth/verify", {{"email", email}, {"code", code}});
    EXPECT_EQ(a.status, 200) << a.text;
    return a.body.value("token", "");
  }

  static httplib::MultipartFormDataItems upload(const std::string& wav,
                                                const std::string& filename = "final.wav",
                                                const std::string& style = "clean",
                                                const std::string& request_id = "") {
    httplib::MultipartFormDataItems items{{"audio", wav, filename, "audio/wav"},
                                          {"postprocess", "true", "", ""}};
    if (!style.empty()) items.push_back({"style", style, "", ""});
    if (!request_id.empty()) items.push_back({"client_request_id", request_id, "", ""});
    return items;
  }

  static constexpr const char* kBoundary = "----tavrin-test-boundary-7f3a";

  static std::string multipart_body(const httplib::MultipartFormDataItems& items) {
    const std::string boundary = kBoundary;
    std::string body;
    for (const auto& it : items) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + it.name + "\"";
      if (!it.filename.empty()) body += "; filename=\"" + it.filename + "\"";
      body += "\r\n";
      if (!it.content_type.empty()) body += "Content-Type: " + it.content_type + "\r\n";
      body += "\r\n" + it.content + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
  }

  // Sends `request` as is on a fresh connection and answers every byte that
  // came back until the service closed it; nothing when the connection
  // failed or stayed open longer than `timeout_ms`.
  std::optional<std::string> raw_exchange(const std::string& request, int timeout_ms = 2000) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return std::nullopt;
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return std::nullopt;
      sent += static_cast<size_t>(n);
    }
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) return got;
      if (n < 0) return errno == ECONNRESET ? std::optional<std::string>(got) : std::nullopt;
      got.append(buf, static_cast<size_t>(n));
    }
  }

  // A connected loopback socket to the service; none when the connection failed.
  UniqueFd connect_socket() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
    return fd;
  }

  // Sends `head` (the request line and headers, chunked framing) and then a
  // chunked body: `first`, then `fill` zero bytes in 1 MiB chunks, while
  // reading the answer. Sending stops once an answer has come or the
  // service no longer takes the bytes; the answer is read to the end of the
  // connection.
  struct Chunked {
    std::string answer;    // every byte that came back until the connection ended
    std::size_t sent = 0;  // body bytes sent before the answer came
  };
  Chunked chunked_exchange(const std::string& head, const std::string& first, std::size_t fill) {
    Chunked out;
    UniqueFd socket = connect_socket();
    if (!socket) {
      ADD_FAILURE() << "cannot connect";
      return out;
    }
    const int fd = socket.get();
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::atomic<bool> answered{false};
    std::thread reader([&] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.answer.append(buf, static_cast<size_t>(n));
        answered = true;
      }
      answered = true;
    });
    auto send_all = [&](const std::string& bytes) {
      for (size_t at = 0; at < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
      }
      return true;
    };
    auto chunk = [](const std::string& data) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      return size + data + "\r\n";
    };
    const std::string zeros = chunk(std::string(1u << 20, '\0'));
    bool open = send_all(head) && send_all(chunk(first));
    if (open) out.sent = first.size();
    while (open && !answered && out.sent < first.size() + fill) {
      open = send_all(zeros);
      if (open) out.sent += 1u << 20;
    }
    if (open && !answered) send_all("0\r\n\r\n");
    // Answered before the end of the body: a client stops sending there.
    if (out.sent < first.size() + fill) ::shutdown(fd, SHUT_WR);
    reader.join();
    return out;
  }

  // A streamed POST read piece by piece as the chunks arrive.
  struct Stream {
    bool ok = false;  // the exchange ended cleanly
    int status = 0;
    std::vector<std::string> pieces;
    std::string body;
  };
  Stream stream(const std::string& path, const httplib::MultipartFormDataItems& items,
                const std::string& token, int timeout_ms = 30000) {
    auto c = client(timeout_ms);
    httplib::Request req;
    req.method = "POST";
    req.path = path;
    req.headers = bearer(token);
    req.set_header("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    req.body = multipart_body(items);
    Stream out;
    req.response_handler = [&](const httplib::Response& r) {
      out.status = r.status;
      return true;
    };
    req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
      out.pieces.emplace_back(data, len);
      out.body.append(data, len);
      return true;
    };
    auto r = c->send(req);
    out.ok = static_cast<bool>(r);
    if (r) out.status = r->status;
    return out;
  }

  std::atomic<std::int64_t> now_ms_{1735689600000};  // 2025-01-01T00:00:00Z
  int port_ = 0;

 private:
  std::unique_ptr<Service> service_;
  std::thread thread_;
  std::filesystem::path dir_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  static inline std::atomic<int> counter_{0};
};

}  // namespace tavrin::service::test
