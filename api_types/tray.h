#pragma once
// The tray's records: the configuration entries the window sends with "set_tray_configs",
// and the payload of "navigate-to-config", which asks the window to open one of them.
#include <string>

#include "api_types/json/json.h"
#include "api_types/uuid.h"

namespace vm::api {

// {"id": UUID text, "name": text}, or [id, name]; both required.
struct TrayConfigItem {
  Uuid id;
  std::string name;
  bool operator==(const TrayConfigItem&) const = default;
};
VM_JSON_RECORD(TrayConfigItem, field("id", &Self::id), field("name", &Self::name))

struct NavigateToConfigPayload {
  Uuid config_id;
  bool operator==(const NavigateToConfigPayload&) const = default;
};
VM_JSON_RECORD(NavigateToConfigPayload, field("config_id", &Self::config_id))

// Compiled once, in tray.cpp.
#define VM_API_TRAY_CODECS TrayConfigItem, NavigateToConfigPayload
VM_JSON_COMPILED(VM_API_TRAY_CODECS)

}  // namespace vm::api
