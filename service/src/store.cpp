/*
 * Keeps accounts, sign-in codes, sessions, usage, dictionary terms, results and support tickets in
 * a SQLite database, reached through a single connection, db_. open applies the schema before a
 * Store exists, so the other methods can count on the tables. Those methods hold mu_ from the
 * first statement to the last row or counter read, which keeps request threads from mixing their
 * work on the connection; read_account and existing take no lock and run under their caller's. In
 * lookups that return an optional, an empty one means no row matched, while an error means the
 * database call failed. Times are milliseconds passed in by the caller, so no statement reads a
 * clock.
 */
#include "store.h"

namespace tavrin::service {
namespace {

// This script runs at each open. IF NOT EXISTS leaves a table that is already there as it is, so a
// column added here does not reach an existing database file. SQLite keeps foreign_keys per
// connection and not in the file, so it has to be set each time; without it the REFERENCES clauses
// are not enforced. As an INTEGER PRIMARY KEY, dictionary.position is filled in by SQLite with one
// more than the largest in the table, which makes it the order of adding.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL DEFAULT '',
  plan TEXT NOT NULL DEFAULT 'free',
  legacy_unlimited INTEGER NOT NULL DEFAULT 0,
  active_until_ms INTEGER,
  payg_enabled INTEGER NOT NULL DEFAULT 0,
  created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS codes (
  email TEXT PRIMARY KEY,
  code_hash BLOB NOT NULL,
  expires_ms INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash BLOB PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  expires_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS usage (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  seconds REAL NOT NULL,
  at_ms INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS usage_by_account ON usage(account_id, at_ms);
CREATE TABLE IF NOT EXISTS dictionary (
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  term TEXT NOT NULL,
  position INTEGER PRIMARY KEY,
  UNIQUE(account_id, term));
CREATE TABLE IF NOT EXISTS results (
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  request_id TEXT NOT NULL,
  status TEXT NOT NULL,
  text TEXT NOT NULL,
  at_ms INTEGER NOT NULL,
  PRIMARY KEY(account_id, request_id));
CREATE TABLE IF NOT EXISTS tickets (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  subject TEXT NOT NULL,
  body TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  created_ms INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS replies (
  id INTEGER PRIMARY KEY,
  ticket_id INTEGER NOT NULL REFERENCES tickets(id),
  is_admin INTEGER NOT NULL,
  body TEXT NOT NULL,
  created_ms INTEGER NOT NULL);
)sql";

}  // namespace

Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  auto db = Database::open(path);
  if (!db) return Err(db.error());
  if (auto st = db->exec_script(kSchema); !st) return Err("schema: " + st.error());
  return std::unique_ptr<Store>(new Store(std::move(*db)));
}

// The caller must hold mu_. The where text is spliced into the SQL, so it has to be a fixed
// condition with one placeholder, such as "email = ?"; the value itself goes in as the bound key.
Result<std::optional<Account>> Store::read_account(std::string_view where, const DbValue& key) {
  std::string sql =
      "SELECT id, email, password_hash, plan, legacy_unlimited, active_until_ms, payg_enabled "
      "FROM accounts WHERE ";
  sql += where;
  auto st = db_.prepare(sql, {key});
  if (!st) return Err(st.error());
  auto row = st->step();
  if (!row) return Err(row.error());
  if (!*row) return std::optional<Account>();
  // The indexes follow the column order of the SELECT above, so a column added in the middle
  // shifts those after it.
  Account a;
  a.id = st->int_at(0);
  a.email = st->text_at(1);
  a.password_hash = st->text_at(2);
  a.plan = st->text_at(3);
  a.legacy_unlimited = st->int_at(4) != 0;
  // A NULL end date leaves the optional unset, which keeps "no date" distinct from a date of 0.
  if (!st->null_at(5)) a.active_until_ms = st->int_at(5);
  a.payg_enabled = st->int_at(6) != 0;
  return std::optional<Account>(std::move(a));
}

// Turns "no row" into an error, for callers to whom a missing account is a failure and not an
// answer. A read error passes through with its own text.
Result<Account> Store::existing(Result<std::optional<Account>> read) {
  if (!read) return Err(read.error());
  if (!*read) return Err("no such account");
  return std::move(**read);
}

Result<std::optional<Account>> Store::find_account(const std::string& email) {
  std::lock_guard lock(mu_);
  return read_account("email = ?", email);
}

Result<Account> Store::account(std::int64_t id) {
  std::lock_guard lock(mu_);
  return existing(read_account("id = ?", id));
}

// The UNIQUE email makes the insert do nothing when the account exists, so its plan, password and
// created_ms stay. Reading back by email then serves both cases. A new account starts on the
// schema's defaults: the free plan and an empty password hash, which password_matches rejects for
// any password.
Result<Account> Store::get_or_create_account(const std::string& email, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  if (auto st = db_.exec("INSERT OR IGNORE INTO accounts(email, created_ms) VALUES(?, ?)",
                         {email, now_ms});
      !st)
    return Err(st.error());
  return existing(read_account("email = ?", email));
}

Status Store::set_password_hash(std::int64_t account, const std::string& hash) {
  std::lock_guard lock(mu_);
  return db_.exec("UPDATE accounts SET password_hash = ? WHERE id = ?", {hash, account});
}

// Overwrites all three plan fields together: leaving out active_until_ms stores NULL and so clears
// an earlier end date.
Status Store::set_plan(std::int64_t account, const std::string& plan, bool legacy_unlimited,
                       std::optional<std::int64_t> active_until_ms) {
  std::lock_guard lock(mu_);
  DbValue until = active_until_ms ? DbValue(*active_until_ms) : DbValue(nullptr);
  return db_.exec(
      "UPDATE accounts SET plan = ?, legacy_unlimited = ?, active_until_ms = ? "
      "WHERE id = ?",
      {plan, std::int64_t{legacy_unlimited}, until, account});
}

Status Store::set_payg(std::int64_t account, bool enabled) {
  std::lock_guard lock(mu_);
  return db_.exec("UPDATE accounts SET payg_enabled = ? WHERE id = ?",
                  {std::int64_t{enabled}, account});
}

// The email is the primary key, so a new code replaces the previous one and its attempts count
// starts again at 0. An address has at most one code at a time.
Status Store::save_code(const std::string& email, const std::string& code_hash,
                        std::int64_t expires_ms) {
  std::lock_guard lock(mu_);
  return db_.exec(
      "INSERT OR REPLACE INTO codes(email, code_hash, expires_ms, attempts) "
      "VALUES(?, ?, ?, 0)",
      {email, code_hash, expires_ms});
}

// Returns the row even when the code has expired or has been tried many times; the caller has to
// check expires_ms and attempts.
Result<std::optional<CodeRow>> Store::code(const std::string& email) {
  std::lock_guard lock(mu_);
  auto st =
      db_.prepare("SELECT code_hash, expires_ms, attempts FROM codes WHERE email = ?", {email});
  if (!st) return Err(st.error());
  auto row = st->step();
  if (!row) return Err(row.error());
  if (!*row) return std::optional<CodeRow>();
  return std::optional<CodeRow>(CodeRow{st->text_at(0), st->int_at(1), st->int_at(2)});
}

// The addition happens inside the UPDATE, so two wrong tries at once count as two. Reading the
// count and writing it back in separate calls could lose one.
Status Store::bump_code_attempts(const std::string& email) {
  std::lock_guard lock(mu_);
  return db_.exec("UPDATE codes SET attempts = attempts + 1 WHERE email = ?", {email});
}

Status Store::delete_code(const std::string& email) {
  std::lock_guard lock(mu_);
  return db_.exec("DELETE FROM codes WHERE email = ?", {email});
}

// The key is a digest of the token (see issue_session), so lookups must hash the token the same
// way. A plain INSERT makes a duplicate hash an error and not a takeover of the existing session.
Status Store::add_session(const std::string& token_hash, std::int64_t account,
                          std::int64_t expires_ms) {
  std::lock_guard lock(mu_);
  return db_.exec("INSERT INTO sessions(token_hash, account_id, expires_ms) VALUES(?, ?, ?)",
                  {token_hash, account, expires_ms});
}

// Expired and unknown sessions both give an empty optional. The comparison is strict: a session
// with expires_ms 1000 is valid at 999 and no longer at 1000.
Result<std::optional<std::int64_t>> Store::session_account(const std::string& token_hash,
                                                           std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare("SELECT account_id FROM sessions WHERE token_hash = ? AND expires_ms > ?",
                        {token_hash, now_ms});
  if (!st) return Err(st.error());
  auto row = st->step();
  if (!row) return Err(row.error());
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(st->int_at(0));
}

Status Store::delete_session(const std::string& token_hash) {
  std::lock_guard lock(mu_);
  return db_.exec("DELETE FROM sessions WHERE token_hash = ?", {token_hash});
}

Status Store::add_usage(std::int64_t account, double seconds, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  return db_.exec("INSERT INTO usage(account_id, seconds, at_ms) VALUES(?, ?, ?)",
                  {account, seconds, now_ms});
}

// The start is inclusive: with 5 seconds used at 100 and 7.5 at 200, since_ms 200 gives 7.5.
Result<double> Store::usage_since(std::int64_t account, std::int64_t since_ms) {
  std::lock_guard lock(mu_);
  auto st =
      db_.prepare("SELECT COALESCE(SUM(seconds), 0) FROM usage WHERE account_id = ? AND at_ms >= ?",
                  {account, since_ms});
  if (!st) return Err(st.error());
  auto row = st->step();
  if (!row) return Err(row.error());
  // An aggregate without GROUP BY yields one row even when nothing matches, so there is no test
  // for a missing row. COALESCE turns the NULL sum of no rows into 0.
  return st->real_at(0);
}

Result<std::vector<std::string>> Store::terms(std::int64_t account) {
  std::lock_guard lock(mu_);
  auto st =
      db_.prepare("SELECT term FROM dictionary WHERE account_id = ? ORDER BY position", {account});
  if (!st) return Err(st.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return Err(row.error());
    if (!*row) return out;
    out.push_back(st->text_at(0));
  }
}

// True when the term is new, false when the account already has it. Terms compare byte for byte,
// so "Foo" and "foo" are two entries.
Result<bool> Store::add_term(std::int64_t account, const std::string& term) {
  std::lock_guard lock(mu_);
  if (auto st = db_.exec("INSERT OR IGNORE INTO dictionary(account_id, term) VALUES(?, ?)",
                         {account, term});
      !st)
    return Err(st.error());
  // changes() speaks of the connection's latest statement, so it must be read before mu_ is
  // released. An ignored duplicate counts as 0 rows.
  return db_.changes() > 0;
}

Result<bool> Store::remove_term(std::int64_t account, const std::string& term) {
  std::lock_guard lock(mu_);
  if (auto st =
          db_.exec("DELETE FROM dictionary WHERE account_id = ? AND term = ?", {account, term});
      !st)
    return Err(st.error());
  return db_.changes() > 0;
}

// Saving again under the same request id replaces the earlier status and text. The key includes
// the account, so two accounts can use the same id without meeting.
Status Store::save_result(std::int64_t account, const std::string& request_id,
                          const StoredResult& result, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  return db_.exec(
      "INSERT OR REPLACE INTO results(account_id, request_id, status, text, at_ms) "
      "VALUES(?, ?, ?, ?, ?)",
      {account, request_id, result.status, result.text, now_ms});
}

Result<std::optional<StoredResult>> Store::result(std::int64_t account,
                                                  const std::string& request_id) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare("SELECT status, text FROM results WHERE account_id = ? AND request_id = ?",
                        {account, request_id});
  if (!st) return Err(st.error());
  auto row = st->step();
  if (!row) return Err(row.error());
  if (!*row) return std::optional<StoredResult>();
  return std::optional<StoredResult>(StoredResult{st->text_at(0), st->text_at(1)});
}

Result<std::int64_t> Store::add_ticket(std::int64_t account, const std::string& subject,
                                       const std::string& body, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  if (auto st = db_.exec("INSERT INTO tickets(account_id, subject, body, created_ms, updated_ms) "
                         "VALUES(?, ?, ?, ?, ?)",
                         {account, subject, body, now_ms, now_ms});
      !st)
    return Err(st.error());
  // The last id belongs to the connection and not to this call; the lock still held keeps another
  // thread's insert from changing it first.
  return db_.last_insert_id();
}

namespace {
// The statement must stand on a row, and both ticket queries must select these six columns in this
// order.
Ticket read_ticket(const Statement& st) {
  return Ticket{st.int_at(0),  st.text_at(1), st.text_at(2),
                st.text_at(3), st.int_at(4),  st.int_at(5)};
}
}  // namespace

// Most recently updated first; the id settles ties, so tickets updated in the same millisecond
// keep a stable order.
Result<std::vector<Ticket>> Store::tickets(std::int64_t account) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare(
      "SELECT id, subject, body, status, created_ms, updated_ms FROM tickets "
      "WHERE account_id = ? ORDER BY updated_ms DESC, id DESC",
      {account});
  if (!st) return Err(st.error());
  std::vector<Ticket> out;
  for (;;) {
    auto row = st->step();
    if (!row) return Err(row.error());
    if (!*row) return out;
    out.push_back(read_ticket(*st));
  }
}

