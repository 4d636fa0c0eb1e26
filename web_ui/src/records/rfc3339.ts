// Our own reader of RFC 3339 date-times: `Date.parse` differs between engines on more than
// three fraction digits, a space before the time and a missing offset, and the native side
// writes up to nine fraction digits.
//
// Accepted: YYYY-MM-DD "T" (or "t") hh:mm:ss, an optional fraction of one or more digits,
// then "Z" ("z") or a numeric offset ±hh:mm. Nothing before or after.

export interface Instant {
  // The text as received.
  readonly text: string;
  // Milliseconds since 1970-01-01T00:00:00Z; finer fractions are truncated.
  readonly epoch_ms: number;
}

const RE = /^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?(?:([Zz])|([+-])(\d{2}):(\d{2}))$/;

function days_in_month(year: number, month: number): number {
  if (month === 2) return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0 ? 29 : 28;
  return [4, 6, 9, 11].includes(month) ? 30 : 31;
}

export function parse_rfc3339(text: string): Instant | undefined {
  const m = RE.exec(text);
  if (!m) return undefined;
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number);
  if (month < 1 || month > 12) return undefined;
  if (day < 1 || day > days_in_month(year, month)) return undefined;
  if (hour > 23 || minute > 59 || second > 59) return undefined;
  let offset_min = 0;
  if (!m[8]) {
    const oh = Number(m[10]);
    const om = Number(m[11]);
    if (oh > 23 || om > 59) return undefined;
    offset_min = (m[9] === "-" ? -1 : 1) * (oh * 60 + om);
  }
  const frac_ms = m[7] ? Math.floor(Number((m[7].slice(1) + "00").slice(0, 3))) : 0;
  const utc = Date.UTC(year, month - 1, day, hour, minute, second, frac_ms);
  // Date.UTC maps years 0-99 to 1900-1999.
  const fixed = year < 100 ? new Date(utc).setUTCFullYear(year) : utc;
  return { text, epoch_ms: fixed - offset_min * 60_000 };
}
