// Dates as the user reads them. Every instant is shifted by the offset of the present
// moment, also one in another daylight-saving period (a summer date read in winter shows the
// winter offset), as the native formatting does.
import type { Instant } from "../records/rfc3339";
import { is_24h_format } from "./local_storage";

const MAX_OFFSET_SECS = 86_399;

export function local_utc_offset_secs(now: Date = new Date()): number {
  return -now.getTimezoneOffset() * 60;
}

function shifted(t: Instant, offset_secs: number): Date {
  const off = Math.abs(offset_secs) > MAX_OFFSET_SECS ? 0 : offset_secs;
  return new Date(t.epoch_ms + off * 1000);
}

const pad2 = (n: number) => String(n).padStart(2, "0");

function pieces(d: Date) {
  return {
    date: `${String(d.getUTCFullYear()).padStart(4, "0")}-${pad2(d.getUTCMonth() + 1)}-${pad2(d.getUTCDate())}`,
    h: d.getUTCHours(),
    m: pad2(d.getUTCMinutes()),
    s: pad2(d.getUTCSeconds()),
  };
}

// Hour of a 12-hour clock and its suffix: 0 → 12 AM, 12 → 12 PM, 13 → 1 PM.
export function twelve_hour(h: number): [number, "AM" | "PM"] {
  const suffix = h < 12 ? "AM" : "PM";
  const hh = h % 12 === 0 ? 12 : h % 12;
  return [hh, suffix];
}

export function format_local_date(t: Instant, offset = local_utc_offset_secs()): string {
  return pieces(shifted(t, offset)).date;
}

function format_clock(t: Instant, seconds: boolean, offset: number): string {
  const p = pieces(shifted(t, offset));
  const sec = seconds ? `:${p.s}` : "";
  if (is_24h_format()) return `${p.date} ${pad2(p.h)}:${p.m}${sec}`;
  const [h12, suffix] = twelve_hour(p.h);
  return `${p.date} ${pad2(h12)}:${p.m}${sec} ${suffix}`;
}

export function format_local_datetime(t: Instant, offset = local_utc_offset_secs()): string {
  return format_clock(t, false, offset);
}

export function format_local_datetime_sec(t: Instant, offset = local_utc_offset_secs()): string {
  return format_clock(t, true, offset);
}

export function format_relative_time(t: Instant, now_ms: number = Date.now()): string {
  const s = Math.floor((now_ms - t.epoch_ms) / 1000);
  if (s < 60) return "just now";
  if (s < 3600) {
    const m = Math.floor(s / 60);
    return m === 1 ? "1 minute ago" : `${m} minutes ago`;
  }
  if (s < 86_400) {
    const h = Math.floor(s / 3600);
    return h === 1 ? "1 hour ago" : `${h} hours ago`;
  }
  if (s < 172_800) return "yesterday";
  if (s < 604_800) return `${Math.floor(s / 86_400)} days ago`;
  return format_local_datetime(t);
}

// The tray's status line after a completed backup, from the local wall-clock time.
export function tray_status_label(now: Date = new Date()): string {
  const [h12, suffix] = twelve_hour(now.getHours());
  return `Last backup: ${pad2(h12)}:${pad2(now.getMinutes())} ${suffix}`;
}
