#include "server.h"

#include <httplib.h>
#include <netdb.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "control.h"
#include "engine.h"
#include "guarded_server.h"
#include "store.h"
#include "text_style.h"
#include "wav.h"

namespace tavrin::service {
namespace {

using nlohmann::json;

constexpr std::string_view kAllowedHeaders =
    "Authorization, Content-Type, X-App-Version, X-Platform, X-OS-Version, X-Arch, "
    "X-Device-Model, X-Device-Id, X-Locale";
constexpr std::string_view kAllowedMethods = "GET, POST, DELETE, OPTIONS";
constexpr std::string_view kAppOrigin = "tavrin-app://localhost";
constexpr size_t kMaxTermChars = 64;
constexpr size_t kMaxTerms = 100;
constexpr size_t kMaxSubjectChars = 200;
constexpr size_t kMaxBodyChars = 10000;
constexpr size_t kMaxPasswordBytes = 1024;
constexpr size_t kMinPasswordChars = 8;
constexpr std::int64_t kCodeTtlMs = 10 * 60 * 1000;
constexpr int kMaxCodeAttempts = 5;
constexpr int kListenBacklog = 1024;
constexpr time_t kReadTimeoutSec = 5;
constexpr time_t kKeepAliveSec = 2;
// The update manifest and the package it lists, where the real service
// publishes them.
constexpr std::string_view kManifestPath = "/releases/latest/download/latest.json";
constexpr std::string_view kPackagePrefix = "/releases/latest/download/tavrin-";

// The manifest's platform key of this machine, as the client reads it:
// "linux-" and the machine name (e.g. "linux-x86_64").
std::string platform_key() {
  utsname u{};
  if (::uname(&u) != 0) return "linux-unknown";
  return std::string("linux-") + u.machine;
}

struct Plan {
  std::string_view key;
  double monthly_seconds;
  std::optional<double> daily_seconds;
  int parallel_cap;
};

constexpr Plan kPlans[] = {
    {"free", 1800, 600, 1},
    {"lite", 36000, std::nullopt, 2},
    {"pro", 108000, std::nullopt, 3},
    {"ultra", 360000, std::nullopt, 5},
};

const Plan& plan_for(std::string_view key) {
  for (const auto& p : kPlans)
    if (p.key == key) return p;
  return kPlans[0];
}

struct Prices {
  std::string_view key;
  std::string_view plan;
  std::int64_t kopeks;
};
constexpr Prices kPrices[] = {
    {"lite_monthly", "lite", 29900},
    {"pro_monthly", "pro", 69900},
    {"ultra_monthly", "ultra", 149900},
};
constexpr std::int64_t kPaygKopeksPerMinute = 150;
constexpr std::int64_t kPaygMonthlyCapKopeks = 100000;

// A request answered with an error: status and text.
struct Failure {
  int status;
  std::string error;
};
template <typename T>
using Checked = std::expected<T, Failure>;
std::unexpected<Failure> fail(int status, std::string error) {
  return std::unexpected<Failure>(Failure{status, std::move(error)});
}

// JSON text that never throws: invalid UTF-8 from a request becomes U+FFFD.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dump(body), "application/json");
}

void send_failure(httplib::Response& res, const Failure& f) {
  send_json(res, f.status, json{{"error", f.error}});
}

std::string iso_time(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

std::int64_t month_start_ms(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return static_cast<std::int64_t>(timegm(&tm)) * 1000;
}

std::string trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Number of characters of valid UTF-8; nothing for invalid text.
std::optional<size_t> utf8_length(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80             ? 1
                 : (c & 0xE0) == 0xC0 ? 2
                 : (c & 0xF0) == 0xE0 ? 3
                 : (c & 0xF8) == 0xF0 ? 4
                                      : 0;
    if (len == 0 || (len == 2 && c < 0xC2) || i + len > s.size()) return std::nullopt;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return std::nullopt;
    i += len;
    ++count;
  }
  return count;
}

bool has_control_chars(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

std::string hex(const unsigned char* data, size_t len) {
  std::string out(len * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, len);
  out.pop_back();
  return out;
}

std::string digest(std::string_view text) {
  unsigned char out[crypto_generichash_BYTES];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), nullptr, 0);
  return hex(out, sizeof out);
}

std::string random_hex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  randombytes_buf(buf.data(), buf.size());
  return hex(buf.data(), buf.size());
}

Checked<json> json_body(const httplib::Request& req, size_t limit) {
  if (req.body.size() > limit) return fail(413, "request body too large");
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return fail(400, "malformed JSON body");
  if (!body.is_object()) return fail(400, "JSON body must be an object");
  return body;
}

Checked<std::string> string_field(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end()) return fail(400, std::string("missing field '") + name + "'");
  if (!it->is_string()) return fail(400, std::string("field '") + name + "' must be a string");
  return it->get<std::string>();
}

Checked<std::optional<std::string>> optional_string(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(400, std::string("field '") + name + "' must be a string");
  return std::optional<std::string>(it->get<std::string>());
}

Checked<std::string> email_field(const json& body) {
  auto raw = string_field(body, "email");
  if (!raw) return std::unexpected(raw.error());
  std::string email = trim(*raw);
  for (auto& c : email)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto at = email.find('@');
  if (email.size() > 254 || at == std::string::npos || at == 0 || at + 1 == email.size() ||
      email.find('@', at + 1) != std::string::npos || email.find(' ') != std::string::npos ||
      has_control_chars(email) || !utf8_length(email)) {
    return fail(400, "invalid e-mail address");
  }
  return email;
}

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

// One multipart part as received, in order.
struct Part {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

}  // namespace

struct Service::Impl {
  explicit Impl(Options options)
      : opt(std::move(options)),
        svr(ConnectionLimits{
            .max_workers = opt.max_workers,
            .max_early_body = opt.max_json_bytes,
            .idle_timeout = std::chrono::seconds(kKeepAliveSec),
            .head_timeout = std::chrono::milliseconds(opt.head_timeout_ms),
            .request_timeout = std::chrono::milliseconds(opt.request_timeout_ms)}) {}

