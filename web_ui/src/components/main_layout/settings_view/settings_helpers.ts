// Small helpers the settings sections share.
import { getOwner, onCleanup } from "solid-js";
import { read_local_storage, write_local_storage } from "../../../helpers/local_storage";
import { format_fixed } from "../../../helpers/numbers";
import { scalar_prefix } from "../../../helpers/text";

// First eight characters, "-…-", then what follows the last hyphen (the whole text when there
// is none): enough to tell ids apart without filling the row.
export function masked_uuid(id: string): string {
  const cut = id.lastIndexOf("-");
  const tail = cut < 0 ? id : id.slice(cut + 1);
  return `${scalar_prefix(id, 8)}-\u2026-${tail}`;
}

// Writes to the system clipboard; a missing clipboard or a refused write does nothing.
export async function copy_to_clipboard(text: string): Promise<void> {
  try {
    await window.navigator.clipboard.writeText(text);
  } catch {
    // nothing is shown
  }
}

export function get_pref(key: string, fallback: string): string {
  return read_local_storage(key) ?? fallback;
}

export function set_pref(key: string, value: string): void {
  write_local_storage(key, value);
}

// True until the component that called it is discarded: replies that arrive later write
// nothing outside it.
export function use_alive(): () => boolean {
  let alive = true;
  if (getOwner()) onCleanup(() => (alive = false));
  return () => alive;
}

// One-shot timers that all end with the component.
export function use_timers(): (fn: () => void, ms: number) => void {
  const pending = new Set<ReturnType<typeof setTimeout>>();
  onCleanup(() => {
    for (const t of pending) clearTimeout(t);
    pending.clear();
  });
  return (fn, ms) => {
    const t = setTimeout(() => {
      pending.delete(t);
      fn();
    }, ms);
    pending.add(t);
  };
}

// "s" unless the count is exactly one.
export const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

// Share of the original bytes that deduplication and compression saved, one decimal.
export function savings_percent(original: number, uploaded: number): string {
  if (!(original > 0)) return "--";
  const pct = Math.max(0, ((original - uploaded) / original) * 100);
  return `${format_fixed(pct, 1)}%`;
}
