#include "api_types/encrypted_data.h"

// The reading and writing of the records and enums above, compiled once for every user.
namespace vm {

VM_JSON_COMPILE(VM_API_ENCRYPTED_DATA_CODECS)

}  // namespace vm