  Options opt;
  std::unique_ptr<Store> store;
  ScriptedEngine engine;
  Control control;
  GuardedServer svr;
  // Routes whose requests need a session: a body of theirs is read only
  // with one.
  std::vector<std::pair<std::string, std::regex>> session_routes;
  socket_t listener = -1;  // the listening socket, once bound
  int port = 0;            // its port, once bound
  std::mutex inflight_mu;
  std::map<std::int64_t, int> inflight;  // account -> final transcriptions running

  std::int64_t now_ms() const {
    if (opt.clock_ms) return opt.clock_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void log(std::string_view line) const {
    if (opt.log) {
      opt.log(line);
    } else {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
      std::fflush(stderr);
    }
  }

  // Keeps an account's in-flight count raised while alive.
  class InflightGuard {
   public:
    InflightGuard(Impl& impl, std::int64_t account) : impl_(impl), account_(account) {}
    ~InflightGuard() {
      std::lock_guard lock(impl_.inflight_mu);
      if (--impl_.inflight[account_] <= 0) impl_.inflight.erase(account_);
    }
    InflightGuard(const InflightGuard&) = delete;
    InflightGuard& operator=(const InflightGuard&) = delete;

   private:
    Impl& impl_;
    std::int64_t account_;
  };

  int inflight_of(std::int64_t account) {
    std::lock_guard lock(inflight_mu);
    auto it = inflight.find(account);
    return it == inflight.end() ? 0 : it->second;
  }

  // ---- journal and faults ----------------------------------------------------

  static std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // `received_at_ms`: the wall clock when the request's handler began (for an
  // upload: its head is in, its body not read yet); now when not given.
  void journal(const httplib::Request& req, const std::vector<Part>* parts,
               std::optional<std::int64_t> received_at_ms = std::nullopt) {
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
  void drop_connection(const httplib::Request& req, httplib::Response& res) {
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
  bool apply_fault(const httplib::Request& req, httplib::Response& res,
                   std::optional<Fault>* stream_fault = nullptr) {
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

  // ---- authentication ----------------------------------------------------------

  Checked<std::string> bearer(const httplib::Request& req) {
    std::string value = req.get_header_value("Authorization");
    if (!value.starts_with("Bearer ") || value.size() == 7) return fail(401, "not signed in");
    return value.substr(7);
  }

  Checked<Account> authenticate(const httplib::Request& req) {
    auto token = bearer(req);
    if (!token) return std::unexpected(token.error());
    auto id = store->session_account(digest(*token), now_ms());
    if (!id) return fail(500, id.error());
    if (!*id) return fail(401, "session expired");
    auto account = store->account(**id);
    if (!account) return fail(401, "session expired");
    return *account;
  }

  Checked<json> issue_session(const Account& account) {
    std::string token = random_hex(32);
    if (auto st =
            store->add_session(digest(token), account.id, now_ms() + opt.session_ttl_sec * 1000);
        !st)
      return fail(500, st.error());
    return json{{"token", token}, {"user", {{"email", account.email}}}};
  }

  Checked<std::string> hash_password(const std::string& password) {
    char out[crypto_pwhash_STRBYTES];
    auto ops =
        opt.fast_password_hash ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    auto mem =
        opt.fast_password_hash ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE;
    if (crypto_pwhash_str(out, password.data(), password.size(), ops, mem) != 0)
      return fail(500, "password hashing failed");
    return std::string(out);
  }

  static bool password_matches(const std::string& hash, const std::string& password) {
    return !hash.empty() &&
           crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  }

  // ---- route wiring ------------------------------------------------------------

  using Body = std::function<Checked<json>(const httplib::Request&, httplib::Response&)>;
  using AuthedBody =
      std::function<Checked<json>(const httplib::Request&, const Account&, httplib::Response&)>;

  httplib::Server::Handler plain(Body body) {
    return [this, body = std::move(body)](const httplib::Request& req, httplib::Response& res) {
      journal(req, nullptr);
      if (apply_fault(req, res)) return;
      auto out = body(req, res);
      if (!out) return send_failure(res, out.error());
      if (res.status == -1) res.status = 200;
      send_json(res, res.status, *out);
    };
  }

  httplib::Server::Handler authed(AuthedBody body) {
    return plain([this, body = std::move(body)](const httplib::Request& req,
                                                httplib::Response& res) -> Checked<json> {
      auto account = authenticate(req);
      if (!account) return std::unexpected(account.error());
      return body(req, *account, res);
    });
  }

  Checked<json> body_of(const httplib::Request& req) { return json_body(req, opt.max_json_bytes); }

  // Marks the route of `pattern` as one that needs a session.
  std::string session_route(const char* method, std::string pattern) {
    session_routes.emplace_back(method, std::regex(pattern));
    return pattern;
  }

  // Answers a request whose body has not been read yet when that body is not
  // to be read: a body without a length (but an upload's), one above the JSON
  // limit (an upload counts its own as it reads it), or any body of a route
  // that needs a session, sent without one. The connection is then closed,
  // the rest of the body unread.
  bool refuse_unread_body(const httplib::Request& req, httplib::Response& res) {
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

  void routes() {
    svr.Options(".*", [this](const httplib::Request& req, httplib::Response& res) {
      journal(req, nullptr);
      res.status = 204;
      res.set_header("Access-Control-Allow-Methods", std::string(kAllowedMethods));
      res.set_header("Access-Control-Allow-Headers", std::string(kAllowedHeaders));
      res.set_header("Access-Control-Max-Age", "600");
    });

    // accounts
    svr.Post("/auth/check-email",
             plain([this](const httplib::Request& req, httplib::Response&) -> Checked<json> {
               auto body = body_of(req);
               if (!body) return std::unexpected(body.error());
               auto email = email_field(*body);
               if (!email) return std::unexpected(email.error());
               auto account = store->find_account(*email);
               if (!account) return fail(500, account.error());
               return json{{"hasPassword", *account && !(*account)->password_hash.empty()}};
             }));
    svr.Post("/auth/request",
             plain([this](const httplib::Request& req, httplib::Response&) -> Checked<json> {
               return request_code(req);
             }));
    svr.Post("/auth/verify",
             plain([this](const httplib::Request& req, httplib::Response&) -> Checked<json> {
               return verify_code(req);
             }));
    svr.Post("/auth/login",
             plain([this](const httplib::Request& req, httplib::Response&) -> Checked<json> {
               return login(req);
             }));
    svr.Post(session_route("POST", "/auth/logout"),
             plain([this](const httplib::Request& req, httplib::Response&) -> Checked<json> {
               auto account = authenticate(req);
               if (!account) return std::unexpected(account.error());
               if (auto st = store->delete_session(digest(*bearer(req))); !st)
                 return fail(500, st.error());
               return json{{"ok", true}};
             }));
    svr.Post(session_route("POST", "/auth/set-password"),
             authed([this](const httplib::Request& req, const Account& a, auto&) -> Checked<json> {
               return set_password(req, a);
             }));

    // transcription
    svr.Get("/preview-config", authed([this](const httplib::Request&, const Account&,
                                             httplib::Response&) -> Checked<json> {
              json cfg{{"window_sec", 30},   {"first_tick_sec", 2},
                       {"fast_step_sec", 2}, {"fast_until_sec", 10},
                       {"tick_sec", 4},      {"incremental_enabled", true}};
              json overrides = control.preview_overrides();
              for (const auto& [k, v] : overrides.items()) cfg[k] = v;
              if (auto notice = control.notice()) cfg["notice"] = *notice;
              return cfg;
            }));
    svr.Post(session_route("POST", "/transcribe"),
             [this](const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader) { transcribe(req, res, reader); });
    svr.Get("/transcribe/result", authed([this](const httplib::Request& req, const Account& a,
                                                httplib::Response&) -> Checked<json> {
              std::string id = req.get_param_value("request_id");
              if (id.empty()) return fail(400, "missing request_id");
              if (opt.test_control) {
                if (auto answer = control.take_result_answer()) return *answer;
              }
              auto r = store->result(a.id, id);
              if (!r) return fail(500, r.error());
              if (!*r) return json{{"status", "unknown"}};
              return json{{"status", (*r)->status}, {"text", (*r)->text}};
            }));
    svr.Post(session_route("POST", "/normalize"),
             authed([this](const httplib::Request& req, const Account&,
                           httplib::Response&) -> Checked<json> {
               auto body = body_of(req);
               if (!body) return std::unexpected(body.error());
               auto text = string_field(*body, "text");
               if (!text) return std::unexpected(text.error());
               auto style = string_field(*body, "style");
               if (!style) return std::unexpected(style.error());
               auto out = apply_style(*text, *style);
               if (!out) return fail(400, "unknown style '" + *style + "'");
               return json{{"text", *out}};
             }));

    // billing
    svr.Get("/billing/status",
            authed([this](const httplib::Request& req, const Account& a, httplib::Response&) {
              return billing_status(a, req.get_header_value("Accept-Language").starts_with("ru"));
            }));
    svr.Post(session_route("POST", "/billing/payg/toggle"),
             authed([this](const httplib::Request& req, const Account& a,
                           httplib::Response&) -> Checked<json> {
               auto body = body_of(req);
               if (!body) return std::unexpected(body.error());
               auto it = body->find("enabled");
               if (it == body->end() || !it->is_boolean())
                 return fail(400, "field 'enabled' must be a boolean");
               if (a.plan == "free" && !a.legacy_unlimited)
                 return fail(409, "pay-as-you-go is not available on the free plan");
               if (auto st = store->set_payg(a.id, it->get<bool>()); !st)
                 return fail(500, st.error());
               return json{{"enabled", it->get<bool>()}};
             }));
    svr.Post(session_route("POST", "/billing/checkout"),
             authed([this](const httplib::Request& req, const Account&,
                           httplib::Response&) -> Checked<json> {
               auto body = body_of(req);
               if (!body) return std::unexpected(body.error());
               auto plan = string_field(*body, "plan");
               if (!plan) return std::unexpected(plan.error());
               for (const auto& p : kPrices) {
                 if (p.key == *plan) {
                   return json{{"redirectUrl", "https://pay.tavrin.example/checkout?plan=" + *plan +
                                                   "&order=" + random_hex(8)}};
                 }
               }
               return fail(400, "unknown plan '" + *plan + "'");
             }));
    svr.Get("/api/quota/preflight",
            authed([this](const httplib::Request&, const Account& a, httplib::Response&) {
              return Checked<json>(json{{"concurrent_cap", plan_for(a.plan).parallel_cap},
                                        {"concurrent_used", inflight_of(a.id)}});
            }));

    // dictionary
    svr.Get("/dictionary", authed([this](const httplib::Request&, const Account& a,
                                         httplib::Response&) { return terms_of(a); }));
    svr.Post(session_route("POST", "/dictionary"),
             authed([this](const httplib::Request& req, const Account& a, httplib::Response&) {
               return change_term(req, a, true);
             }));
    svr.Delete(session_route("DELETE", "/dictionary"),
               authed([this](const httplib::Request& req, const Account& a, httplib::Response&) {
                 return change_term(req, a, false);
               }));

    // support
    svr.Post(session_route("POST", "/api/support"),
             authed([this](const httplib::Request& req, const Account& a, httplib::Response&) {
               return open_ticket(req, a);
             }));
    svr.Get("/api/support/me", authed([this](const httplib::Request&, const Account& a,
                                             httplib::Response&) -> Checked<json> {
              auto list = store->tickets(a.id);
              if (!list) return fail(500, list.error());
              json out = json::array();
              for (const auto& t : *list) out.push_back(ticket_json(t));
              return json{{"tickets", out}};
            }));
    svr.Get(R"(/api/support/([^/]+))", authed([this](const httplib::Request& req, const Account& a,
                                                     httplib::Response&) -> Checked<json> {
              auto t = find_ticket(a.id, req.matches[1]);
              if (!t) return std::unexpected(t.error());
              auto replies = store->replies(t->id);
              if (!replies) return fail(500, replies.error());
              json list = json::array();
              for (const auto& r : *replies) list.push_back(reply_json(r));
              return json{{"ticket", ticket_json(*t)}, {"replies", list}};
            }));
    svr.Post(session_route("POST", R"(/api/support/([^/]+)/reply)"),
             authed([this](const httplib::Request& req, const Account& a,
                           httplib::Response&) -> Checked<json> {
               auto t = find_ticket(a.id, req.matches[1]);
               if (!t) return std::unexpected(t.error());
               auto body = body_of(req);
               if (!body) return std::unexpected(body.error());
               auto text = string_field(*body, "body");
               if (!text) return std::unexpected(text.error());
               return add_reply(*t, *text, false);
             }));

    // updates: the manifest and package of the update the control interface
    // published; without one, a manifest that lists nothing newer than any
    // client (version 0.0.0, no platforms), which a client reads as "no update".
    svr.Get(std::string(kManifestPath),
            plain([this](const httplib::Request&, httplib::Response&) -> Checked<json> {
              return update_manifest();
            }));
    svr.Get(
        std::string(kPackagePrefix) + platform_key(),
        [this](const httplib::Request& req, httplib::Response& res) { serve_package(req, res); });

    if (opt.test_control) control_routes();
  }

  // ---- updates ---------------------------------------------------------------

  std::string package_url() const {
    return "http://" + opt.host + ":" + std::to_string(port) + std::string(kPackagePrefix) +
           platform_key();
  }

  json update_manifest() {
    auto update = control.update();
    if (!update)
      return json{{"version", "0.0.0"},
                  {"notes", nullptr},
                  {"pub_date", nullptr},
                  {"platforms", json::object()}};
    auto optional = [](const std::optional<std::string>& v) {
      return v ? json(*v) : json(nullptr);
    };
    return json{{"version", update->version},
                {"notes", optional(update->notes)},
                {"pub_date", optional(update->pub_date)},
                {"platforms",
                 {{platform_key(), {{"signature", update->signature}, {"url", package_url()}}}}}};
  }

  void serve_package(const httplib::Request& req, httplib::Response& res) {
    journal(req, nullptr);
    if (apply_fault(req, res)) return;
    auto update = control.update();
    if (!update) return send_json(res, 404, json{{"error", "no update is published"}});
    std::shared_ptr<const std::string> bytes = update->package;
    res.status = 200;
    res.set_content_provider(bytes->size(), "application/octet-stream",
                             [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(bytes->data() + offset,
                                                 std::min(length, bytes->size() - offset));
                             });
  }

  // ---- accounts --------------------------------------------------------------

  Checked<json> request_code(const httplib::Request& req) {
    auto body = body_of(req);
    if (!body) return std::unexpected(body.error());
    auto email = email_field(*body);
    if (!email) return std::unexpected(email.error());
    char code[8];
    std::snprintf(code, sizeof code, "%06u", randombytes_uniform(1000000));
    if (auto st = store->save_code(*email, digest(code), now_ms() + kCodeTtlMs); !st)
      return fail(500, st.error());
    if (opt.test_control) control.remember_code(*email, code);
    log("[mail] code for " + *email + ": " + code);
    return json{{"ok", true}};
  }

  Checked<json> verify_code(const httplib::Request& req) {
    auto body = body_of(req);
    if (!body) return std::unexpected(body.error());
    auto email = email_field(*body);
    if (!email) return std::unexpected(email.error());
    auto code = string_field(*body, "code");
    if (!code) return std::unexpected(code.error());
    if (code->size() != 6 || code->find_first_not_of("0123456789") != std::string::npos)
      return fail(400, "code must be six digits");
    auto row = store->code(*email);
    if (!row) return fail(500, row.error());
    if (!*row || (*row)->expires_ms <= now_ms())
      return fail(401, "code expired, request a new one");
    if ((*row)->attempts >= kMaxCodeAttempts)
      return fail(429, "too many attempts, request a new code");
    std::string given = digest(*code);
    if (given.size() != (*row)->code_hash.size() ||
        sodium_memcmp(given.data(), (*row)->code_hash.data(), given.size()) != 0) {
      (void)store->bump_code_attempts(*email);
      return fail(401, "wrong code");
    }
    (void)store->delete_code(*email);
    auto account = store->get_or_create_account(*email, now_ms());
    if (!account) return fail(500, account.error());
    return issue_session(*account);
  }

  Checked<json> login(const httplib::Request& req) {
    auto body = body_of(req);
    if (!body) return std::unexpected(body.error());
    auto email = email_field(*body);
    if (!email) return std::unexpected(email.error());
    auto password = string_field(*body, "password");
    if (!password) return std::unexpected(password.error());
    auto account = store->find_account(*email);
    if (!account) return fail(500, account.error());
    if (!*account || password->size() > kMaxPasswordBytes ||
        !password_matches((*account)->password_hash, *password))
      return fail(401, "wrong e-mail or password");
    return issue_session(**account);
  }

  Checked<json> set_password(const httplib::Request& req, const Account& a) {
    auto body = body_of(req);
    if (!body) return std::unexpected(body.error());
    auto fresh = string_field(*body, "newPassword");
    if (!fresh) return std::unexpected(fresh.error());
    auto current = optional_string(*body, "currentPassword");
    if (!current) return std::unexpected(current.error());
    auto chars = utf8_length(*fresh);
    if (!chars || *chars < kMinPasswordChars)
      return fail(400, "password must be at least 8 characters");
    if (fresh->size() > kMaxPasswordBytes) return fail(400, "password is too long");
    if (!a.password_hash.empty()) {
      if (!*current || (*current)->empty()) return fail(400, "current password required");
      if (!password_matches(a.password_hash, **current))
        return fail(403, "current password is wrong");
    }
    auto hash = hash_password(*fresh);
    if (!hash) return std::unexpected(hash.error());
    if (auto st = store->set_password_hash(a.id, *hash); !st) return fail(500, st.error());
    return json{{"ok", true}};
  }

  // ---- billing -----------------------------------------------------------------

  struct Quota {
    double month = 0, day = 0;
    std::int64_t payg_kopeks = 0;
  };

  Checked<Quota> quota_of(const Account& a) {
    std::int64_t now = now_ms();
    auto month = store->usage_since(a.id, month_start_ms(now));
    auto day = store->usage_since(a.id, now - now % 86400000);
    if (!month || !day) return fail(500, month ? day.error() : month.error());
    Quota q{*month, *day, 0};
    const Plan& plan = plan_for(a.plan);
    if (a.plan != "free" && *month > plan.monthly_seconds) {
      double over_min = (*month - plan.monthly_seconds) / 60.0;
      q.payg_kopeks = std::min<std::int64_t>(
          kPaygMonthlyCapKopeks, static_cast<std::int64_t>(over_min * kPaygKopeksPerMinute + 0.5));
    }
    return q;
  }

  // `russian`: the quota line in Russian (the client's Accept-Language), else English.
  Checked<json> billing_status(const Account& a, bool russian) {
    auto q = quota_of(a);
    if (!q) return std::unexpected(q.error());
    const Plan& plan = plan_for(a.plan);
    char human[128];
    std::snprintf(human, sizeof human,
                  russian ? "Использовано %.0f из %.0f мин в этом месяце"
                          : "%.0f of %.0f min used this month",
                  q->month / 60.0, plan.monthly_seconds / 60.0);
    json quota{{"used_audio_seconds", q->month},
               {"monthly_audio_seconds", a.legacy_unlimited ? 0.0 : plan.monthly_seconds},
               {"daily_used_audio_seconds", q->day},
               {"daily_audio_seconds", nullptr},
               {"quota_human", a.legacy_unlimited ? "" : human},
               {"parallel_cap", plan.parallel_cap}};
    if (plan.daily_seconds && !a.legacy_unlimited)
      quota["daily_audio_seconds"] = *plan.daily_seconds;
    json prices = json::object();
    for (const auto& p : kPrices) prices[std::string(p.key)] = p.kopeks;
    return json{{"plan", a.plan},
                {"legacy_unlimited", a.legacy_unlimited},
                {"active_until", a.active_until_ms ? json(iso_time(*a.active_until_ms)) : json()},
                {"quota", quota},
                {"prices", prices},
                {"payg",
                 {{"available", a.plan != "free"},
                  {"enabled", a.payg_enabled},
                  {"kopeks_per_minute", kPaygKopeksPerMinute},
                  {"used_kopeks_this_month", q->payg_kopeks},
                  {"monthly_cap_kopeks", kPaygMonthlyCapKopeks}}}};
  }

  // Whether one more final transcription fits the account's allowance.
  Checked<bool> within_quota(const Account& a) {
    if (a.legacy_unlimited) return true;
    auto q = quota_of(a);
    if (!q) return std::unexpected(q.error());
    const Plan& plan = plan_for(a.plan);
    if (plan.daily_seconds && q->day >= *plan.daily_seconds) return false;
    if (q->month < plan.monthly_seconds) return true;
    return a.plan != "free" && a.payg_enabled && q->payg_kopeks < kPaygMonthlyCapKopeks;
  }

  // ---- dictionary ----------------------------------------------------------------

  Checked<json> terms_of(const Account& a) {
    auto terms = store->terms(a.id);
    if (!terms) return fail(500, terms.error());
    return json{{"terms", *terms}};
  }

  Checked<json> change_term(const httplib::Request& req, const Account& a, bool add) {
    auto body = body_of(req);
    if (!body) return std::unexpected(body.error());
    auto raw = string_field(*body, "term");
    if (!raw) return std::unexpected(raw.error());
    std::string term = trim(*raw);
    if (add) {
      auto chars = utf8_length(term);
      if (term.empty()) return fail(422, "term is empty");
      if (!chars) return fail(422, "term is not valid UTF-8");
      if (has_control_chars(term)) return fail(422, "term contains control characters");
      if (*chars > kMaxTermChars) return fail(422, "term is longer than 64 characters");
      auto existing = store->terms(a.id);
      if (!existing) return fail(500, existing.error());
      if (existing->size() >= kMaxTerms) return fail(422, "dictionary is full");
      auto added = store->add_term(a.id, term);
      if (!added) return fail(500, added.error());
      if (!*added) return fail(409, "term already in dictionary");
    } else {
      auto removed = store->remove_term(a.id, term);
      if (!removed) return fail(500, removed.error());
      if (!*removed) return fail(404, "term not in dictionary");
    }
    return terms_of(a);
  }

  // ---- support -----------------------------------------------------------------

  static json ticket_json(const Ticket& t) {
    return json{{"id", t.id},
                {"subject", t.subject},
                {"status", t.status},
                {"updated_at", iso_time(t.updated_ms)},
                {"created_at", iso_time(t.created_ms)},
                {"body", t.body}};
  }

  static json reply_json(const Reply& r) {
    return json{
        {"is_admin", r.is_admin ? 1 : 0}, {"created_at", iso_time(r.created_ms)}, {"body", r.body}};
  }

  Checked<Ticket> find_ticket(std::int64_t account, const std::string& id_text) {
    std::int64_t id = 0;
    if (id_text.empty() || id_text.size() > 18 ||
        id_text.find_first_not_of("0123456789") != std::string::npos)
      return fail(404, "ticket not found");
    id = std::stoll(id_text);
    auto t = store->ticket(account, id);
    if (!t) return fail(500, t.error());
    if (!*t) return fail(404, "ticket not found");
    return **t;
  }

  Checked<json> open_ticket(const httplib::Request& req, const Account& a) {
    auto body = body_of(req);
    if (!body) return std::unexpected(body.error());
    auto subject = string_field(*body, "subject");
    if (!subject) return std::unexpected(subject.error());
    auto text = string_field(*body, "body");
    if (!text) return std::unexpected(text.error());
    std::string s = trim(*subject), b = trim(*text);
    if (s.empty() || b.empty()) return fail(400, "subject and body are required");
    auto sc = utf8_length(s), bc = utf8_length(b);
    if (!sc || !bc) return fail(400, "text is not valid UTF-8");
    if (*sc > kMaxSubjectChars) return fail(400, "subject is longer than 200 characters");
    if (*bc > kMaxBodyChars) return fail(400, "body is longer than 10000 characters");
    auto id = store->add_ticket(a.id, s, b, now_ms());
    if (!id) return fail(500, id.error());
    auto t = store->ticket(a.id, *id);
    if (!t || !*t) return fail(500, "ticket vanished");
    return json{{"ticket", ticket_json(**t)}};
  }

  static bool known_ticket_status(const std::string& status) {
    return status == "open" || status == "in_progress" || status == "closed";
  }

  // Checks the text before anything is stored: {reply} or a failure.
  Checked<json> add_reply(const Ticket& t, const std::string& text, bool is_admin) {
    std::string b = trim(text);
    auto chars = utf8_length(b);
    if (b.empty()) return fail(400, "reply is empty");
    if (!chars) return fail(400, "text is not valid UTF-8");
    if (*chars > kMaxBodyChars) return fail(400, "reply is longer than 10000 characters");
    if (t.status == "closed" && !is_admin) return fail(409, "ticket is closed");
    auto r = store->add_reply(t.id, is_admin, b, now_ms());
    if (!r) return fail(500, r.error());
    return json{{"reply", reply_json(*r)}};
  }

  // ---- transcription -------------------------------------------------------------

  // The parts of an upload as they arrive. The size limit holds for what is
  // read, whatever the framing: a chunked body declares no length up front.
  Checked<std::vector<Part>> read_parts(const httplib::Request& req,
                                        const httplib::ContentReader& reader) {
    std::vector<Part> parts;
    if (std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) >
        opt.max_audio_bytes)
      return fail(413, "request body too large");
    size_t taken = 0;
    bool too_large = false;
    auto take = [&](size_t n) {
      taken += n;
      too_large = taken > opt.max_audio_bytes;
      return !too_large;
    };
    if (!req.is_multipart_form_data()) {
      reader([&](const char*, size_t len) { return take(len); });  // drain
      if (too_large) return fail(413, "request body too large");
      if (svr.timed_out(req)) return fail(408, "request took too long to arrive");
      return fail(400, "expected a multipart/form-data body");
    }
    bool ok = reader(
        [&](const httplib::MultipartFormData& file) {
          parts.push_back(Part{file.name, file.filename, file.content_type, {}});
          return take(file.name.size() + file.filename.size() + file.content_type.size());
        },
        [&](const char* data, size_t len) {
          if (parts.empty() || !take(len)) return false;
          parts.back().content.append(data, len);
          return true;
        });
    if (too_large) return fail(413, "request body too large");
    if (!ok && svr.timed_out(req)) return fail(408, "request took too long to arrive");
    if (!ok) return fail(400, "malformed multipart body");
    return parts;
  }

  struct Upload {
    std::string_view audio;
    bool postprocess = false;
    std::optional<std::string> style;
    std::optional<std::string> client_request_id;
  };

  // Parts in order: audio, postprocess, then style and client_request_id when sent.
  static Checked<Upload> read_upload(const std::vector<Part>& parts) {
    static constexpr std::string_view kOrder[] = {"audio", "postprocess", "style",
                                                  "client_request_id"};
    Upload up;
    size_t next = 0;
    for (const auto& p : parts) {
      size_t idx = 0;
      while (idx < std::size(kOrder) && kOrder[idx] != p.name) ++idx;
      if (idx == std::size(kOrder)) return fail(400, "unexpected part '" + p.name + "'");
      if (idx < next) return fail(400, "part '" + p.name + "' is out of order");
      if (next < 2 && idx > next)
        return fail(400, "missing part '" + std::string(kOrder[next]) + "'");
      next = idx + 1;
      if (p.name == "audio") {
        if (p.filename.empty()) return fail(400, "part 'audio' must be a file");
        up.audio = p.content;
      } else if (p.name == "postprocess") {
        if (p.content != "true" && p.content != "false")
          return fail(400, "part 'postprocess' must be true or false");
        up.postprocess = p.content == "true";
      } else if (p.name == "style") {
        up.style = p.content;
      } else {
        up.client_request_id = p.content;
      }
    }
    if (next < 2) return fail(400, "missing part '" + std::string(kOrder[next]) + "'");
    return up;
  }

  void transcribe(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) {
    const std::int64_t received_at = wall_ms();
    auto parts = read_parts(req, reader);
    journal(req, parts ? &*parts : nullptr, received_at);
    bool preview = req.get_param_value("preview") == "1";
    std::optional<Fault> stream_fault;
    // Faults of /transcribe are for the uploads of finished recordings; the
    // previews sent while recording never take them.
    if (!preview && apply_fault(req, res, &stream_fault)) return;
    if (!parts) {
      // The rest of a refused body stays unread: the client is to end the connection.
      if (parts.error().status == 413 || parts.error().status == 408)
        res.set_header("Connection", "close");
      return send_failure(res, parts.error());
    }
    auto account = authenticate(req);
    if (!account) return send_failure(res, account.error());
    auto up = read_upload(*parts);
    if (!up) return send_failure(res, up.error());
    auto wav = parse_wav(up->audio);
    if (!wav) return send_failure(res, {400, wav.error()});
    std::string style = up->style && !up->style->empty() ? *up->style : "clean";
    if (!is_known_style(style)) return send_failure(res, {400, "unknown style '" + style + "'"});

    bool stream = req.get_param_value("stream") == "1";
    std::string language = req.get_param_value("language");
    if (!language.empty() && language != "ru" && language != "en")
      return send_failure(res, {400, "unsupported language '" + language + "'"});

    std::shared_ptr<InflightGuard> guard;
    if (!preview) {
      int cap = plan_for(account->plan).parallel_cap;
      std::lock_guard lock(inflight_mu);
      int used = inflight[account->id];
      if (used >= cap) {
        if (used == 0) inflight.erase(account->id);
        return send_json(
            res, 429, json{{"error", "concurrent_limit_reached"}, {"current", used}, {"cap", cap}});
      }
      ++inflight[account->id];
      guard = std::make_shared<InflightGuard>(*this, account->id);
    }
    if (stream_fault && stream_fault->kind == FaultKind::kHang)
      control.sleep_for(stream_fault->delay_ms);
    if (!preview) {
      auto fits = within_quota(*account);
      if (!fits) return send_failure(res, fits.error());
      if (!*fits) return send_json(res, 402, json{{"error", "quota_exceeded"}});
    }

    if (preview) return send_json(res, 200, json{{"raw", trim(engine.preview(*wav))}});

    auto raw = engine.transcribe(*wav, up->audio, language);
    std::string raw_text = raw ? trim(*raw) : std::string();
    std::string final_text = raw_text;
    if (raw && up->postprocess) final_text = *apply_style(raw_text, style);

    std::string request_id = up->client_request_id.value_or(req.get_param_value("session_id"));
    if (raw) {
      (void)store->add_usage(account->id, wav->seconds, now_ms());
      if (!request_id.empty())
        (void)store->save_result(account->id, request_id, {"done", final_text}, now_ms());
    }
    if (!stream) {
      if (!raw) return send_failure(res, {500, raw.error()});
      return send_json(res, 200, json{{"raw", raw_text}, {"text", final_text}});
    }

    std::vector<std::string> lines;
    if (!raw) {
      lines.push_back(dump(json{{"type", "error"}, {"message", raw.error()}}) + "\n");
    } else {
      lines.push_back(dump(json{{"type", "raw"}, {"text", raw_text}}) + "\n");
      for (const auto& piece : delta_pieces(final_text))
        lines.push_back(dump(json{{"type", "delta"}, {"text", piece}}) + "\n");
      lines.push_back(dump(json{{"type", "done"}, {"text", final_text}}) + "\n");
    }
    FaultKind kind = stream_fault ? stream_fault->kind : FaultKind::kStatus;
    if (kind == FaultKind::kNoFinalNewline) lines.back().pop_back();
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "application/x-ndjson",
        [lines = std::move(lines), kind, guard](size_t, httplib::DataSink& sink) mutable {
          for (size_t i = 0; i < lines.size(); ++i) {
            if (!sink.write(lines[i].data(), lines[i].size())) return false;
            // Drops the connection without the closing chunk.
            if (kind == FaultKind::kDropAfterRaw && i == 0) return false;
          }
          // The slot is free before the client can see the end of the answer,
          // so its next upload never finds this one still counted.
          guard.reset();
          sink.done();
          return true;
        });
  }

  // Word-sized pieces whose concatenation is the text; at least one.
  static std::vector<std::string> delta_pieces(const std::string& text) {
    std::vector<std::string> out;
    constexpr size_t kWordsPerPiece = 3;
    size_t start = 0, words = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == ' ' && ++words == kWordsPerPiece) {
        out.push_back(text.substr(start, i + 1 - start));
        start = i + 1;
        words = 0;
      }
    }
    if (start < text.size() || out.empty()) out.push_back(text.substr(start));
    return out;
  }

  // ---- test control ------------------------------------------------------------

  void control_routes() {
    auto ctl = [this](Body body) {
      return [body = std::move(body)](const httplib::Request& req, httplib::Response& res) {
        auto out = body(req, res);
        if (!out) return send_failure(res, out.error());
        send_json(res, 200, *out);
      };
    };
    svr.Post("/__control/transcripts",
             ctl([this](const httplib::Request& req, httplib::Response&) -> Checked<json> {
               auto body = body_of(req);
               if (!body) return std::unexpected(body.error());
               auto it = body->find("texts");
               if (it == body->end() || !it->is_array())
                 return fail(400, "field 'texts' must be an array of strings");
               for (const auto& t : *it)
                 if (!t.is_string()) return fail(400, "field 'texts' must be an array of strings");
               for (const auto& t : *it) engine.push(t.get<std::string>());
               return json{{"ok", true}};
             }));
    svr.Delete("/__control/transcripts",
               ctl([this](const httplib::Request&, httplib::Response&) -> Checked<json> {
                 engine.clear();
                 return json{{"ok", true}};
               }));
    svr.Post("/__control/preview-texts",
             ctl([this](const httplib::Request& req, httplib::Response&) -> Checked<json> {
               auto body = body_of(req);
               if (!body) return std::unexpected(body.error());
               auto it = body->find("texts");
               if (it == body->end() || !it->is_array())
                 return fail(400, "field 'texts' must be an array of strings");
               for (const auto& t : *it)
                 if (!t.is_string()) return fail(400, "field 'texts' must be an array of strings");
               for (const auto& t : *it) engine.push_preview(t.get<std::string>());
               return json{{"ok", true}};
             }));
    svr.Delete("/__control/preview-texts",
               ctl([this](const httplib::Request&, httplib::Response&) -> Checked<json> {
                 engine.clear_previews();
                 return json{{"ok", true}};
               }));
    svr.Post("/__control/result",
             ctl([this](const httplib::Request& req, httplib::Response&) -> Checked<json> {
               auto body = body_of(req);
               if (!body) return std::unexpected(body.error());
               auto status = string_field(*body, "status");
               if (!status) return std::unexpected(status.error());
               json answer{{"status", *status}};
               if (*status == "error") {
                 auto r = body->find("recoverable");
                 if (r != body->end() && !r->is_boolean())
                   return fail(400, "field 'recoverable' must be a boolean");
                 if (r != body->end()) answer["recoverable"] = *r;
                 auto id = body->find("recovery_id");
                 if (id != body->end() && !id->is_string())
                   return fail(400, "field 'recovery_id' must be a string");
                 if (id != body->end()) answer["recovery_id"] = *id;
               } else if (*status == "done") {
                 auto text = body->find("text");
                 if (text == body->end() || !text->is_string())
                   return fail(400, "field 'text' must be a string");
                 answer["text"] = *text;
               } else if (*status != "unknown") {
                 return fail(400, "status must be done, error or unknown");
               }
               control.add_result_answer(std::move(answer), std::max(1, body->value("count", 1)));
               return json{{"ok", true}};
             }));
    svr.Delete("/__control/result",
               ctl([this](const httplib::Request&, httplib::Response&) -> Checked<json> {
                 control.clear_result_answers();
                 return json{{"ok", true}};
               }));
    svr.Post("/__control/faults",
             ctl([this](const httplib::Request& req, httplib::Response&) -> Checked<json> {
               auto body = body_of(req);
               if (!body) return std::unexpected(body.error());
               auto endpoint = string_field(*body, "endpoint");
               if (!endpoint) return std::unexpected(endpoint.error());
               auto kind_name = string_field(*body, "kind");
               if (!kind_name) return std::unexpected(kind_name.error());
               auto kind = fault_kind_from_name(*kind_name);
               if (!kind) return fail(400, "unknown fault kind '" + *kind_name + "'");
               Fault f;
               f.kind = *kind;
               f.status = body->value("status", 500);
               f.delay_ms = std::clamp(body->value("delay_ms", 0), 0, 60000);
               if (auto b = body->find("body"); b != body->end())
                 f.body = b->is_string() ? b->get<std::string>() : b->dump();
               if (f.status < 100 || f.status > 599) return fail(400, "invalid status");
               control.add_fault(*endpoint, f, std::max(1, body->value("count", 1)));
               return json{{"ok", true}};
             }));
    svr.Delete("/__control/faults",
               ctl([this](const httplib::Request&, httplib::Response&) -> Checked<json> {
                 control.clear_faults();
                 return json{{"ok", true}};
               }));
    svr.Post("/__control/preview-config",
             ctl([this](const httplib::Request& req, httplib::Response&) -> Checked<json> {
               auto body = body_of(req);
               if (!body) return std::unexpected(body.error());
               json overrides = json::object();
               for (const auto& [k, v] : body->items()) {
                 if (k == "notice") {
                   if (!v.is_null() && !(v.is_object() && v.contains("id")))
                     return fail(400, "notice must be null or an object with an id");
                   control.set_notice(v.is_null() ? std::nullopt : std::optional<json>(v));
                 } else {
                   overrides[k] = v;
                 }
               }
               control.set_preview_overrides(overrides);
               return json{{"ok", true}};
             }));
    // A staff reply, a new status, or both; every field is checked before
    // anything is stored. Answers the reply (when one was given) and the
    // ticket as it is afterwards.
    svr.Post("/__control/support/reply",
             ctl([this](const httplib::Request& req, httplib::Response&) -> Checked<json> {
               auto body = body_of(req);
               if (!body) return std::unexpected(body.error());
               auto id = body->find("ticket_id");
               if (id == body->end() || !id->is_number_integer())
                 return fail(400, "field 'ticket_id' must be an integer");
               auto text = optional_string(*body, "body");
               if (!text) return std::unexpected(text.error());
               auto status = optional_string(*body, "status");
               if (!status) return std::unexpected(status.error());
               if (*status && !known_ticket_status(**status))
                 return fail(400, "status must be open, in_progress or closed");
               if (!*text && !*status) return fail(400, "give a reply body, a status or both");
               auto t = find_ticket(0, std::to_string(id->get<std::int64_t>()));
               if (!t) return std::unexpected(t.error());
               json out = json::object();
               if (*text) {
                 auto reply = add_reply(*t, **text, true);
                 if (!reply) return reply;
                 out = std::move(*reply);
               }
               if (*status) {
                 if (auto st = store->set_ticket_status(t->id, **status, now_ms()); !st)
                   return fail(500, st.error());
               }
               auto after = store->ticket(0, t->id);
               if (!after) return fail(500, after.error());
               if (!*after) return fail(500, "ticket vanished");
               out["ticket"] = ticket_json(**after);
               return out;
             }));
    svr.Post("/__control/account",
             ctl([this](const httplib::Request& req, httplib::Response&) -> Checked<json> {
               auto body = body_of(req);
               if (!body) return std::unexpected(body.error());
               auto email = email_field(*body);
               if (!email) return std::unexpected(email.error());
               auto a = store->get_or_create_account(*email, now_ms());
               if (!a) return fail(500, a.error());
               std::string plan = body->value("plan", a->plan);
               bool unlimited = body->value("legacy_unlimited", a->legacy_unlimited);
               std::optional<std::int64_t> until = a->active_until_ms;
               if (auto u = body->find("active_until_ms"); u != body->end())
                 until =
                     u->is_number_integer() ? std::optional(u->get<std::int64_t>()) : std::nullopt;
               if (auto st = store->set_plan(a->id, plan, unlimited, until); !st)
                 return fail(500, st.error());
               if (auto s = body->find("add_used_seconds"); s != body->end() && s->is_number())
                 (void)store->add_usage(a->id, s->get<double>(), now_ms());
               return json{{"ok", true}, {"id", a->id}};
             }));
    svr.Post("/__control/update",
             ctl([this](const httplib::Request& req, httplib::Response&) -> Checked<json> {
               auto body = body_of(req);
               if (!body) return std::unexpected(body.error());
               auto version = string_field(*body, "version");
               if (!version) return std::unexpected(version.error());
               if (version->empty()) return fail(400, "field 'version' must not be empty");
               auto path = string_field(*body, "package_path");
               if (!path) return std::unexpected(path.error());
               auto signature = string_field(*body, "signature");
               if (!signature) return std::unexpected(signature.error());
               auto notes = optional_string(*body, "notes");
               if (!notes) return std::unexpected(notes.error());
               auto date = optional_string(*body, "pub_date");
               if (!date) return std::unexpected(date.error());
               std::error_code ec;
               std::ifstream in(*path, std::ios::binary);
               if (!std::filesystem::is_regular_file(*path, ec) || !in)
                 return fail(400, "cannot read the package file " + *path);
               std::string bytes((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
               if (in.bad()) return fail(400, "cannot read the package file " + *path);
               auto package = std::make_shared<const std::string>(std::move(bytes));
               const size_t size = package->size();
               control.set_update(
                   PublishedUpdate{*version, *notes, *date, std::move(package), *signature});
               return json{{"ok", true}, {"url", package_url()}, {"bytes", size}};
             }));
    svr.Delete("/__control/update",
               ctl([this](const httplib::Request&, httplib::Response&) -> Checked<json> {
                 control.set_update(std::nullopt);
                 return json{{"ok", true}};
               }));
    svr.Get("/__control/mail",
            ctl([this](const httplib::Request& req, httplib::Response&) -> Checked<json> {
              auto code = control.last_code(req.get_param_value("email"));
              if (!code) return fail(404, "no code mailed to that address");
              return json{{"code", *code}};
            }));
    svr.Get("/__control/journal",
            ctl([this](const httplib::Request&, httplib::Response&) -> Checked<json> {
              return json{{"requests", control.journal()}};
            }));
    svr.Delete("/__control/journal",
               ctl([this](const httplib::Request&, httplib::Response&) -> Checked<json> {
                 control.clear_journal();
                 return json{{"ok", true}};
               }));
  }

  void setup() {
    svr.set_socket_options([this](socket_t sock) {
      httplib::default_socket_options(sock);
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
    svr.set_expect_100_continue_handler(
        [this](const httplib::Request& req, httplib::Response& res) {
          return refuse_unread_body(req, res) ? res.status : 100;
        });
    svr.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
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
};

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
