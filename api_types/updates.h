#pragma once
// The reply of "check_for_updates" when a newer release is offered (null otherwise): the
// offered version, the running one and the release notes (null when there are none).
#include <optional>
#include <string>

#include "api_types/json/json.h"

namespace vm::api {

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> body;
  bool operator==(const UpdateInfo&) const = default;
};
VM_JSON_RECORD(UpdateInfo, field("version", &Self::version), field("current_version", &Self::current_version),
               field("body", &Self::body))

// Compiled once, in updates.cpp.
#define VM_API_UPDATES_CODECS UpdateInfo
VM_JSON_COMPILED(VM_API_UPDATES_CODECS)

}  // namespace vm::api
