/*
 * Runs SQL through SQLite and turns its result codes into Result and Status values carrying
 * SQLite's message. A Database is opened first, and prepare compiles a statement and binds its
 * parameters; the caller then steps it and reads columns while a row is current, or lets exec do
 * the stepping. Handles are owned by unique_ptr, while a Statement keeps a plain pointer to the
 * connection for its error texts.
 */
#include "db.h"

namespace tavrin::service {

// SQLite counts parameters from 1, which is why prepare passes i + 1.
Status Statement::bind(int index, const DbValue& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(stmt_.get(), index);
  } else if (auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_.get(), index, *i);
  } else if (auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt_.get(), index, *d);
  } else {
    const auto& s = std::get<std::string>(value);
    // SQLITE_TRANSIENT makes SQLite copy the text, so the value may be gone by the time the
    // statement runs.
    rc = sqlite3_bind_text(stmt_.get(), index, s.data(), static_cast<int>(s.size()),
                           SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) return Err(std::string("bind: ") + sqlite3_errmsg(db_));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err(std::string("sqlite: ") + sqlite3_errmsg(db_));
}

std::string Statement::text_at(int col) const {
  // The text is fetched before its size, as the fetch may convert the column and change its
  // length. NULL gives an empty string; null_at tells the two apart.
  const auto* p = sqlite3_column_text(stmt_.get(), col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), col)));
}

Result<Database> Database::open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // Owned before the code is checked: a failed open usually still yields a handle, which must be
  // closed and holds the message.
  Database db(raw);
  if (rc != SQLITE_OK) {
    return Err("cannot open database " + path + ": " +
               (raw ? sqlite3_errmsg(raw) : "out of memory"));
  }
  // Waits up to two seconds for another connection's lock before reporting busy.
  sqlite3_busy_timeout(raw, 2000);
  return db;
}

Result<Statement> Database::prepare(std::string_view sql, const std::vector<DbValue>& params) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement stmt(db_.get(), raw);
  if (rc != SQLITE_OK) return Err(std::string("prepare: ") + sqlite3_errmsg(db_.get()));
  for (size_t i = 0; i < params.size(); ++i) {
    if (auto st = stmt.bind(static_cast<int>(i + 1), params[i]); !st) return Err(st.error());
  }
  return stmt;
}

// Rows are stepped over and dropped; success means that the statement reached its end.
Status Database::exec(std::string_view sql, const std::vector<DbValue>& params) {
  auto stmt = prepare(sql, params);
  if (!stmt) return Err(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return Err(row.error());
    if (!*row) return {};
  }
}

Status Database::exec_script(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : "sqlite error";
    // SQLite allocated the message, so it is copied first and then freed with SQLite's own
    // function.
    sqlite3_free(msg);
    return Err(text);
  }
  return {};
}

}  // namespace tavrin::service