// Account 0 lifts the ownership condition and finds a ticket of any account; ids that SQLite
// assigns start at 1, so 0 does not clash with one. For another account, someone else's ticket
// looks the same as a missing one: an empty optional.
Result<std::optional<Ticket>> Store::ticket(std::int64_t account, std::int64_t id) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare(
      "SELECT id, subject, body, status, created_ms, updated_ms FROM tickets "
      "WHERE id = ? AND (? = 0 OR account_id = ?)",
      {id, account, account});
  if (!st) return Err(st.error());
  auto row = st->step();
  if (!row) return Err(row.error());
  if (!*row) return std::optional<Ticket>();
  return std::optional<Ticket>(read_ticket(*st));
}

// Ordered by id, the order of insertion, so a clock set back does not shuffle the conversation. An
// unknown ticket gives an empty list.
Result<std::vector<Reply>> Store::replies(std::int64_t ticket) {
  std::lock_guard lock(mu_);
  auto st = db_.prepare(
      "SELECT is_admin, body, created_ms FROM replies WHERE ticket_id = ? ORDER BY id", {ticket});
  if (!st) return Err(st.error());
  std::vector<Reply> out;
  for (;;) {
    auto row = st->step();
    if (!row) return Err(row.error());
    if (!*row) return out;
    out.push_back(Reply{st->int_at(0) != 0, st->text_at(1), st->int_at(2)});
  }
}

