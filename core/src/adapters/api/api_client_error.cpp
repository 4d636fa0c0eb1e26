/*
 * Builds the error value of service calls and turns it into user text, debug text or a
 * StorageError. Each factory starts from a default object and fills the field that belongs to its
 * kind, so readers must check the kind before using a field. The wording for service errors comes
 * from one function, which both to_string and the StorageError mapping use.
 */
#include "adapters/api/api_client_error.h"

namespace vm {

ApiClientError ApiClientError::api(api::ApiError error) {
  ApiClientError e;
  e.kind_ = Kind::Api;
  e.api_ = std::move(error);
  return e;
}

ApiClientError ApiClientError::transport(ErrorSource cause) {
  ApiClientError e;
  e.kind_ = Kind::Transport;
  e.cause_ = std::move(cause);
  return e;
}

ApiClientError ApiClientError::invalid_url(std::string text) {
  ApiClientError e;
  e.kind_ = Kind::InvalidUrl;
  e.text_ = std::move(text);
  return e;
}

// Differs from invalid_url with the same text only by the flag. storage_error_from_api reads that
// flag, so rewording the text cannot change the mapping.
ApiClientError ApiClientError::not_authenticated() {
  ApiClientError e = invalid_url("Not authenticated");
  e.not_authenticated_ = true;
  return e;
}

std::string api_error_user_message(const api::ApiError& error) {
  using K = api::ApiError::Kind;
  switch (error.kind) {
    case K::NotFound:
      return "The requested " + error.resource + " was not found.";
    case K::Unauthorized:
      return "Your session has expired. Please sign in again.";
    case K::Forbidden:
      return "You don't have permission to perform this action.";
    case K::Validation:
    case K::Conflict:
      return error.message;
    case K::Internal:
      return "Something went wrong. Please try again.";
  }
  // Reached only for a value outside the enumerators. With no default case, compilers can warn
  // when a new kind is not handled.
  return "Something went wrong. Please try again.";
}

std::string ApiClientError::to_string() const {
  switch (kind_) {
    case Kind::Api:
      return api_error_user_message(api_);
    case Kind::Transport:
      return "transport error";
    case Kind::InvalidUrl:
      return "Invalid Url " + text_;
  }
  return text_;
}

std::string ApiClientError::debug() const {
  switch (kind_) {
    case Kind::Api:
      return "Api(" + json::to_json(api_) + ")";
    case Kind::Transport:
      // The cause may be null, which prints as "Transport()".
      return "Transport(" + (cause_ ? cause_->debug() : std::string()) + ")";
    case Kind::InvalidUrl:
      return "InvalidUrl(\"" + text_ + "\")";
  }
  return text_;
}

StorageError storage_error_from_api(const ApiClientError& error) {
  using K = api::ApiError::Kind;
  switch (error.kind()) {
    case ApiClientError::Kind::Api: {
      const auto& a = error.api_error();
      std::string msg = api_error_user_message(a);
      switch (a.kind) {
        case K::NotFound:
          return StorageError::not_found(msg);
        case K::Unauthorized:
        case K::Forbidden:
          return StorageError::permission_denied(msg);
        case K::Validation:
          return StorageError::validation(msg);
        case K::Conflict:
        case K::Internal:
          return StorageError::internal(msg);
      }
      return StorageError::internal(msg);
    }
    case ApiClientError::Kind::Transport:
      // Without a cause the text falls back to "transport error" and the source stays null.
      return StorageError::network(error.cause() ? error.cause()->display() : std::string("transport error"),
                                   error.cause());
    case ApiClientError::Kind::InvalidUrl:
      if (error.is_not_authenticated()) return StorageError::permission_denied("Invalid URL: " + error.text());
      return StorageError::internal("Invalid URL: " + error.text());
  }
  return StorageError::internal(error.to_string());
}

}  // namespace vm
