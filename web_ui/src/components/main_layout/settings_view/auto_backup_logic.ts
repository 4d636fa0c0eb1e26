// The automatic-backup card's choices and its next-run line.
import { parse_rfc3339 } from "../../../records/rfc3339";

export const INTERVALS: readonly { minutes: number; text: string }[] = [
  { minutes: 15, text: "Every 15 minutes" },
  { minutes: 30, text: "Every 30 minutes" },
  { minutes: 60, text: "Every hour" },
  { minutes: 240, text: "Every 4 hours" },
  { minutes: 720, text: "Every 12 hours" },
  { minutes: 1440, text: "Every 24 hours" },
];

// An option's value back to minutes: a whole decimal number, 60 otherwise.
export function parse_interval(value: string): number {
  return /^[0-9]+$/.test(value) && Number.isSafeInteger(Number(value)) ? Number(value) : 60;
}

export function format_next_backup(text: string, now_ms: number): string {
  const at = parse_rfc3339(text);
  if (!at) return `Next backup at ${text}`;
  const secs = Math.trunc((at.epoch_ms - now_ms) / 1000);
  if (secs <= 0) return "Backup starting soon...";
  const mins = Math.trunc(secs / 60);
  if (mins < 1) return `Next backup in ${secs} seconds`;
  if (mins < 60) return `Next backup in ${mins} minute${mins === 1 ? "" : "s"}`;
  const h = Math.trunc(mins / 60);
  const r = mins % 60;
  if (r === 0) return `Next backup in ${h} hour${h === 1 ? "" : "s"}`;
  return `Next backup in ${h}h ${r}m`;
}

export function next_run_text(next_backup_at: string | undefined, now_ms: number): string {
  return next_backup_at === undefined ? "Waiting for first scheduled run..." : format_next_backup(next_backup_at, now_ms);
}
