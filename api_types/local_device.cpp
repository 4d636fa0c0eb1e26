#include "api_types/local_device.h"

// The reading and writing of the records and enums above, compiled once for every user.
namespace vm::api {

VM_JSON_COMPILE(VM_API_LOCAL_DEVICE_CODECS)

}  // namespace vm::api
