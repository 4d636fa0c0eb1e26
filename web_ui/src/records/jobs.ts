// Records of the backup-job and statistics commands. Replies may leave an optional key out
// (read as absent); a missing required key fails the whole call.
import { bytes, date_time, i32, i64, list, opt, record, req, text, u32, uuid, type ValueOf } from "./codec";

export const StartBackupRequest = record("StartBackupRequest", { config_id: req(uuid) });

// The summary's keys; the detail inserts its own among them.
const backup_job_head = {
  id: req(uuid),
  backup_config_id: req(uuid),
  status: req(text),
  total_files: req(i32),
};
const backup_job_times = { started_at: req(date_time), completed_at: opt(date_time) };

export const BackupJobSummary = record("BackupJobSummary", {
  ...backup_job_head,
  original_bytes: req(i64),
  uploaded_bytes: req(i64),
  deduplicated_bytes: req(i64),
  ...backup_job_times,
});
export type BackupJobSummary = ValueOf<typeof BackupJobSummary>;

export const ListBackupJobsRequest = record("ListBackupJobsRequest", { page: req(i64), page_size: req(i64) });
export const ListBackupJobsResponse = record("ListBackupJobsResponse", {
  jobs: req(list(BackupJobSummary)),
  total_count: req(i64),
});

export const GetBackupJobDetailRequest = record("GetBackupJobDetailRequest", { id: req(uuid) });

export const DecryptedBackupJobFileSummary = record("DecryptedBackupJobFileSummary", {
  id: req(uuid),
  file_path: req(text),
  original_size: req(i64),
  uploaded_size: req(i64),
  deduplicated_size: req(i64),
  total_chunks: req(i32),
  deduplicated_chunks: req(i32),
  status: req(text),
  error_message: opt(text),
  // A name that is not UTF-8, as its bytes (file_path then reads U+FFFD for what they lack).
  file_path_bytes: opt(bytes),
});
export type DecryptedBackupJobFileSummary = ValueOf<typeof DecryptedBackupJobFileSummary>;

export const DecryptedBackupJobDetail = record("DecryptedBackupJobDetail", {
  ...backup_job_head,
  total_files_succeeded: req(i32),
  total_files_failed: req(i32),
  original_bytes: req(i64),
  uploaded_bytes: req(i64),
  deduplicated_bytes: req(i64),
  deduplicated_chunks: req(i32),
  error_message: opt(text),
  ...backup_job_times,
  files: req(list(DecryptedBackupJobFileSummary)),
});
export type DecryptedBackupJobDetail = ValueOf<typeof DecryptedBackupJobDetail>;
export const DecryptedBackupJobDetailResponse = record("DecryptedBackupJobDetailResponse", {
  job: req(DecryptedBackupJobDetail),
});

export const GetLatestBackupJobResponse = record("GetLatestBackupJobResponse", { job: opt(BackupJobSummary) });

export const GetResumableBackupJobRequest = record("GetResumableBackupJobRequest", { backup_config_id: req(uuid) });
// The page reads only the inner job's status; the completed files' indexes stay native.
export const ResumableBackupJob = record("ResumableBackupJob", { job: req(BackupJobSummary) });
export const GetResumableBackupJobResponse = record("GetResumableBackupJobResponse", {
  job: opt(ResumableBackupJob),
});

export const AbandonStaleJobsResponse = record("AbandonStaleJobsResponse", { count: req(u32) });
