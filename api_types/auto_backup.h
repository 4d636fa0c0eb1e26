#pragma once
// The saved choice of automatic backup: kept under "settings" in the store "auto-backup.json"
// and sent to the window by "get_auto_backup_settings". Every interval, 0 included, is kept
// as given; the scheduler applies its own minimum.
#include <cstdint>

#include "api_types/json/json.h"

namespace vm::api {

struct AutoBackupSettings {
  bool enabled = false;
  std::uint64_t interval_minutes = 60;
  bool operator==(const AutoBackupSettings&) const = default;
};
VM_JSON_RECORD(AutoBackupSettings, field("enabled", &Self::enabled), field("interval_minutes", &Self::interval_minutes))

// Compiled once, in auto_backup.cpp.
#define VM_API_AUTO_BACKUP_CODECS AutoBackupSettings
VM_JSON_COMPILED(VM_API_AUTO_BACKUP_CODECS)

}  // namespace vm::api
