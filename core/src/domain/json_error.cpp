/*
 * Wraps a codec error as a cause, then as an internal storage error whose message repeats the
 * cause's text.
 */
#include "domain/json_error.h"

#include "api_types/json/error.h"

namespace vm {

ErrorSource json_error_cause(const json::Error& error) { return make_cause("Json", error.to_string()); }

StorageError storage_error_from_json(ErrorSource json_error) {
  // Read before the pointer is moved away below; a null source gives an empty text.
  std::string text = json_error ? json_error->display() : std::string();
  return StorageError::internal("JSON serialization error: " + text, std::move(json_error));
}

StorageError storage_error_from_json(const json::Error& error) {
  return storage_error_from_json(json_error_cause(error));
}

}  // namespace vm
