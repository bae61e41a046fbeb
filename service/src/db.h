// Thin RAII layer over SQLite: one connection, prepared statements with bound
// parameters only.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tavrin::service {

using DbValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt, &sqlite3_finalize) {}

  Status bind(int index, const DbValue& value);
  // SQLITE_ROW: true, SQLITE_DONE: false, anything else an error.
  Result<bool> step();

  std::int64_t int_at(int col) const { return sqlite3_column_int64(stmt_.get(), col); }
  double real_at(int col) const { return sqlite3_column_double(stmt_.get(), col); }
  bool null_at(int col) const { return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL; }
  std::string text_at(int col) const;

 private:
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt_;
};

class Database {
 public:
  static Result<Database> open(const std::string& path);

  Result<Statement> prepare(std::string_view sql, const std::vector<DbValue>& params = {});
  // Runs a statement to its end.
  Status exec(std::string_view sql, const std::vector<DbValue>& params = {});
  // Script of statements without parameters (schema).
  Status exec_script(const char* sql);
  std::int64_t last_insert_id() const { return sqlite3_last_insert_rowid(db_.get()); }
  int changes() const { return sqlite3_changes(db_.get()); }

 private:
  explicit Database(sqlite3* db) : db_(db, &sqlite3_close_v2) {}
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_;
};

}  // namespace tavrin::service
