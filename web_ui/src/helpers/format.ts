import { format_fixed, format_int } from "./numbers";

const KIB = 1024;
const MIB = 1024 * 1024;
const GIB = 1024 * 1024 * 1024;

// Binary units written KB, MB, GB.
export function format_bytes(n: number): string {
  if (n < KIB) return `${format_int(n)} B`;
  if (n < MIB) return `${format_fixed(n / KIB, 1)} KB`;
  if (n < GIB) return `${format_fixed(n / MIB, 1)} MB`;
  return `${format_fixed(n / GIB, 2)} GB`;
}
