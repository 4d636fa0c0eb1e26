// Labels, filters and figures of the backup view: configuration order, report rows, paging
// and the job details. All pure.
import { is_this_computer } from "../../../helpers/devices";
import { format_bytes } from "../../../helpers/format";
import { short_path } from "../../../helpers/paths";
import { scalar_length, scalar_prefix, trim_ws } from "../../../helpers/text";
import type { DecryptedBackupConfigWithRemoteStorage } from "../../../records/backup_config";
import type { DecryptedBackupJobDetail } from "../../../records/jobs";
import type { Instant } from "../../../records/rfc3339";
import { STORAGE_TYPE_NAMES } from "../../../records/storage";
import type { BackupProgress } from "../../../state/app_state";
import { saved_percent } from "../progress";

type Config = DecryptedBackupConfigWithRemoteStorage;

// This computer's configurations first, then the others; active before inactive within each;
// reply order otherwise (Array.prototype.sort is stable).
export function sort_backup_configs(configs: readonly Config[], machine_id: string): Config[] {
  const rank = (c: Config) => (is_this_computer(c, machine_id) ? 0 : 2) + (c.is_active ? 0 : 1);
  return [...configs].sort((a, b) => rank(a) - rank(b));
}

export const device_label = (physical_device_id: string | undefined) =>
  physical_device_id === undefined ? "Unknown device" : scalar_prefix(physical_device_id, 12);

export const short_job_id = (id: string) => id.slice(0, 8);

export function short_device_label(device: string): string {
  return scalar_length(device) <= 12 ? device : scalar_prefix(device, 8);
}

// ---- job statuses ----

export const LIVE_STATUSES = ["running", "in_progress", "queued"];
export const is_live_job = (status: string) => LIVE_STATUSES.includes(status);

export function display_job_status(status: string): string {
  switch (status) {
    case "completed":
      return "Completed";
    case "completed_with_errors":
      return "Completed with errors";
    case "failed":
      return "Failed";
    case "interrupted":
      return "Interrupted";
    case "running":
    case "in_progress":
      return "Running";
    default:
      return "Unknown";
  }
}

export type Tone = "success" | "error" | "warning";

// Lists flag an interrupted job as an error; its detail shows it as a warning, beside the
// button that resumes it.
export function list_pill_tone(status: string): Tone {
  if (status === "completed") return "success";
  return status === "failed" || status === "interrupted" ? "error" : "warning";
}

export function detail_pill_tone(status: string): Tone {
  if (status === "completed") return "success";
  return status === "failed" ? "error" : "warning";
}

export type ReportStatusFilter = "All" | "Completed" | "WithErrors" | "Failed" | "Running";
export const REPORT_FILTERS: readonly { filter: ReportStatusFilter; label: string }[] = [
  { filter: "All", label: "All" },
  { filter: "Completed", label: "Completed" },
  { filter: "WithErrors", label: "With errors" },
  { filter: "Failed", label: "Failed" },
  { filter: "Running", label: "Running" },
];

export function report_status_matches(status: string, filter: ReportStatusFilter): boolean {
  switch (filter) {
    case "All":
      return true;
    case "Completed":
      return status === "completed";
    case "WithErrors":
      return status === "completed_with_errors";
    case "Failed":
      return status === "failed" || status === "interrupted";
    case "Running":
      return LIVE_STATUSES.includes(status);
  }
}

// ---- report rows ----

export interface BackupReportIdentity {
  backup: string;
  source: string;
  storage: string;
  device: string;
}

export function backup_report_identity(configs: readonly Config[], config_id: string): BackupReportIdentity {
  const c = configs.find((x) => x.config_id === config_id);
  if (!c) return { backup: "Unknown backup", source: "Unknown source", storage: "Unknown storage", device: "Unknown device" };
  return {
    backup: c.display_name,
    source: c.source_directory,
    storage: STORAGE_TYPE_NAMES[c.storage_type],
    device: c.physical_device_id ?? "Unknown device",
  };
}

// The raw status is searched ("completed_with_errors"), the device is not.
export function backup_report_matches_query(
  query: string,
  identity: BackupReportIdentity,
  status: string,
  started: string,
  job_id: string,
): boolean {
  const q = trim_ws(query).toLowerCase();
  if (q === "") return true;
  const hay = `${identity.backup} ${identity.source} ${identity.storage} ${status} ${started} ${short_job_id(job_id)}`;
  return hay.toLowerCase().includes(q);
}

export function backup_savings_label(status: string, original: number, stored: number): string {
  if (original <= 0) return "No source data";
  if (stored <= 0 && status !== "completed") return "No data stored";
  return `${saved_percent(original, stored)}% saved`;
}

// Whole seconds, minutes beyond a minute and never hours: 2 h 5 min 3 s read "125m 3s".
export function report_duration_label(start: Instant, end?: Instant): string {
  if (!end) return "In progress";
  const secs = Math.max(Math.trunc((end.epoch_ms - start.epoch_ms) / 1000), 0);
  if (secs < 60) return `${secs}s`;
  return `${Math.trunc(secs / 60)}m ${secs % 60}s`;
}

export const PAGE_SIZE = 10;
export const page_count = (total: number) => Math.ceil(total / PAGE_SIZE);
export function paging_text(page: number, total: number): string {
  return `Showing ${(page - 1) * PAGE_SIZE + 1}\u2013${Math.min(page * PAGE_SIZE, total)} of ${total}`;
}

