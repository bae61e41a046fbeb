// The service core: construction, the request journal and faults,
// authentication, route wiring and setup. The route groups are in routes_*.cpp.
#include "server.h"

#include <httplib.h>
#include <netdb.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <vector>

#include "error_texts.h"
#include "service_impl.h"

namespace tavrin::service {
namespace {

constexpr std::string_view kAllowedHeaders =
    "Authorization, Content-Type, X-App-Version, X-Platform, X-OS-Version, X-Arch, "
    "X-Device-Model, X-Device-Id, X-Locale";
constexpr std::string_view kAllowedMethods = "GET, POST, DELETE, OPTIONS";
constexpr std::string_view kAppOrigin = "tavrin-app://localhost";
constexpr int kListenBacklog = 1024;
constexpr time_t kReadTimeoutSec = 5;
constexpr time_t kKeepAliveSec = 2;

// Numeric host and port of a socket address, as the library reports them.
std::optional<std::pair<std::string, int>> numeric_endpoint(const sockaddr_storage& addr,
                                                            socklen_t len) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, port,
                  sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return std::nullopt;
  return std::pair<std::string, int>(host, std::atoi(port));
}

// The descriptor of the connection a request came on: the socket of this
// process whose local and peer ends are the request's.
std::optional<int> connection_fd(const httplib::Request& req) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    int fd = std::atoi(it->path().filename().c_str());
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
      continue;
    if (numeric_endpoint(local, local_len) == std::pair(req.local_addr, req.local_port) &&
        numeric_endpoint(peer, peer_len) == std::pair(req.remote_addr, req.remote_port))
      return fd;
  }
  return std::nullopt;
}

}  // namespace

Service::Impl::Impl(Options options)
    : opt(std::move(options)),
      svr(ConnectionLimits{.max_workers = opt.max_workers,
                           .max_early_body = opt.max_json_bytes,
                           .idle_timeout = std::chrono::seconds(kKeepAliveSec),
                           .head_timeout = std::chrono::milliseconds(opt.head_timeout_ms),
                           .request_timeout = std::chrono::milliseconds(opt.request_timeout_ms)}) {}

