#pragma once
// StorageError: the one error type of the core library. Cryptography, storage adaptors, the
// chunker, the local index and the application services all report failures as this value;
// nothing is thrown across layers.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "api_types/uuid.h"

namespace vm {

namespace json {
class Error;
}

// An underlying error kept beside a StorageError (or another cause) so that logs and callers
// can reach the lower-layer reason. Immutable and shareable between threads.
class ErrorCause {
 public:
  virtual ~ErrorCause() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const { return display(); }
  virtual std::shared_ptr<const ErrorCause> source() const { return nullptr; }
};
using ErrorSource = std::shared_ptr<const ErrorCause>;

// A cause built from a kind name and a text, optionally with its own source.
ErrorSource make_cause(std::string kind, std::string text, ErrorSource source = nullptr);
// A cause wrapping an operating-system error code ("<message> (os error N)").
ErrorSource make_io_cause(std::error_code ec);
// Every text along a cause chain, outermost first, joined by ": ".
std::string describe_chain(const ErrorCause& cause);

class StorageError {
 public:
  enum class Kind { NotFound, PermissionDenied, Network, Validation, Internal, AuthTokenExpired };

  static StorageError not_found(std::string message, ErrorSource source = nullptr);
  static StorageError permission_denied(std::string message, ErrorSource source = nullptr);
  static StorageError network(std::string message, ErrorSource source = nullptr);
  static StorageError validation(std::string message, ErrorSource source = nullptr);
  static StorageError internal(std::string message, ErrorSource source = nullptr);
  static StorageError auth_token_expired(Uuid storage_id);

  Kind kind() const { return kind_; }
  // Empty for AuthTokenExpired.
  const std::string& message() const { return message_; }
  const ErrorSource& source() const { return source_; }
  // Only meaningful for AuthTokenExpired.
  const Uuid& storage_id() const { return storage_id_; }

  // "Not found: {}", ..., "Auth token expired for storage {}". The source is never part of it.
  std::string to_string() const;
  // Diagnostic form for log fields: the variant, then its fields.
  std::string debug() const;

  // This error as a cause of another error.
  ErrorSource as_cause() const;

  bool operator==(const StorageError& other) const {
    return kind_ == other.kind_ && message_ == other.message_ && storage_id_ == other.storage_id_;
  }

 private:
  StorageError(Kind kind, std::string message, ErrorSource source)
      : kind_(kind), message_(std::move(message)), source_(std::move(source)) {}

  Kind kind_;
  std::string message_;
  ErrorSource source_;
  Uuid storage_id_{};
};

std::string_view kind_name(StorageError::Kind kind);

// Conversions from lower-layer errors. None can fail.
// A platform file-I/O error: Internal with the error's display text, the error as source.
StorageError storage_error_from_io(std::error_code ec);
// A JSON reader or writer error: Internal "JSON serialization error: {}", the error as source.
StorageError storage_error_from_json(ErrorSource json_error);
// The same for an error of the record library's JSON codec, kept as the source.
ErrorSource json_error_cause(const json::Error& error);
StorageError storage_error_from_json(const json::Error& error);
// An error of the salt-text parser: Internal "Password hash error: {}", no source.
StorageError storage_error_from_password_hash(std::string_view parser_text);
// A failure of the Argon2 derivation: Internal "Key derivation failed", the error as source.
StorageError key_derivation_failed(ErrorSource argon2_error);

// Classifiers used when mapping SSH file-transfer failures: the lower-cased display text
// contains "no such file", "not found", "no such path" or "does not exist" /
// "already exists" or "file exists".
bool is_not_found_message(std::string_view display_text);
bool is_already_exists_message(std::string_view display_text);
bool is_not_found_message(const StorageError& error);
bool is_already_exists_message(const StorageError& error);

// The parent folder of a "/"-separated remote path: none for "/", "", a bare name or only
// slashes; "/" for "/a"; otherwise everything before the last "/" once trailing slashes
// are removed ("/a//b" gives "/a/").
std::optional<std::string> remote_parent_dir(std::string_view path);

}  // namespace vm
