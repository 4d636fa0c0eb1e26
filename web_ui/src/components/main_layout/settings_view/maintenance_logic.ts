// Texts of the retention and clean-up cards.
import { format_bytes } from "../../../helpers/format";
import type { GcSummary } from "../../../records/maintenance";
import type { Instant } from "../../../records/rfc3339";
import { plural } from "./settings_helpers";

export const RETENTION_CHOICES: readonly number[] = [7, 14, 30, 60, 90, 180, 365];

// An option's value back to days: a whole decimal number within 32 bits, 30 otherwise.
export function parse_retention(value: string): number {
  if (!/^-?[0-9]+$/.test(value)) return 30;
  const n = Number(value);
  return n >= -2147483648 && n <= 2147483647 ? n : 30;
}

export function gc_summary_line(s: GcSummary): string {
  return `${plural(s.versions_deleted, "version")} deleted, ${plural(s.chunks_deleted, "chunk")} removed, ${format_bytes(
    s.storage_freed_bytes,
  )} freed`;
}

export function gc_run_counts(versions: number, chunks: number): string {
  return `${plural(versions, "version")}, ${plural(chunks, "chunk")}`;
}

// Whole seconds between the two, truncated toward zero; minutes from 60 on.
export function gc_duration(started: Instant, completed: Instant): string {
  const secs = Math.trunc((completed.epoch_ms - started.epoch_ms) / 1000);
  if (secs < 60) return `${secs}s`;
  return `${Math.trunc(secs / 60)}m ${secs % 60}s`;
}
