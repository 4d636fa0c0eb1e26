// A name that is not UTF-8 arrives as its bytes. Each byte that is not part of a well-formed
// sequence becomes the lone surrogate U+DC00 + byte, which no text can hold, so that the
// visible-name helper draws it as its own token ("⟨U+DCFF⟩" for the byte FF) and two names
// that differ in such bytes never draw alike. Well-formed sequences read as they are:
// no overlong forms, no surrogates, nothing above U+10FFFF, as the native side judges.
export function name_from_bytes(bytes: readonly number[]): string {
  let out = "";
  let i = 0;
  while (i < bytes.length) {
    const [cp, length] = sequence_at(bytes, i);
    if (cp === undefined) {
      out += String.fromCharCode(0xdc00 + bytes[i]);
      i += 1;
      continue;
    }
    out += String.fromCodePoint(cp);
    i += length;
  }
  return out;
}

// The code point of the well-formed sequence at `i` and its length, or nothing.
function sequence_at(b: readonly number[], i: number): [number | undefined, number] {
  const first = b[i];
  if (first < 0x80) return [first, 1];
  const length = first >= 0xc2 && first <= 0xdf ? 2 : first >= 0xe0 && first <= 0xef ? 3 : first >= 0xf0 && first <= 0xf4 ? 4 : 0;
  if (length === 0 || i + length > b.length) return [undefined, 1];
  let cp = first & (0xff >> (length + 1));
  for (let k = 1; k < length; k++) {
    const c = b[i + k];
    if ((c & 0xc0) !== 0x80) return [undefined, 1];
    cp = (cp << 6) | (c & 0x3f);
  }
  const lowest = [0, 0, 0x80, 0x800, 0x10000][length];
  if (cp < lowest || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return [undefined, 1];
  return [cp, length];
}

// The path of a report's file as it is drawn: its bytes when it has them.
export function shown_path(f: { file_path: string; file_path_bytes?: number[] }): string {
  return f.file_path_bytes ? name_from_bytes(f.file_path_bytes) : f.file_path;
}