std::int64_t Service::Impl::now_ms() const {
  if (opt.clock_ms) return opt.clock_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Service::Impl::log(std::string_view line) const {
  if (opt.log) {
    opt.log(line);
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
  }
}

int Service::Impl::inflight_of(std::int64_t account) {
  std::lock_guard lock(inflight_mu);
  auto it = inflight.find(account);
  return it == inflight.end() ? 0 : it->second;
}

std::int64_t Service::Impl::wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `received_at_ms`: the wall clock when the request's handler began (for an
// upload: its head is in, its body not read yet); now when not given.
void Service::Impl::journal(const httplib::Request& req, const std::vector<Part>* parts,
                            std::optional<std::int64_t> received_at_ms) {
  if (!opt.test_control) return;
  json headers = json::object();
  for (const auto& [k, v] : req.headers) headers[k] = v;
  json entry{{"method", req.method},
             {"path", req.target},
             {"headers", headers},
             {"received_at_ms", received_at_ms.value_or(wall_ms())}};
  if (parts) {
    json list = json::array();
    for (const auto& p : *parts) list.push_back({{"name", p.name}, {"filename", p.filename}});
    entry["parts"] = list;
  }
  control.record(std::move(entry));
}

// Shuts the request's connection down in both directions: the client gets
// no response at all, and the library's attempt to write one fails.
void Service::Impl::drop_connection(const httplib::Request& req, httplib::Response& res) {
  auto fd = connection_fd(req);
  std::string why = !fd                               ? "connection not found"
                    : ::shutdown(*fd, SHUT_RDWR) != 0 ? std::strerror(errno)
                                                      : "";
  if (!why.empty()) {
    log("[fault] cannot drop " + req.method + " " + req.path + ": " + why);
    send_json(res, 500, json{{"error", "drop fault: " + why}});
    return;
  }
  log("[fault] dropped " + req.method + " " + req.path);
  res.status = 444;  // for the request log only: nothing is sent
}

// Applies a queued status, hang or drop fault; true when the request is answered.
// Stream faults are handed back through `stream_fault`.
bool Service::Impl::apply_fault(const httplib::Request& req, httplib::Response& res,
                                std::optional<Fault>* stream_fault) {
  // For the stream, a hang is handed back too: it happens once the request
  // holds its in-flight slot.
  if (!opt.test_control) return false;
  auto fault = control.take_fault(req.path);
  if (!fault) return false;
  switch (fault->kind) {
    case FaultKind::kStatus:
      res.status = fault->status;
      res.set_content(fault->body, "application/json");
      return true;
    case FaultKind::kHang:
      if (stream_fault) {
        *stream_fault = fault;
      } else {
        control.sleep_for(fault->delay_ms);
      }
      return false;
    case FaultKind::kDrop:
      drop_connection(req, res);
      return true;
    case FaultKind::kDropAfterRaw:
    case FaultKind::kNoFinalNewline:
      if (stream_fault) *stream_fault = fault;
      return false;
  }
  return false;
}

Checked<std::string> Service::Impl::bearer(const httplib::Request& req) {
  std::string value = req.get_header_value("Authorization");
  if (!value.starts_with("Bearer ") || value.size() == 7) return fail(401, "not signed in");
  return value.substr(7);
}

Checked<Account> Service::Impl::authenticate(const httplib::Request& req) {
  auto token = bearer(req);
  if (!token) return std::unexpected(token.error());
  auto id = store->session_account(digest(*token), now_ms());
  if (!id) return fail(500, id.error());
  if (!*id) return fail(401, "session expired");
  auto account = store->account(**id);
  if (!account) return fail(401, "session expired");
  return *account;
}

Checked<json> Service::Impl::issue_session(const Account& account) {
  std::string token = random_hex(32);
  if (auto st =
          store->add_session(digest(token), account.id, now_ms() + opt.session_ttl_sec * 1000);
      !st)
    return fail(500, st.error());
  return json{{"token", token}, {"user", {{"email", account.email}}}};
}

Checked<std::string> Service::Impl::hash_password(const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  auto ops =
      opt.fast_password_hash ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE;
  auto mem =
      opt.fast_password_hash ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE;
  if (crypto_pwhash_str(out, password.data(), password.size(), ops, mem) != 0)
    return fail(500, "password hashing failed");
  return std::string(out);
}

bool Service::Impl::password_matches(const std::string& hash, const std::string& password) {
  return !hash.empty() &&
         crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

httplib::Server::Handler Service::Impl::plain(Body body) {
  return [this, body = std::move(body)](const httplib::Request& req, httplib::Response& res) {
    journal(req, nullptr);
    if (apply_fault(req, res)) return;
    auto out = body(req, res);
    if (!out) return send_failure(res, out.error());
    if (res.status == -1) res.status = 200;
    send_json(res, res.status, *out);
  };
}

httplib::Server::Handler Service::Impl::authed(AuthedBody body) {
  return plain([this, body = std::move(body)](const httplib::Request& req,
                                              httplib::Response& res) -> Checked<json> {
    auto account = authenticate(req);
    if (!account) return std::unexpected(account.error());
    return body(req, *account, res);
  });
}

Checked<json> Service::Impl::body_of(const httplib::Request& req) {
  return json_body(req, opt.max_json_bytes);
}

// Marks the route of `pattern` as one that needs a session.
std::string Service::Impl::session_route(const char* method, std::string pattern) {
  session_routes.emplace_back(method, std::regex(pattern));
  return pattern;
}

// Answers a request whose body has not been read yet when that body is not
// to be read: a body without a length (but an upload's), one above the JSON
// limit (an upload counts its own as it reads it), or any body of a route
// that needs a session, sent without one. The connection is then closed,
// the rest of the body unread.
bool Service::Impl::refuse_unread_body(const httplib::Request& req, httplib::Response& res) {
  const bool upload = req.method == "POST" && req.path == "/transcribe";
  const bool chunked = req.has_header("Transfer-Encoding");
  const bool sized =
      !chunked && (req.has_header("Content-Length") ||
                   (req.method != "POST" && req.method != "PUT" && req.method != "PATCH"));
  if (!sized && !upload) {
    res.set_header("Connection", "close");
    send_json(res, 411, json{{"error", "request body needs a Content-Length"}});
    return true;
  }
  const auto length = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
  if (!chunked && length == 0) return false;
  std::optional<Failure> refused;
  for (const auto& [method, pattern] : session_routes) {
    if (method != req.method || !std::regex_match(req.path, pattern)) continue;
    if (auto account = authenticate(req); !account) refused = account.error();
    break;
  }
  if (!refused && !upload && length > opt.max_json_bytes)
    refused = Failure{413, "request body too large"};
  if (!refused) return false;
  journal(req, nullptr);
  res.set_header("Connection", "close");
  send_failure(res, *refused);
  return true;
}

void Service::Impl::routes() {
  svr.Options(".*", [this](const httplib::Request& req, httplib::Response& res) {
    journal(req, nullptr);
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", std::string(kAllowedMethods));
    res.set_header("Access-Control-Allow-Headers", std::string(kAllowedHeaders));
    res.set_header("Access-Control-Max-Age", "600");
  });

  account_routes();
  transcription_routes();
  billing_routes();
  dictionary_routes();
  ticket_routes();
  update_routes();
  if (opt.test_control) control_routes();
}

void Service::Impl::setup() {
  // SO_REUSEADDR only: a restart may bind while old connections linger, but
  // a second service on a port in use fails to bind instead of splitting its
  // connections (the library's default is SO_REUSEPORT).
  svr.set_socket_options([this](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listener = sock;
  });
  svr.set_payload_max_length(opt.max_audio_bytes);
  svr.set_read_timeout(kReadTimeoutSec, 0);
  svr.set_write_timeout(30, 0);
  svr.set_keep_alive_timeout(kKeepAliveSec);
  // The library runs this once the head is in, before any of the body is
  // read. It bounds a body by its Content-Length only: a chunked one, or one
  // that runs to the end of the connection, it would read whole. Only
  // /transcribe takes those, counting what it reads.
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return refuse_unread_body(req, res) ? httplib::Server::HandlerResponse::Handled
                                        : httplib::Server::HandlerResponse::Unhandled;
  });
  // A client that waits for "100 Continue" gets the refusal instead.
  svr.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    return refuse_unread_body(req, res) ? res.status : 100;
  });
  svr.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    localize_error(req, res);
    std::string origin = req.get_header_value("Origin");
    static const std::regex loopback(R"(^http://127\.0\.0\.1(:[0-9]{1,5})?$)");
    if (origin == kAppOrigin || std::regex_match(origin, loopback)) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Vary", "Origin");
    }
  });
  // Errors raised inside the library (unknown route, oversized body) get an
  // {error} text too.
  svr.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string text = res.status == 413   ? "request body too large"
                           : res.status == 404 ? "not found"
                           : res.status == 400 ? "bad request"
                                               : "HTTP " + std::to_string(res.status);
        send_json(res, res.status, json{{"error", text}});
        return httplib::Server::HandlerResponse::Handled;
      }));
  svr.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        // A JSON value of the wrong type read by a handler is the request's fault.
        try {
          if (error) std::rethrow_exception(error);
        } catch (const json::type_error&) {
          send_json(res, 400, json{{"error", "a field of the request has the wrong type"}});
          return;
        } catch (...) {
        }
        send_json(res, 500, json{{"error", "internal error"}});
      });
  svr.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    if (req.method == "OPTIONS" || req.path.starts_with("/__control/")) return;
    log("[http] " + req.method + " " + req.path + " " + std::to_string(res.status));
  });
  routes();
}

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Service::~Service() { stop(); }