// The insert comes first, and its foreign key rejects an unknown ticket before the update runs.
// The update moves updated_ms for either author, which lifts the ticket in the list from
// tickets(). A staff reply changes 'open' to 'in_progress' but leaves any other status; a user's
// reply keeps the status.
Result<Reply> Store::add_reply(std::int64_t ticket, bool is_admin, const std::string& body,
                               std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  if (auto st =
          db_.exec("INSERT INTO replies(ticket_id, is_admin, body, created_ms) VALUES(?, ?, ?, ?)",
                   {ticket, std::int64_t{is_admin}, body, now_ms});
      !st)
    return Err(st.error());
  // A staff answer puts an open ticket in progress.
  if (auto st = db_.exec(
          "UPDATE tickets SET updated_ms = ?, status = CASE WHEN ? = 1 AND status = 'open' "
          "THEN 'in_progress' ELSE status END WHERE id = ?",
          {now_ms, std::int64_t{is_admin}, ticket});
      !st)
    return Err(st.error());
  return Reply{is_admin, body, now_ms};
}

// The table accepts any text as a status, so the caller must pass a known one; add_reply depends
// on the exact spelling 'open'.
Status Store::set_ticket_status(std::int64_t ticket, const std::string& status,
                                std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  return db_.exec("UPDATE tickets SET status = ?, updated_ms = ? WHERE id = ?",
                  {status, now_ms, ticket});
}

}  // namespace tavrin::service
