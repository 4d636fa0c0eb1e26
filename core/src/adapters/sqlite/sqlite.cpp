/*
 * Wraps SQLite so that failures come back as values and handles are released by destructors. A
 * Connection owns the database handle and a cache of compiled statements keyed by their text; a
 * Statement only borrows one and resets it when done, so it must not outlive its Connection.
 * Because equal text gives the same compiled statement, one use has to end before the next begins.
 * A Transaction holds a pointer to its Connection, which must stay in place until it commits or
 * rolls back.
 */
#include "adapters/sqlite/sqlite.h"

#include <sqlite3.h>

#include <type_traits>

namespace vm::sqlite {
namespace {

// With a handle, the text and code are those of its latest failure and `code` is ignored, so call
// this before anything else touches the handle. `code` serves only when there is no handle.
Error from_handle(sqlite3* db, int code) {
  const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Error{db ? sqlite3_extended_errcode(db) : code, text ? text : "unknown SQLite error"};
}

std::string storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

}  // namespace

ErrorSource Error::as_cause() const { return make_cause("Sqlite", message); }

// The compiled statement stays in the Connection's cache, so it is left ready for the next use.
// Without the reset a half-read SELECT would keep its read lock; without the clearing, a parameter
// the next user forgot would keep its old value.
Statement::~Statement() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Error Statement::error() const { return from_handle(sqlite3_db_handle(stmt_), SQLITE_ERROR); }

// Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the
// caller's text may go away before the statement runs.
Result<void> Statement::bind(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return std::unexpected(error());
  return {};
}

Result<void> Statement::bind(int index, std::span<const std::uint8_t> blob) {
  // A null data pointer would bind NULL, not an empty blob.
  static const std::uint8_t empty = 0;
  const void* data = blob.empty() ? &empty : blob.data();
  if (sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    return std::unexpected(error());
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error());
  return {};
}

// Binds the values to parameters 1, 2, 3 and so on, by position. It stops at the first failure,
// with the earlier values already bound.
Result<void> Statement::bind_all(std::initializer_list<Value> values) {
  int index = 0;
  for (const auto& v : values) {
    ++index;
    auto r = std::visit(
        [&](const auto& x) -> Result<void> {
          // nullptr carries no value to bind, so it takes its own branch: {5, nullptr} binds 5 to
          // ?1 and NULL to ?2.
          if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::nullptr_t>)
            return bind_null(index);
          else
            return bind(index, x);
        },
        v);
    if (!r) return r;
  }
  return {};
}

// True means a row is ready to read, false that the statement has finished. Each step ends the
// validity of text views taken from the row before.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error());
}

// Rows are stepped over and dropped, so this also suits statements that return some.
Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

// Names are matched exactly, letter case included, and the first of two equal names wins. An
// expression needs an AS name in the SQL to be found reliably.
Result<int> Statement::column_index(std::string_view column) const {
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    if (name && column == name) return i;
  }
  return std::unexpected(Error{0, "no column named `" + std::string(column) + "` in the result"});
}

// Gives the column's index, nothing for NULL, or an error for another storage class. SQLite would
// convert silently, reading the text "abc" as integer 0; the check stops that. It must come before
// the value is read, because a conversion can make the reported type meaningless.
Result<std::optional<int>> Statement::typed_column(std::string_view column, int type, std::string_view kind) const {
  auto index = column_index(column);
  if (!index) return std::unexpected(index.error());
  int actual = sqlite3_column_type(stmt_, *index);
  if (actual == SQLITE_NULL) return std::nullopt;
  if (actual != type)
    return std::unexpected(Error{0, "column `" + std::string(column) + "` holds " + storage_class_name(actual) +
                                        ", expected " + std::string(kind)});
  return *index;
}

Result<std::optional<std::string_view>> Statement::optional_text(std::string_view column) const {
  auto index = typed_column(column, SQLITE_TEXT, "TEXT");
  if (!index) return std::unexpected(index.error());
  if (!*index) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, **index));
  // The length is asked for after the text, so it counts the bytes of the UTF-8 form just fetched.
  // The view points into SQLite's memory and lasts until the statement is stepped or reset.
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, **index));
  return std::string_view(p ? p : "", n);
}

Result<std::string_view> Statement::text(std::string_view column) const {
  auto v = optional_text(column);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(Error{0, "column `" + std::string(column) + "` is NULL, expected TEXT"});
  return **v;
}