Result<std::unique_ptr<Service>> Service::create(Options options) {
  if (sodium_init() < 0) return Err("libsodium failed to initialise");
  auto impl = std::make_unique<Impl>(std::move(options));
  auto store = Store::open(impl->opt.db_path);
  if (!store) return Err(store.error());
  impl->store = std::move(*store);
  impl->setup();
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

Result<int> Service::bind() {
  auto& o = impl_->opt;
  int port = o.port;
  if (port == 0) {
    port = impl_->svr.bind_to_any_port(o.host);
    if (port <= 0) return Err("cannot bind " + o.host);
  } else if (!impl_->svr.bind_to_port(o.host, o.port)) {
    return Err("cannot bind " + o.host + ":" + std::to_string(o.port));
  }
  impl_->port = port;
  // The library listens with a backlog of 5: in a burst of connections the
  // rest would wait out SYN retransmissions (a second or more) while the
  // accept thread catches up. Listening again only sets a longer one.
  if (::listen(impl_->listener, kListenBacklog) != 0)
    return Err(std::string("cannot listen: ") + std::strerror(errno));
  return port;
}

void Service::run() {
  impl_->svr.listen_after_bind();
  impl_->svr.close_connections();
}

void Service::stop() {
  impl_->control.shutdown();
  impl_->svr.stop();
}

ScriptedEngine& Service::engine() { return impl_->engine; }

}  // namespace tavrin::service
