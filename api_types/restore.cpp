#include "api_types/restore.h"

#include "api_types/debug_quoted.h"

namespace vm::api {

std::string debug_text(const RestoreDestination& destination) {
  switch (destination.kind) {
    case RestoreDestination::Kind::OriginalPath:
      return "OriginalPath";
    case RestoreDestination::Kind::DownloadFolder:
      return "DownloadFolder";
    case RestoreDestination::Kind::CustomPath:
      return "CustomPath(" + debug_quoted(destination.custom_path) + ")";
    case RestoreDestination::Kind::RemoteStorage:
      return "RemoteStorage { storage_id: " + destination.storage_id.to_string() + " }";
  }
  return {};
}

// The reading and writing of the records and enums above, compiled once for every user.
VM_JSON_COMPILE(VM_API_RESTORE_CODECS)

}  // namespace vm::api
