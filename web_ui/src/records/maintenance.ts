// Records of the scheduler, retention and clean-up commands, and the statistics the settings'
// security card reads.
import { bytes, date_time, i32, i64, list, opt, record, req, text, text_enum, u32, u64, uuid, bool, type ValueOf } from "./codec";

export const AutoBackupSettings = record("AutoBackupSettings", {
  enabled: req(bool),
  interval_minutes: req(u64),
});
export type AutoBackupSettings = ValueOf<typeof AutoBackupSettings>;

export const GetRetentionSettingsResponse = record("GetRetentionSettingsResponse", { bin_retention_days: req(i32) });

// Built by the command from the run: counts of 64 bits.
export const GcSummary = record("GcSummary", {
  gc_run_id: req(uuid),
  versions_deleted: req(u64),
  chunks_deleted: req(u64),
  storage_freed_bytes: req(i64),
});
export type GcSummary = ValueOf<typeof GcSummary>;

export const GcRunStatus = text_enum("GcRunStatus", ["Running", "Completed", "Failed"] as const);

// The service's record, passed on: counts of 32 bits.
export const GcRunSummary = record("GcRunSummary", {
  id: req(uuid),
  status: req(GcRunStatus),
  versions_deleted: req(i32),
  chunks_deleted: req(i32),
  storage_freed_bytes: req(i64),
  error_message: opt(text),
  started_at: req(date_time),
  completed_at: opt(date_time),
});
export type GcRunSummary = ValueOf<typeof GcRunSummary>;
export const ListGcRunsResponse = record("ListGcRunsResponse", { runs: req(list(GcRunSummary)) });

// No screen asks for a run's detail; declared for the fixtures the native writers share.
export const GcRunVersionInfo = record("GcRunVersionInfo", {
  file_version_id: req(uuid),
  encrypted_name: req(bytes),
  name_nonce: req(bytes),
  version: req(u32),
  size: req(i64),
});
export const GcRunChunkInfo = record("GcRunChunkInfo", {
  chunk_id: req(uuid),
  storage_id: req(uuid),
  size: req(i32),
  deleted_from_storage: req(bool),
});
export const GcRunDetailResponse = record("GcRunDetailResponse", {
  run: req(GcRunSummary),
  versions: req(list(GcRunVersionInfo)),
  chunks: req(list(GcRunChunkInfo)),
});

// The dashboard's statistics; the settings' security card reads three of them.
export const GetDashboardStatsResponse = record("GetDashboardStatsResponse", {
  total_files_protected: req(i64),
  total_original_bytes: req(i64),
  total_uploaded_bytes: req(i64),
  total_deduplicated_bytes: req(i64),
  active_backup_configs: req(i64),
  total_backup_jobs: req(i64),
  total_restore_jobs: req(i64),
});
export type GetDashboardStatsResponse = ValueOf<typeof GetDashboardStatsResponse>;
