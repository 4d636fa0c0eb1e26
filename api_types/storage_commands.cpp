#include "api_types/storage_commands.h"

// The reading and writing of the records and enums above, compiled once for every user.
namespace vm::api {

VM_JSON_COMPILE(VM_API_STORAGE_COMMANDS_CODECS)

}  // namespace vm::api
