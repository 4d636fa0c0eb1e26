// Folding the native progress and scheduler events into the application state. Counters
// never wrap: additions stop at the field's maximum (2^53-1 for 64-bit fields, which a page
// holds as doubles) and the Completed subtraction stops at 0.
import { format_local_datetime } from "../helpers/dates";
import type { BackupResult, RestoreResult, SchedulerEvent } from "../records/events";
import type { Instant } from "../records/rfc3339";
import type { BackupProgress, RestoreProgress, SchedulerState } from "./app_state";

export const U32_MAX = 4294967295;
export const U64_MAX_EXACT = Number.MAX_SAFE_INTEGER;

export function sat_add(a: number, b: number, max: number): number {
  const s = a + b;
  return s > max ? max : s;
}
const add32 = (a: number, b: number) => sat_add(a, b, U32_MAX);
const add64 = (a: number, b: number) => sat_add(a, b, U64_MAX_EXACT);

// A backup that waits for another holder's lock on its storage, renewed last at `renewed`.
export function waiting_phase(renewed: Instant): string {
  return `Waiting for a garbage collection on this storage to finish (its lock was last renewed at ${format_local_datetime(renewed)})`;
}

export function fold_backup(p: BackupProgress, e: BackupResult): BackupProgress {
  switch (e.kind) {
    case "ConfigLoaded":
      return { ...p, phase: "Config loaded" };
    case "IndexUpdated":
      return { ...p, phase: `Synced ${e.files_updated} files`, entries_skipped: e.files_failed };
    case "CandidatesFound":
      return { ...p, phase: "Uploading", total_files: e.total_files, total_bytes: e.total_bytes };
    case "FileStarted":
      return { ...p, phase: "Uploading", current_file: e.file_path, current_file_size: e.file_size, current_file_bytes: 0 };
    case "ChunkUploaded":
      return {
        ...p,
        current_file: e.file_path,
        current_file_bytes: e.bytes_uploaded,
        uploaded_bytes: add64(p.finished_uploaded_bytes, e.bytes_uploaded),
      };
    case "FileCompleted": {
      const finished = add64(p.finished_uploaded_bytes, e.uploaded_bytes);
      return {
        ...p,
        files_completed: add32(p.files_completed, 1),
        finished_uploaded_bytes: finished,
        uploaded_bytes: finished,
        deduplicated_bytes: add64(p.deduplicated_bytes, e.deduplicated_bytes),
        finished_file_bytes: add64(p.finished_file_bytes, p.current_file_size),
        current_file_bytes: p.current_file_size,
      };
    }
    case "FileFailed":
      return { ...p, phase: "Uploading", files_failed: add32(p.files_failed, 1) };
    case "Completed":
      return {
        ...p,
        phase: "Completed",
        files_completed: Math.max(0, p.total_files - p.files_failed),
        is_running: false,
        job_config_id: undefined,
      };
    case "CleanupCompleted":
      return e.files_deleted > 0 ? { ...p, phase: `Cleaned up ${e.files_deleted} local files` } : p;
    case "Failed":
      return { ...p, phase: `Failed: ${e.reason}`, is_running: false, job_config_id: undefined };
    case "WaitingForCollection":
      return { ...p, phase: waiting_phase(e.lock_renewed_at) };
  }
}

export function fold_restore(p: RestoreProgress, e: RestoreResult): RestoreProgress {
  switch (e.kind) {
    case "ConfigLoaded":
      return { ...p, phase: "Config loaded" };
    case "VerifyingChunks":
      return { ...p, phase: `Verifying ${e.total_chunks} chunks`, total_files: e.total_files };
    case "ChunkVerified":
      return p;
    case "IntegrityCheckComplete":
      return { ...p, phase: "Downloading" };
    case "FileStarted":
      return { ...p, current_file: e.file_path, current_file_size: e.file_size, current_file_bytes: 0 };
    case "ChunkDownloaded":
      return { ...p, current_file: e.file_path, current_file_bytes: e.bytes_restored };
    case "FileCompleted":
      return {
        ...p,
        files_completed: add32(p.files_completed, 1),
        restored_bytes: add64(p.restored_bytes, e.restored_bytes),
        current_file_bytes: p.current_file_size,
      };
    case "FileSkipped":
      return { ...p, files_completed: add32(p.files_completed, 1), files_skipped: add32(p.files_skipped, 1) };
    case "Completed":
      return {
        ...p,
        phase: "Completed",
        total_files: e.total_files,
        total_bytes: e.total_bytes,
        files_completed: e.total_files,
        is_running: false,
      };
    case "Failed":
      // A failed file: the run goes on with the next one. Only the job's own Failed, which
      // names no file, ends it.
      if (e.file_path !== undefined && e.file_path !== null) return { ...p, files_failed: add32(p.files_failed, 1) };
      return { ...p, phase: `Failed: ${e.reason}`, is_running: false };
  }
}

export function fold_scheduler(s: SchedulerState, e: SchedulerEvent): SchedulerState {
  switch (e.kind) {
    case "NextBackupAt":
      return { ...s, next_backup_at: e.timestamp };
    case "StateChanged":
      return { ...s, enabled: e.enabled, interval_minutes: Math.floor(e.interval_secs / 60) };
    default:
      return s;
  }
}
