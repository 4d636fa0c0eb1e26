#pragma once
// What automatic backup tells the window, as the event "scheduler-event": one object whose
// first key "type" names the variant, followed by the variant's fields,
// {"type":"BackupSkipped","config_id":"...","reason":"Backup already in progress"}.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "api_types/json/json.h"
#include "api_types/uuid.h"

namespace vm::api {

namespace scheduler_reason {
inline constexpr std::string_view kBackupInProgress = "Backup already in progress";
inline constexpr std::string_view kBackupFailed = "Backup failed";
}  // namespace scheduler_reason

struct SchedulerEvent {
  struct BackupStarting {
    Uuid config_id;
    std::string config_name;
    bool operator==(const BackupStarting&) const = default;
  };
  struct BackupCompleted {
    Uuid config_id;
    bool operator==(const BackupCompleted&) const = default;
  };
  struct BackupSkipped {
    Uuid config_id;
    std::string reason;
    bool operator==(const BackupSkipped&) const = default;
  };
  // The reason is always "Backup failed"; the job's own text goes only to the log.
  struct BackupFailed {
    Uuid config_id;
    std::string reason;
    bool operator==(const BackupFailed&) const = default;
  };
  // RFC 3339 in UTC with the offset "+00:00" and a fraction only when there is one.
  struct NextBackupAt {
    std::string timestamp;
    bool operator==(const NextBackupAt&) const = default;
  };
  // Read like the others; nothing on this side sends it.
  struct StateChanged {
    bool enabled = false;
    std::uint64_t interval_secs = 0;
    bool operator==(const StateChanged&) const = default;
  };

  std::variant<BackupStarting, BackupCompleted, BackupSkipped, BackupFailed, NextBackupAt, StateChanged> value;

  bool operator==(const SchedulerEvent&) const = default;
};

VM_JSON_RECORD(SchedulerEvent::BackupStarting, field("config_id", &Self::config_id),
               field("config_name", &Self::config_name))
VM_JSON_RECORD(SchedulerEvent::BackupCompleted, field("config_id", &Self::config_id))
VM_JSON_RECORD(SchedulerEvent::BackupSkipped, field("config_id", &Self::config_id), field("reason", &Self::reason))
VM_JSON_RECORD(SchedulerEvent::BackupFailed, field("config_id", &Self::config_id), field("reason", &Self::reason))
VM_JSON_RECORD(SchedulerEvent::NextBackupAt, field("timestamp", &Self::timestamp))
VM_JSON_RECORD(SchedulerEvent::StateChanged, field("enabled", &Self::enabled),
               field("interval_secs", &Self::interval_secs))
VM_JSON_INTERNALLY_TAGGED(SchedulerEvent, "type", newtype("BackupStarting"), newtype("BackupCompleted"),
                          newtype("BackupSkipped"), newtype("BackupFailed"), newtype("NextBackupAt"),
                          newtype("StateChanged"))

// Compiled once, in scheduler.cpp.
#define VM_API_SCHEDULER_CODECS                                                                   \
  SchedulerEvent::BackupStarting, SchedulerEvent::BackupCompleted, SchedulerEvent::BackupSkipped, \
      SchedulerEvent::BackupFailed, SchedulerEvent::NextBackupAt, SchedulerEvent::StateChanged, SchedulerEvent
VM_JSON_COMPILED(VM_API_SCHEDULER_CODECS)

}  // namespace vm::api
