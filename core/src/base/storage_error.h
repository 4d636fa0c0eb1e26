#pragma once
// StorageError: the one error type of the core library. Cryptography, storage adaptors, the
// chunker, the local index and the application services all report failures as this value;
// nothing is thrown across layers. The lower-layer reason, if any, travels as its source.
#include <string>
#include <string_view>
#include <system_error>

#include "api_types/uuid.h"
#include "base/error_cause.h"

namespace vm {

// The window tells an expired storage sign-in from other job failures by these words.
inline constexpr std::string_view kAuthTokenExpiredText = "Auth token expired for storage";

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

  // "Not found: {}", ..., "{kAuthTokenExpiredText} {}". The source is never part of it.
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

// A platform file-I/O error: Internal with the error's display text, the error as source.
StorageError storage_error_from_display(std::error_code ec);

}  // namespace vm
