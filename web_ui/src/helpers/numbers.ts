// Fixed-decimal figures exactly as the native side's std::format("{:.Nf}") writes them: the
// double's exact binary value, rounded to N decimals with exact ties to even. `toFixed`
// rounds exact ties up (1.25 → "1.3", native "1.2"), so every fixed-decimal figure of the
// page goes through this one function.

function round_half_even(digits: string, keep: number): string {
  // `digits` is the exact decimal expansion "I.FFFF…" of a non-negative double.
  const [int_part, frac = ""] = digits.split(".");
  const frac_padded = frac.padEnd(keep + 1, "0");
  const kept = int_part + frac_padded.slice(0, keep);
  const rest = frac_padded.slice(keep);
  let round_up: boolean;
  if (rest[0] > "5") round_up = true;
  else if (rest[0] < "5") round_up = false;
  else if (/[1-9]/.test(rest.slice(1))) round_up = true;
  else round_up = (Number(kept[kept.length - 1]) & 1) === 1;
  let n = BigInt(kept);
  if (round_up) n += 1n;
  let s = n.toString().padStart(keep + 1, "0");
  if (keep > 0) s = `${s.slice(0, s.length - keep)}.${s.slice(s.length - keep)}`;
  return s;
}

function exact_decimal(x: number): string {
  // Doubles of 1e21 and more are integers; below it toFixed(100) is the exact expansion for
  // every value with at most 100 fraction digits, which covers the figures a page shows.
  if (x >= 1e21) return BigInt(x).toString();
  return x.toFixed(100);
}

export function format_fixed(x: number, decimals: number): string {
  if (Number.isNaN(x)) return "nan";
  if (!Number.isFinite(x)) return x > 0 ? "inf" : "-inf";
  const negative = x < 0 || Object.is(x, -0);
  const s = round_half_even(exact_decimal(Math.abs(x)), decimals);
  return negative ? `-${s}` : s;
}

// Integer-valued numbers in decimal with no grouping, whatever the page's locale.
export function format_int(n: number): string {
  return Number.isSafeInteger(n) ? String(n) : BigInt(Math.trunc(n)).toString();
}
