// What the native side says of the session when a page loads (get_session_state), and what
// automatic backup is doing (get_scheduler_status).
import { bool, date_time, opt, record, req, text, u64, uuid, type ValueOf } from "./codec";

export const RunningBackup = record("RunningBackup", {
  config_id: req(uuid),
  total_files: req(u64),
  total_bytes: req(u64),
  files_completed: req(u64),
  files_failed: req(u64),
  entries_skipped: req(u64),
  uploaded_bytes: req(u64),
  deduplicated_bytes: req(u64),
  finished_file_bytes: req(u64),
  current_file: req(text),
  current_file_size: req(u64),
  current_file_bytes: req(u64),
  collection_lock_renewed_at: opt(date_time),
});
export type RunningBackup = ValueOf<typeof RunningBackup>;

export const RunningRestore = record("RunningRestore", {
  config_id: req(uuid),
  verifying: req(bool),
  total_files: req(u64),
  files_completed: req(u64),
  files_skipped: req(u64),
  files_failed: req(u64),
  restored_bytes: req(u64),
  current_file: req(text),
  current_file_size: req(u64),
  current_file_bytes: req(u64),
});
export type RunningRestore = ValueOf<typeof RunningRestore>;

export const SessionState = record("SessionState", {
  signed_in: req(bool),
  user_id: opt(uuid),
  name: opt(text),
  email: opt(text),
  encryption_setup_required: req(bool),
  unlocked: req(bool),
  backup: opt(RunningBackup),
  restore: opt(RunningRestore),
});
export type SessionState = ValueOf<typeof SessionState>;

export const SchedulerStatus = record("SchedulerStatus", {
  enabled: req(bool),
  interval_minutes: req(u64),
  running: req(bool),
  next_backup_at: opt(text),
  reason: opt(text),
});
export type SchedulerStatus = ValueOf<typeof SchedulerStatus>;
