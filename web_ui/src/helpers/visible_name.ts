// Names (of files, folders, devices, storages, configurations) come from disks and other
// computers, so they may hold characters that draw nothing or move the text around them: a
// right-to-left override turns "invoice\u202Efdp.desktop" into "invoicepotksed.pdf" on screen.
// Such characters are drawn as marked tokens instead; the name itself is never changed, only
// what is drawn of it.
//
// Hidden, each drawn as a token with its code ("⟨U+202E⟩", a tab "⟨U+0009⟩"): control
// characters (C0, DEL, C1), line and paragraph separators, lone surrogates, and every
// default-ignorable character (bidirectional controls and marks, zero-width characters, the
// soft hyphen, word joiner and invisible operators, fillers, variation selectors, tags).
//
// Except where they belong to what is drawn, so emoji and scripts keep drawing as they do:
// - U+FE0E / U+FE0F right after an emoji character (after a digit, "#" or "*" only when the
//   keycap U+20E3 follows), and the other variation selectors right after a Han ideograph;
// - U+200D between two emoji characters (the one before may carry a skin tone or U+FE0F);
// - U+200C / U+200D between two characters of one script whose letters join or form
//   conjuncts (Arabic, Syriac, N'Ko, Mongolian, the Indic scripts): they change the shapes;
// - the Mongolian free variation selectors right after a Mongolian character;
// - tags in a flag's tag sequence: U+1F3F4, tags, the cancel tag U+E007F.

export type NamePart = { text: string; hidden: false } | { text: string; hidden: true; code: string };

const IGNORABLE = /^\p{Default_Ignorable_Code_Point}$/u;
const EMOJI = /^\p{Emoji}$/u;
const PICTOGRAPH = /^\p{Extended_Pictographic}$/u;
const SKIN_TONE = /^\p{Emoji_Modifier}$/u;
const HAN = /^\p{Script=Han}$/u;
const MONGOLIAN = /^\p{Script=Mongolian}$/u;
const KEYCAP_BASE = /^[0-9#*]$/;
const JOINING_SCRIPTS = [
  "Arabic", "Syriac", "Nko", "Mongolian", "Devanagari", "Bengali", "Gurmukhi", "Gujarati", "Oriya", "Tamil",
  "Telugu", "Kannada", "Malayalam", "Sinhala",
].map((s) => new RegExp(`^\\p{Script=${s}}$`, "u"));
// Letters drawn right to left; a name holding one is isolated where it is drawn as plain text.
const RIGHT_TO_LEFT = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFE\u{10800}-\u{10FFF}\u{1E800}-\u{1EFFF}]/u;

const ZWNJ = 0x200c;
const ZWJ = 0x200d;
const VS15 = 0xfe0e;
const VS16 = 0xfe0f;
const KEYCAP = 0x20e3;
const BLACK_FLAG = 0x1f3f4;
const CANCEL_TAG = 0xe007f;

const is_tag = (cp: number) => cp >= 0xe0020 && cp <= 0xe007e;

function same_joining_script(a: string | undefined, b: string | undefined): boolean {
  return a !== undefined && b !== undefined && JOINING_SCRIPTS.some((s) => s.test(a) && s.test(b));
}

export function unicode_code(cp: number): string {
  return `U+${cp.toString(16).toUpperCase().padStart(4, "0")}`;
}

// Control pictures ("␉") would be shorter, but many fonts have none, and a name may hold one.
const token = (cp: number) => `\u27E8${unicode_code(cp)}\u27E9`;

// Which characters of `chars` (code points, lone surrogates as themselves) are drawn as tokens.
function hidden_marks(chars: string[]): boolean[] {
  const cps = chars.map((c) => c.codePointAt(0)!);
  const kept = new Array<boolean>(chars.length).fill(false);
  for (let i = 0; i < chars.length; i++) {
    if (cps[i] !== BLACK_FLAG) continue;
    let j = i + 1;
    while (j < chars.length && is_tag(cps[j])) j++;
    if (j > i + 1 && cps[j] === CANCEL_TAG) for (let k = i + 1; k <= j; k++) kept[k] = true;
  }
  const hidden: boolean[] = [];
  chars.forEach((c, i) => hidden.push(hidden_at(c, i)));
  return hidden;

  function hidden_at(c: string, i: number): boolean {
    const cp = cps[i];
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp === 0x2028 || cp === 0x2029) return true;
    if (cp >= 0xd800 && cp <= 0xdfff) return true;
    if (!IGNORABLE.test(c) || kept[i]) return false;
    const prev = i > 0 ? chars[i - 1] : undefined;
    const next = i + 1 < chars.length ? chars[i + 1] : undefined;
    if (cp === VS15 || cp === VS16) {
      if (prev === undefined || !EMOJI.test(prev)) return true;
      return KEYCAP_BASE.test(prev) && cps[i + 1] !== KEYCAP;
    }
    if ((cp >= 0xfe00 && cp <= 0xfe0d) || (cp >= 0xe0100 && cp <= 0xe01ef)) return prev === undefined || !HAN.test(prev);
    if (cp === ZWJ && prev !== undefined && next !== undefined && PICTOGRAPH.test(next)) {
      // A U+FE0F before the joiner counts as part of the emoji only when it was kept itself.
      const emoji_before = PICTOGRAPH.test(prev) || SKIN_TONE.test(prev) || (cps[i - 1] === VS16 && !hidden[i - 1]);
      if (emoji_before) return false;
    }
    if (cp === ZWJ || cp === ZWNJ) return !same_joining_script(prev, next);
    if (cp >= 0x180b && cp <= 0x180f) return prev === undefined || !MONGOLIAN.test(prev);
    return true;
  }
}

// The name as runs of characters drawn as they are and tokens for the hidden ones.
export function name_parts(name: string): NamePart[] {
  const chars = Array.from(name);
  const hidden = hidden_marks(chars);
  const parts: NamePart[] = [];
  let run = "";
  chars.forEach((c, i) => {
    if (!hidden[i]) {
      run += c;
      return;
    }
    if (run) parts.push({ text: run, hidden: false });
    run = "";
    const cp = c.codePointAt(0)!;
    parts.push({ text: token(cp), hidden: true, code: unicode_code(cp) });
  });
  if (run) parts.push({ text: run, hidden: false });
  return parts;
}

// The name with its hidden characters as tokens, for places that take plain text only
// (tooltips, the options of a list).
export function visible_text(name: string): string {
  return name_parts(name)
    .map((p) => p.text)
    .join("");
}

// As `visible_text`, and kept apart from the text around it (left-to-right isolate) when it
// holds right-to-left letters, which would otherwise pull neighbouring signs into their run.
export function isolated_text(name: string): string {
  const shown = visible_text(name);
  return RIGHT_TO_LEFT.test(shown) ? `\u2066${shown}\u2069` : shown;
}
