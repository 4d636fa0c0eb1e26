#include "api_types/remote_storage.h"

// The reading and writing of the records and enums above, compiled once for every user.
namespace vm::api {

VM_JSON_COMPILE(VM_API_REMOTE_STORAGE_CODECS)

}  // namespace vm::api
