#pragma once
// A small owning layer over the SQLite C API. A Connection owns one database handle and the
// statements prepared on it (prepared once, kept for the connection's life); a Statement is a
// borrowed use of one of them that resets it when it goes. Errors are values holding
// SQLite's own text. A Connection is not thread-safe: its owner serialises the use.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/storage_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vm::sqlite {

struct Error {
  int code = 0;         // SQLite's extended result code; 0 for a failure of this layer
  std::string message;  // SQLite's description, or this layer's

  ErrorSource as_cause() const;  // kind "Sqlite"; its text is `message`
};

template <class T>
using Result = std::expected<T, Error>;

class Statement {
 public:
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as "?N" in the text.
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, std::span<const std::uint8_t> blob);
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind_null(int index);
  // Binds ?1, ?2, ... in order; nullptr binds NULL.
  using Value = std::variant<std::nullptr_t, std::string_view, std::span<const std::uint8_t>, std::int64_t>;
  Result<void> bind_all(std::initializer_list<Value> values);

  // Advances to the next row: true when one is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done (for statements that return no rows).
  Result<void> run();

  // Columns of the current row, looked up by name. A missing column, a NULL where a value is
  // required or a value of another storage class is an error.
  Result<std::string_view> text(std::string_view column) const;
  Result<std::optional<std::string_view>> optional_text(std::string_view column) const;
  Result<std::int64_t> integer(std::string_view column) const;
  Result<std::optional<std::int64_t>> optional_integer(std::string_view column) const;
  Result<std::vector<std::uint8_t>> blob(std::string_view column) const;

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Error error() const;
  Result<int> column_index(std::string_view column) const;
  // The column's index when it holds a value of `type`; none when it is NULL.
  Result<std::optional<int>> typed_column(std::string_view column, int type, std::string_view kind) const;

  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  // Opens (creating when absent) the database file for reading and writing.
  static Result<Connection> open(const std::string& path);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs a text of one or more statements, ignoring any rows.
  Result<void> execute(std::string_view sql);
  // The cached prepared statement for `sql`, reset and with no parameters bound. Only one use
  // of a given text may be alive at a time.
  Result<Statement> prepare(std::string_view sql);
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  // Runs `pragma` ("journal_mode = WAL") and returns the text of its first result column.
  Result<std::string> pragma(std::string_view pragma);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  Error error() const;
  void close();

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection, std::string_view mode = "DEFERRED");
  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Connection* c) : connection_(c) {}
  Connection* connection_;
};

}  // namespace vm::sqlite
