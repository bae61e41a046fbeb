// The service's private state and members, shared by server.cpp and the
// route groups (routes_*.cpp).
#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control.h"
#include "engine.h"
#include "guarded_server.h"
#include "http_helpers.h"
#include "server.h"
#include "store.h"

namespace tavrin::service {

// A plan's allowances; routes_billing.cpp holds the plans.
struct Plan {
  std::string_view key;
  double monthly_seconds;
  std::optional<double> daily_seconds;
  int parallel_cap;
};

// The plan of that key; the free plan for an unknown one.
const Plan& plan_for(std::string_view key);

// One multipart part as received, in order.
struct Part {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct Service::Impl {
  explicit Impl(Options options);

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

  std::int64_t now_ms() const;
  void log(std::string_view line) const;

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

  int inflight_of(std::int64_t account);

  // ---- journal and faults (server.cpp) -------------------------------------

  static std::int64_t wall_ms();
  void journal(const httplib::Request& req, const std::vector<Part>* parts,
               std::optional<std::int64_t> received_at_ms = std::nullopt);
  void drop_connection(const httplib::Request& req, httplib::Response& res);
  bool apply_fault(const httplib::Request& req, httplib::Response& res,
                   std::optional<Fault>* stream_fault = nullptr);

  // ---- authentication (server.cpp) -----------------------------------------

  Checked<std::string> bearer(const httplib::Request& req);
  Checked<Account> authenticate(const httplib::Request& req);
  Checked<json> issue_session(const Account& account);
  Checked<std::string> hash_password(const std::string& password);
  static bool password_matches(const std::string& hash, const std::string& password);

  // ---- route wiring (server.cpp) -------------------------------------------

  using Body = std::function<Checked<json>(const httplib::Request&, httplib::Response&)>;
  using AuthedBody =
      std::function<Checked<json>(const httplib::Request&, const Account&, httplib::Response&)>;

  httplib::Server::Handler plain(Body body);
  httplib::Server::Handler authed(AuthedBody body);
  Checked<json> body_of(const httplib::Request& req);
  std::string session_route(const char* method, std::string pattern);
  bool refuse_unread_body(const httplib::Request& req, httplib::Response& res);
  void setup();
  // Registers every route group, in the order the library matches them.
  void routes();

  // ---- accounts and the dictionary (routes_account.cpp) --------------------

  void account_routes();
  Checked<json> request_code(const httplib::Request& req);
  Checked<json> verify_code(const httplib::Request& req);
  Checked<json> login(const httplib::Request& req);
  Checked<json> set_password(const httplib::Request& req, const Account& a);

  void dictionary_routes();
  Checked<json> terms_of(const Account& a);
  Checked<json> change_term(const httplib::Request& req, const Account& a, bool add);

  // ---- transcription (routes_transcription.cpp) ----------------------------

  void transcription_routes();
  Checked<std::vector<Part>> read_parts(const httplib::Request& req,
                                        const httplib::ContentReader& reader);
  void transcribe(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader);

  // ---- billing (routes_billing.cpp) ----------------------------------------

  void billing_routes();

  struct Quota {
    double month = 0, day = 0;
    std::int64_t payg_kopeks = 0;
  };
  Checked<Quota> quota_of(const Account& a);
  Checked<json> billing_status(const Account& a, bool russian);
  Checked<bool> within_quota(const Account& a);

  // ---- support (routes_tickets.cpp) ----------------------------------------

  void ticket_routes();
  static json ticket_json(const Ticket& t);
  static json reply_json(const Reply& r);
  Checked<Ticket> find_ticket(std::int64_t account, const std::string& id_text);
  Checked<json> open_ticket(const httplib::Request& req, const Account& a);
  static bool known_ticket_status(const std::string& status);
  Checked<json> add_reply(const Ticket& t, const std::string& text, bool is_admin);

  // ---- updates (routes_updates.cpp) ----------------------------------------

  void update_routes();
  std::string package_url() const;
  json update_manifest();
  void serve_package(const httplib::Request& req, httplib::Response& res);

  // ---- test control (routes_control.cpp) -----------------------------------

  void control_routes();
  void control_answer_routes();
  void control_data_routes();
  void control_record_routes();
  static httplib::Server::Handler control_handler(Body body);
};

}  // namespace tavrin::service
