#include "api_types/policy.h"

// The reading and writing of the records and enums above, compiled once for every user.
namespace vm::api {

VM_JSON_COMPILE(VM_API_POLICY_CODECS)

}  // namespace vm::api
