// What the sidebar, the dashboard, the backups tab and the file browser derive from the
// shared progress cells.
import { format_fixed } from "../../helpers/numbers";
import { default_backup_progress, type BackupProgress, type RestoreProgress, type SessionInfo } from "../../state/app_state";

export type StatusTone = "running" | "warning" | "idle";

// The sidebar's one-line status; the first rule that holds decides.
export function status_line(b: BackupProgress, r: RestoreProgress, s: SessionInfo): { text: string; tone: StatusTone } {
  if (b.is_running) return { text: "Backup running", tone: "running" };
  if (r.is_running) return { text: "Restore running", tone: "running" };
  if (!s.user_id) return { text: "Waiting for sign-in", tone: "warning" };
  if (b.phase.startsWith("Failed") || r.phase.startsWith("Failed")) return { text: "Action needed", tone: "warning" };
  return { text: "Ready", tone: "idle" };
}

export const is_failed_phase = (phase: string) => phase.startsWith("Failed");
export const auth_expired = (phase: string) => phase.includes("Auth token expired");

// A progress card shows while a job runs and after it ended, until the next one starts.
export function progress_visible(p: { is_running: boolean; phase: string }): boolean {
  return p.is_running || p.phase === "Completed" || is_failed_phase(p.phase);
}

// Percentages for bar widths, unrounded and capped at 100.
export function percent_of(done: number, total: number): number {
  if (total === 0) return 0;
  return Math.min((done / total) * 100, 100);
}

export const bar_width = (percent: number) => `${percent}%`;
export const percent_label = (percent: number) => `${Math.trunc(percent)}% complete`;

// After a successful start, whichever button started it: the events of the new job fill the
// cell from zero. A counter left over from the last job would otherwise be counted again
// (files_failed feeds the completed count).
export function backup_started(p: BackupProgress, config_id: string): BackupProgress {
  return { ...p, ...default_backup_progress(), is_running: true, job_config_id: config_id, phase: "Starting..." };
}

// What a finished backup left out: its failed files and the entries its scan skipped.
export const not_backed_up = (p: BackupProgress) => p.files_failed + p.entries_skipped;

// A finished backup that left something out is never shown as a plain success.
export function backup_ended_with_errors(p: BackupProgress): boolean {
  return !p.is_running && p.phase === "Completed" && not_backed_up(p) > 0;
}

export function restore_started(p: RestoreProgress): RestoreProgress {
  return { ...p, is_running: true, phase: "Starting...", files_completed: 0, files_skipped: 0, files_failed: 0, restored_bytes: 0 };
}

export type RestoreTone = "running" | "completed" | "warning" | "failed";

// How a restore ended, or that it runs: a run with failed files is never shown as a plain
// success, and skipped files are never counted as restored.
export function restore_outcome(p: RestoreProgress): { tone: RestoreTone; text: string } {
  if (is_failed_phase(p.phase)) return { tone: "failed", text: p.phase };
  if (p.phase !== "Completed")
    return { tone: "running", text: `Restore: ${p.phase} — ${p.files_completed + p.files_failed} / ${p.total_files} files` };
  // At Completed the total is what the native side counted: restored and skipped files.
  const restored = Math.max(p.total_files - p.files_skipped, 0);
  const skipped = p.files_skipped > 0 ? `, ${p.files_skipped} skipped` : "";
  if (p.files_failed > 0)
    return { tone: "warning", text: `Restore completed with errors — ${restored} restored${skipped}, ${p.files_failed} failed` };
  if (p.files_skipped > 0) return { tone: "completed", text: `Restore completed — ${restored} restored${skipped}` };
  return { tone: "completed", text: `Restore completed — ${restored} files` };
}

// Files ended (restored, skipped or failed) out of the run's files: the native total at
// Completed leaves the failed ones out, so they are added back.
export function restore_file_counts(p: RestoreProgress): { done: number; total: number } {
  const done = p.files_completed + p.files_failed;
  return { done, total: p.phase === "Completed" ? p.total_files + p.files_failed : p.total_files };
}

// "{:.1}%" of what the stored bytes saved against the original, never below 0.
export function saved_percent(original: number, stored: number): string {
  return format_fixed(Math.max(((original - stored) / original) * 100, 0), 1);
}
