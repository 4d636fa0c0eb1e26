#include "api_types/providers.h"

// The reading and writing of the records and enums above, compiled once for every user.
namespace vm::api {

namespace oauth {
VM_JSON_COMPILE(VM_API_OAUTH_CODECS)
}  // namespace oauth

namespace google_auth {
VM_JSON_COMPILE(VM_API_GOOGLE_AUTH_CODECS)
}  // namespace google_auth

namespace onedrive_auth {
VM_JSON_COMPILE(VM_API_ONEDRIVE_AUTH_CODECS)
}  // namespace onedrive_auth

namespace google_drive_storage_adaptor {
VM_JSON_COMPILE(VM_API_GOOGLE_DRIVE_STORAGE_ADAPTOR_CODECS)
}  // namespace google_drive_storage_adaptor

namespace onedrive_storage_adaptor {
VM_JSON_COMPILE(VM_API_ONEDRIVE_STORAGE_ADAPTOR_CODECS)
}  // namespace onedrive_storage_adaptor

}  // namespace vm::api
