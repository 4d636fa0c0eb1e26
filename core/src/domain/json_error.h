#pragma once
// The core's view of a failure of the record library's JSON codec: records read back after
// decryption (configurations, storage credentials) and replies decoded by the clients.
#include "base/storage_error.h"

namespace vm {

namespace json {
class Error;
}

// The codec's error as a cause ("Json", its text with the position).
ErrorSource json_error_cause(const json::Error& error);
// Internal "JSON serialization error: {}", the error as source.
StorageError storage_error_from_json(ErrorSource json_error);
StorageError storage_error_from_json(const json::Error& error);

}  // namespace vm