Result<std::optional<std::int64_t>> Statement::optional_integer(std::string_view column) const {
  auto index = typed_column(column, SQLITE_INTEGER, "INTEGER");
  if (!index) return std::unexpected(index.error());
  if (!*index) return std::nullopt;
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, **index));
}

Result<std::int64_t> Statement::integer(std::string_view column) const {
  auto v = optional_integer(column);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(Error{0, "column `" + std::string(column) + "` is NULL, expected INTEGER"});
  return **v;
}

Result<std::vector<std::uint8_t>> Statement::blob(std::string_view column) const {
  auto index = typed_column(column, SQLITE_BLOB, "BLOB");
  if (!index) return std::unexpected(index.error());
  if (!*index) return std::unexpected(Error{0, "column `" + std::string(column) + "` is NULL, expected BLOB"});
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, **index));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, **index));
  // SQLite returns a null pointer for a blob of zero length, which gives an empty vector here; a
  // NULL column was refused above. The result is a copy and outlives the row.
  return std::vector<std::uint8_t>(p, p + (p ? n : 0));
}

Result<Connection> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use it at
  // the same time.
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails. The error is read from it first,
    // and it must then be closed or it leaks.
    Error e = from_handle(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(e);
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), statements_(std::move(other.statements_)) {
  // A moved-from map may still hold entries, and both objects would then finalize the same
  // statements.
  other.statements_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Releases this object's own statements and handle before they are overwritten, which would
    // leak them.
    close();
    db_ = std::exchange(other.db_, nullptr);
    statements_ = std::move(other.statements_);
    other.statements_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

// Statements go first: sqlite3_close_v2 keeps the database open behind the scenes while any
// remain. Clearing the map and the handle makes a second call harmless.
void Connection::close() {
  for (auto& [_, stmt] : statements_) sqlite3_finalize(stmt);
  statements_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Error Connection::error() const { return from_handle(db_, SQLITE_ERROR); }

// Runs every statement in the text in turn and stops at the first that fails; earlier ones keep
// their effect unless a transaction is rolled back. The copy supplies the terminating zero that
// sqlite3_exec needs.
Result<void> Connection::execute(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error e{sqlite3_extended_errcode(db_), message ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return std::unexpected(e);
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  std::string key(sql);
  // Cached statements are handed out again without compiling. Values put into the SQL text instead
  // of bound would each add an entry that stays until the Connection closes.
  if (auto it = statements_.find(key); it != statements_.end()) return Statement(it->second);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK)
    return std::unexpected(error());
  // SQLite reports success but gives no statement for text of only spaces or comments.
  if (!stmt) return std::unexpected(Error{0, "the statement text is empty"});
  statements_.emplace(std::move(key), stmt);
  return Statement(stmt);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// Returns the first column of the first row as text, or an empty string when there is no row. The
// argument becomes part of the SQL, so it must come from the program itself. The statement
// bypasses the cache and is finalized here.
Result<std::string> Connection::pragma(std::string_view pragma) {
  std::string sql = "PRAGMA " + std::string(pragma);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return std::unexpected(error());
  std::string value;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    value = p ? p : "";
    // Steps through the remaining rows, so that `rc` ends as SQLITE_DONE or as an error.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
  }
  Result<std::string> out = value;
  // The error has to be read before sqlite3_finalize, which may change what the handle reports.
  if (rc != SQLITE_DONE) out = std::unexpected(error());
  sqlite3_finalize(stmt);
  return out;
}

Result<Transaction> Transaction::begin(Connection& connection, std::string_view mode) {
  if (auto r = connection.execute("BEGIN " + std::string(mode)); !r) return std::unexpected(r.error());
  return Transaction(&connection);
}

Transaction::~Transaction() {
  // Null after a successful commit, so nothing is undone then. A destructor cannot return an
  // error, so the result is dropped.
  if (connection_) (void)connection_->execute("ROLLBACK");
}

Result<void> Transaction::commit() {
  auto r = connection_->execute("COMMIT");
  // A failed COMMIT, for instance on a busy database, can leave the transaction open. The pointer
  // is then kept, and the destructor rolls back.
  if (r) connection_ = nullptr;
  return r;
}

}  // namespace vm::sqlite
