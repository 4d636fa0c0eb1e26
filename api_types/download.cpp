#include "api_types/download.h"

// The reading and writing of the record above, compiled once for every user.
namespace vm::api {

VM_JSON_COMPILE(VM_API_DOWNLOAD_CODECS)

}  // namespace vm::api
