// Texts measured and trimmed as the native side does: lengths in Unicode scalar values,
// white space by the Unicode White_Space property (JS `trim` also strips U+FEFF).

export function scalar_length(s: string): number {
  let n = 0;
  for (const _ of s) n++;
  return n;
}

export function scalar_prefix(s: string, count: number): string {
  let out = "";
  let n = 0;
  for (const c of s) {
    if (n++ >= count) break;
    out += c;
  }
  return out;
}

export function trim_ws(s: string): string {
  return s.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, "");
}

// Reads an unsigned 16-bit number after trimming: digits only, no sign, no fraction.
export function parse_u16(s: string): number | undefined {
  const t = trim_ws(s);
  if (!/^[0-9]+$/.test(t)) return undefined;
  const n = Number(t);
  return n <= 65535 ? n : undefined;
}
