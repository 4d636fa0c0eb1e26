/*
 * Makes errors through one factory for each kind and renders them, to_string as the message text
 * and debug with all fields for logs. The constructor is private, so an error made by a factory
 * carries either a message with an optional source or, for AuthTokenExpired, a storage id alone.
 * as_cause places an error in the chain of another, and storage_error_from_display turns a system
 * code into an error.
 */
#include "base/storage_error.h"

#include "api_types/debug_quoted.h"

namespace vm {
namespace {

// Lets a StorageError stand in a cause chain. It owns a copy, so the original may go away, and it
// forwards source(), so io_error_code and describe_chain reach the causes below it.
class StorageErrorCause final : public ErrorCause {
 public:
  explicit StorageErrorCause(StorageError e) : error_(std::move(e)) {}
  std::string display() const override { return error_.to_string(); }
  std::string debug() const override { return error_.debug(); }
  ErrorSource source() const override { return error_.source(); }

 private:
  StorageError error_;
};

}  // namespace

StorageError StorageError::not_found(std::string m, ErrorSource s) {
  return {Kind::NotFound, std::move(m), std::move(s)};
}
StorageError StorageError::permission_denied(std::string m, ErrorSource s) {
  return {Kind::PermissionDenied, std::move(m), std::move(s)};
}
StorageError StorageError::network(std::string m, ErrorSource s) { return {Kind::Network, std::move(m), std::move(s)}; }
StorageError StorageError::validation(std::string m, ErrorSource s) {
  return {Kind::Validation, std::move(m), std::move(s)};
}
StorageError StorageError::internal(std::string m, ErrorSource s) {
  return {Kind::Internal, std::move(m), std::move(s)};
}
StorageError StorageError::auth_token_expired(Uuid storage_id) {
  // The message stays empty because to_string builds the text from the id, which the constructor
  // doesn't take and is set afterwards.
  StorageError e{Kind::AuthTokenExpired, {}, nullptr};
  e.storage_id_ = storage_id;
  return e;
}

std::string_view kind_name(StorageError::Kind kind) {
  switch (kind) {
    case StorageError::Kind::NotFound:
      return "NotFound";
    case StorageError::Kind::PermissionDenied:
      return "PermissionDenied";
    case StorageError::Kind::Network:
      return "Network";
    case StorageError::Kind::Validation:
      return "Validation";
    case StorageError::Kind::Internal:
      return "Internal";
    case StorageError::Kind::AuthTokenExpired:
      return "AuthTokenExpired";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler can
  // warn when a new kind is not handled.
  return "Internal";
}

std::string StorageError::to_string() const {
  switch (kind_) {
    case Kind::NotFound:
      return "Not found: " + message_;
    case Kind::PermissionDenied:
      return "Permission denied: " + message_;
    case Kind::Network:
      return "Network error: " + message_;
    case Kind::Validation:
      return "Validation error: " + message_;
    case Kind::Internal:
      return "Internal error: " + message_;
    case Kind::AuthTokenExpired:
      // Must go on using the shared constant, since the window recognises this error by those
      // words.
      return std::string(kAuthTokenExpiredText) + " " + storage_id_.to_string();
  }
  return message_;
}

std::string StorageError::debug() const {
  std::string name(kind_name(kind_));
  if (kind_ == Kind::AuthTokenExpired) return name + " { storage_id: " + storage_id_.to_string() + " }";
  return name + " { message: " + debug_quoted(message_) +
         ", source: " + (source_ ? "Some(" + source_->debug() + ")" : std::string("None")) + " }";
}

ErrorSource StorageError::as_cause() const { return std::make_shared<StorageErrorCause>(*this); }

StorageError storage_error_from_display(std::error_code ec) {
  auto cause = make_io_cause(ec);
  // `cause` is copied, not moved: arguments have no fixed order of evaluation, so a move could
  // empty the pointer before display() is called on it.
  return StorageError::internal(cause->display(), cause);
}

}  // namespace vm