// A live row shows the running backup's own figures.
export function backup_row_figures(
  job: { status: string; total_files: number; original_bytes: number; uploaded_bytes: number },
  p: BackupProgress,
): { files: number; stored: number; savings: string } {
  if (is_live_job(job.status))
    return {
      files: p.total_files,
      stored: p.uploaded_bytes,
      savings: backup_savings_label(job.status, p.finished_file_bytes, p.uploaded_bytes),
    };
  return {
    files: job.total_files,
    stored: job.uploaded_bytes,
    savings: backup_savings_label(job.status, job.original_bytes, job.uploaded_bytes),
  };
}

export const source_line = (identity: BackupReportIdentity) => `${short_path(identity.source)} -> ${identity.storage}`;

// ---- job details ----

export type FileStatusFilter = "All" | "Completed" | "InProgress" | "Failed" | "Skipped";
export const FILE_FILTERS: readonly { filter: FileStatusFilter; label: string }[] = [
  { filter: "All", label: "All" },
  { filter: "Completed", label: "Completed" },
  { filter: "InProgress", label: "In progress" },
  { filter: "Failed", label: "Failed" },
  { filter: "Skipped", label: "Skipped" },
];

export function file_status_matches(status: string, filter: FileStatusFilter): boolean {
  switch (filter) {
    case "All":
      return true;
    case "Completed":
      return status === "completed";
    case "InProgress":
      return status === "in_progress" || status === "running";
    case "Failed":
      return status === "failed";
    case "Skipped":
      return status === "skipped";
  }
}

export function display_file_status(status: string): string {
  switch (status) {
    case "completed":
      return "Completed";
    case "failed":
      return "Failed";
    case "uploading":
      return "Uploading";
    case "pending":
      return "Pending";
    case "restoring":
      return "Restoring";
    case "skipped":
      return "Skipped";
    default:
      return "Unknown";
  }
}

// A restore report's files counted by how they ended: a skipped file is neither restored
// nor failed.
export function restore_file_counts(files: readonly { status: string }[]): { restored: number; skipped: number; failed: number } {
  const count = (status: string) => files.filter((f) => f.status === status).length;
  return { restored: count("completed"), skipped: count("skipped"), failed: count("failed") };
}

export const file_status_tone = (status: string): Tone => (status === "completed" ? "success" : status === "failed" ? "error" : "warning");

// "~/…/work" for a file below a home folder (with U+2026, unlike short_path's "...").
export function file_parent_dir(path: string): string {
  const p = path.replace(/\\/g, "/");
  const cut = p.lastIndexOf("/");
  if (cut < 0) return "";
  const parent = p.slice(0, cut);
  const last = (s: string) => s.slice(s.lastIndexOf("/") + 1);
  for (const prefix of ["/Users/", "/home/"]) {
    if (!parent.startsWith(prefix)) continue;
    const rest = parent.slice(prefix.length);
    const slash = rest.indexOf("/");
    if (slash >= 0) return `~/\u2026/${last(rest.slice(slash + 1))}`;
    break;
  }
  return last(parent);
}

// Where a restored file went when the job did not record it: below the storage's prefix or
// the chosen folder, by its path relative to the source folder; a download-folder restore by
// that relative path alone (the program knows the folder); an original-place restore at the
// file's own path.
export function fallback_restore_destination_path(
  destination_type: string,
  prefix: string | undefined,
  source: string,
  file_path: string,
): string {
  const rel = (file_path.startsWith(source) ? file_path.slice(source.length) : file_path).replace(/^[/\\]+/, "").replace(/\\/g, "/");
  if (destination_type === "download_folder") return rel;
  const below = destination_type === "configured_storage" || destination_type === "custom_path";
  if (!below || prefix === undefined) return file_path;
  if (rel === "") return prefix;
  return `${prefix.replace(/\/+$/, "")}/${rel}`;
}

export interface DetailFigures {
  total_files: number;
  files_completed: number;
  files_failed: number;
  stored: string;
  original: string;
  skipped: string;
  saved: string;
}

const saved_text = (base: number, stored: number) => {
  const saved = Math.max(base - stored, 0);
  const pct = base === 0 ? "0.0" : saved_percent(base, stored);
  return `${format_bytes(saved)} (${pct}%)`;
};

// While the detail is live now the cells follow the running backup; otherwise the job's own.
export function detail_figures(job: DecryptedBackupJobDetail, live_now: boolean, p: BackupProgress): DetailFigures {
  if (live_now)
    return {
      total_files: p.total_files,
      files_completed: p.files_completed,
      // The entries the scan skipped are recorded with the job's failed files.
      files_failed: p.files_failed + p.entries_skipped,
      stored: format_bytes(p.uploaded_bytes),
      original: format_bytes(p.total_bytes),
      skipped: format_bytes(p.deduplicated_bytes),
      saved: p.finished_file_bytes === 0 ? "Calculating..." : saved_text(p.finished_file_bytes, p.uploaded_bytes),
    };
  const live = is_live_job(job.status);
  return {
    total_files: job.total_files,
    files_completed: job.total_files_succeeded,
    files_failed: job.total_files_failed,
    stored: live && job.uploaded_bytes === 0 ? "Calculating..." : format_bytes(job.uploaded_bytes),
    original: format_bytes(job.original_bytes),
    skipped: format_bytes(job.deduplicated_bytes),
    saved: live && job.original_bytes === 0 ? "Calculating..." : saved_text(job.original_bytes, job.uploaded_bytes),
  };
}

export const capitalise = (s: string) => (s === "" ? s : s[0].toUpperCase() + s.slice(1));
