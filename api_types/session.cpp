#include "api_types/session.h"

// The reading and writing of the records above, compiled once for every user.
namespace vm::api {

VM_JSON_COMPILE(VM_API_SESSION_CODECS)

}  // namespace vm::api
