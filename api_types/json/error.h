#pragma once
// The error of the JSON reader and writer: a message and the line and column (both from 1;
// the column counts bytes) at which reading stopped. Its display text is
// "{message} at line {line} column {column}"; the window and the logs show it as it is.
//
// Errors of the field and value level are made without a position and get one from the
// reader at the point where the value they concern has been read (`Reader::fix`).
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vm::json {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::size_t line, std::size_t column)
      : message_(std::move(message)), line_(line), column_(column) {}

  const std::string& message() const { return message_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  bool has_position() const { return line_ != 0; }

  // "{message} at line {line} column {column}", or the message alone while it has no
  // position (an error about a value that was not read from text, see `from_value`).
  std::string to_string() const;

  // The same message without its position.
  Error without_position() const { return Error(message_); }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The messages of the field and value level, as every record reader reports them.
// `found` and `expected` are descriptions such as "null", "integer `5`",
// "string \"abc\"", "sequence", "map"; "a string", "struct BackupConfig", "u32", ...
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
// "unknown variant `{name}`, expected ..." listing `names` in order.
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);

// "`A`", "`A` or `B`", "one of `A`, `B`, `C`".
std::string expected_names(std::span<const std::string_view> names);

}  // namespace vm::json
