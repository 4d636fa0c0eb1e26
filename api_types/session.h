#pragma once
// What the window asks of the native side when its page is loaded ("get_session_state"), so
// that a reload, or the load after the page's process ended, shows the session as it is:
// signed in or not, the key unlocked for the window or not, and the jobs it started that
// still run. And what automatic backup is doing ("get_scheduler_status").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api_types/date_time.h"
#include "api_types/json/json.h"
#include "api_types/uuid.h"

namespace vm::api {

// A backup the window started, as far as it has come: the figures of its progress records.
struct RunningBackup {
  Uuid config_id;
  std::uint64_t total_files = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t files_completed = 0;
  std::uint64_t files_failed = 0;
  // Entries the scan skipped with an error; they are not backed up.
  std::uint64_t entries_skipped = 0;
  // Of the files that completed, and of the file under way so far.
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t deduplicated_bytes = 0;
  std::uint64_t finished_file_bytes = 0;
  std::string current_file;
  std::uint64_t current_file_size = 0;
  std::uint64_t current_file_bytes = 0;
  // While the job waits for a garbage collection's lock on its storage: that lock's last
  // renewal, on this computer's clock (WaitingForCollection).
  std::optional<DateTime> collection_lock_renewed_at;
  bool operator==(const RunningBackup&) const = default;
};
VM_JSON_RECORD(RunningBackup, field("config_id", &Self::config_id), field("total_files", &Self::total_files),
               field("total_bytes", &Self::total_bytes), field("files_completed", &Self::files_completed),
               field("files_failed", &Self::files_failed), field("entries_skipped", &Self::entries_skipped),
               field("uploaded_bytes", &Self::uploaded_bytes), field("deduplicated_bytes", &Self::deduplicated_bytes),
               field("finished_file_bytes", &Self::finished_file_bytes), field("current_file", &Self::current_file),
               field("current_file_size", &Self::current_file_size),
               field("current_file_bytes", &Self::current_file_bytes),
               field("collection_lock_renewed_at", &Self::collection_lock_renewed_at))

// A restore the window started. `verifying` until its chunks have all been checked.
struct RunningRestore {
  Uuid config_id;
  bool verifying = true;
  std::uint64_t total_files = 0;
  std::uint64_t files_completed = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t files_failed = 0;
  std::uint64_t restored_bytes = 0;
  std::string current_file;
  std::uint64_t current_file_size = 0;
  std::uint64_t current_file_bytes = 0;
  bool operator==(const RunningRestore&) const = default;
};
VM_JSON_RECORD(RunningRestore, field("config_id", &Self::config_id), field("verifying", &Self::verifying),
               field("total_files", &Self::total_files), field("files_completed", &Self::files_completed),
               field("files_skipped", &Self::files_skipped), field("files_failed", &Self::files_failed),
               field("restored_bytes", &Self::restored_bytes), field("current_file", &Self::current_file),
               field("current_file_size", &Self::current_file_size),
               field("current_file_bytes", &Self::current_file_bytes))

struct SessionState {
  bool signed_in = false;
  std::optional<Uuid> user_id;
  std::optional<std::string> name;
  std::optional<std::string> email;
  bool encryption_setup_required = false;
  // The window may use the key: unlocked, and not locked by the window's own Lock since.
  bool unlocked = false;
  std::optional<RunningBackup> backup;
  std::optional<RunningRestore> restore;
  bool operator==(const SessionState&) const = default;
};
VM_JSON_RECORD(SessionState, field("signed_in", &Self::signed_in), field("user_id", &Self::user_id),
               field("name", &Self::name), field("email", &Self::email),
               field("encryption_setup_required", &Self::encryption_setup_required), field("unlocked", &Self::unlocked),
               field("backup", &Self::backup), field("restore", &Self::restore))

namespace scheduler_status {
inline constexpr std::string_view kSwitchedOff = "Automatic backup is switched off.";
inline constexpr std::string_view kLocked = "Waiting for the encryption key to be unlocked.";
inline constexpr std::string_view kNoDevice = "Waiting for this computer to be registered.";
inline constexpr std::string_view kSignedOut = "Waiting for sign-in.";
}  // namespace scheduler_status

// The scheduler as it is, not as its setting says: running with its next run (none until it
// has announced one), or not running and why.
struct SchedulerStatus {
  bool enabled = false;
  std::uint64_t interval_minutes = 60;
  bool running = false;
  std::optional<std::string> next_backup_at;
  std::optional<std::string> reason;
  bool operator==(const SchedulerStatus&) const = default;
};
VM_JSON_RECORD(SchedulerStatus, field("enabled", &Self::enabled), field("interval_minutes", &Self::interval_minutes),
               field("running", &Self::running), field("next_backup_at", &Self::next_backup_at),
               field("reason", &Self::reason))

// Compiled once, in session.cpp.
#define VM_API_SESSION_CODECS RunningBackup, RunningRestore, SessionState, SchedulerStatus
VM_JSON_COMPILED(VM_API_SESSION_CODECS)

}  // namespace vm::api
