// Persistent state of the service: accounts, sessions, sign-in codes, usage,
// dictionaries, finished results and support tickets.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db.h"

namespace tavrin::service {

struct Account {
  std::int64_t id = 0;
  std::string email;
  std::string password_hash;  // empty: no password set
  std::string plan = "free";
  bool legacy_unlimited = false;
  std::optional<std::int64_t> active_until_ms;
  bool payg_enabled = false;
};

struct CodeRow {
  std::string code_hash;  // binary digest
  std::int64_t expires_ms = 0;
  std::int64_t attempts = 0;
};

struct Ticket {
  std::int64_t id = 0;
  std::string subject;
  std::string body;
  std::string status;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;
};

struct Reply {
  bool is_admin = false;
  std::string body;
  std::int64_t created_ms = 0;
};

struct StoredResult {
  std::string status;
  std::string text;
};

class Store {
 public:
  static Result<std::unique_ptr<Store>> open(const std::string& path);

  Result<std::optional<Account>> find_account(const std::string& email);
  Result<Account> account(std::int64_t id);
  Result<Account> get_or_create_account(const std::string& email, std::int64_t now_ms);
  Status set_password_hash(std::int64_t account, const std::string& hash);
  Status set_plan(std::int64_t account, const std::string& plan, bool legacy_unlimited,
                  std::optional<std::int64_t> active_until_ms);
  Status set_payg(std::int64_t account, bool enabled);

  Status save_code(const std::string& email, const std::string& code_hash, std::int64_t expires_ms);
  Result<std::optional<CodeRow>> code(const std::string& email);
  Status bump_code_attempts(const std::string& email);
  Status delete_code(const std::string& email);

  Status add_session(const std::string& token_hash, std::int64_t account, std::int64_t expires_ms);
  // The account of a live session, nothing for an unknown or expired one.
  Result<std::optional<std::int64_t>> session_account(const std::string& token_hash,
                                                      std::int64_t now_ms);
  Status delete_session(const std::string& token_hash);

  Status add_usage(std::int64_t account, double seconds, std::int64_t now_ms);
  Result<double> usage_since(std::int64_t account, std::int64_t since_ms);

  Result<std::vector<std::string>> terms(std::int64_t account);
  // False when the term was already there (or, for removal, missing).
  Result<bool> add_term(std::int64_t account, const std::string& term);
  Result<bool> remove_term(std::int64_t account, const std::string& term);

  Status save_result(std::int64_t account, const std::string& request_id,
                     const StoredResult& result, std::int64_t now_ms);
  Result<std::optional<StoredResult>> result(std::int64_t account, const std::string& request_id);

  Result<std::int64_t> add_ticket(std::int64_t account, const std::string& subject,
                                  const std::string& body, std::int64_t now_ms);
  Result<std::vector<Ticket>> tickets(std::int64_t account);
  // `account` 0 finds a ticket of any account (staff side).
  Result<std::optional<Ticket>> ticket(std::int64_t account, std::int64_t id);
  Result<std::vector<Reply>> replies(std::int64_t ticket);
  Result<Reply> add_reply(std::int64_t ticket, bool is_admin, const std::string& body,
                          std::int64_t now_ms);
  Status set_ticket_status(std::int64_t ticket, const std::string& status, std::int64_t now_ms);

 private:
  explicit Store(Database db) : db_(std::move(db)) {}
  // The account the condition selects; none when no row matches.
  Result<std::optional<Account>> read_account(std::string_view where, const DbValue& key);
  // The account read, or "no such account".
  static Result<Account> existing(Result<std::optional<Account>> read);

  std::mutex mu_;
  Database db_;
};

}  // namespace tavrin::service
