// Payloads of the native events. Counts are written from 64 bits natively and read into 32
// bits here: a count above 4,294,967,295 makes the whole payload undecodable.
import { bool, date_time, externally_tagged, internally_tagged, opt, record, req, text, u32, u64, uuid, type ValueOf } from "./codec";

const count = u32;

export const BackupResult = externally_tagged("BackupResult", {
  ConfigLoaded: record("ConfigLoaded", { config_id: req(uuid), storage_id: req(uuid) }),
  IndexUpdated: record("IndexUpdated", { files_updated: req(count), files_failed: req(count) }),
  CandidatesFound: record("CandidatesFound", { total_files: req(count), total_bytes: req(u64) }),
  FileStarted: record("FileStarted", { file_path: req(text), file_size: req(u64), version: req(u32) }),
  ChunkUploaded: record("ChunkUploaded", {
    file_path: req(text),
    chunk_index: req(u32),
    chunk_size: req(u32),
    uploaded_size: req(u32),
    deduplicated: req(bool),
    bytes_uploaded: req(u64),
    file_size: req(u64),
  }),
  FileCompleted: record("FileCompleted", {
    file_path: req(text),
    total_chunks: req(u32),
    uploaded_bytes: req(u64),
    deduplicated_bytes: req(u64),
  }),
  FileFailed: record("FileFailed", { file_path: req(text), reason: req(text) }),
  Completed: record("Completed", {
    total_files: req(count),
    total_bytes: req(u64),
    uploaded_bytes: req(u64),
    deduplicated_bytes: req(u64),
  }),
  CleanupCompleted: record("CleanupCompleted", { files_deleted: req(count), bytes_freed: req(u64) }),
  Failed: record("Failed", { reason: req(text), file_path: opt(text) }),
  // The job waits for another holder's lock on its storage, renewed last at that instant.
  WaitingForCollection: record("WaitingForCollection", { lock_renewed_at: req(date_time) }),
});
export type BackupResult = ValueOf<typeof BackupResult>;

export const RestoreResult = externally_tagged("RestoreResult", {
  ConfigLoaded: record("ConfigLoaded", { storage_id: req(uuid) }),
  VerifyingChunks: record("VerifyingChunks", { total_files: req(count), total_chunks: req(count) }),
  ChunkVerified: record("ChunkVerified", { file_path: req(text), chunk_index: req(u32), available: req(bool) }),
  IntegrityCheckComplete: record("IntegrityCheckComplete", {
    total_chunks: req(count),
    available: req(count),
    missing: req(count),
  }),
  FileStarted: record("FileStarted", { file_path: req(text), file_size: req(u64), version: req(u32) }),
  ChunkDownloaded: record("ChunkDownloaded", {
    file_path: req(text),
    chunk_index: req(u32),
    chunk_size: req(u32),
    bytes_restored: req(u64),
    file_size: req(u64),
  }),
  FileCompleted: record("FileCompleted", { file_path: req(text), total_chunks: req(u32), restored_bytes: req(u64) }),
  FileSkipped: record("FileSkipped", { file_path: req(text) }),
  Completed: record("Completed", { total_files: req(count), total_bytes: req(u64) }),
  Failed: record("Failed", { reason: req(text), file_path: opt(text) }),
});
export type RestoreResult = ValueOf<typeof RestoreResult>;

export const SchedulerEvent = internally_tagged("SchedulerEvent", "type", {
  BackupStarting: record("BackupStarting", { config_id: req(uuid), config_name: req(text) }),
  BackupCompleted: record("BackupCompleted", { config_id: req(uuid) }),
  BackupSkipped: record("BackupSkipped", { config_id: req(uuid), reason: req(text) }),
  BackupFailed: record("BackupFailed", { config_id: req(uuid), reason: req(text) }),
  NextBackupAt: record("NextBackupAt", { timestamp: req(text) }),
  StateChanged: record("StateChanged", { enabled: req(bool), interval_secs: req(u64) }),
});
export type SchedulerEvent = ValueOf<typeof SchedulerEvent>;

// What became of a file the page saved through the window's Save dialog ("download-finished").
export const DownloadOutcome = record("DownloadOutcome", { file_name: req(text), saved: req(bool), error: opt(text) });
export type DownloadOutcome = ValueOf<typeof DownloadOutcome>;
