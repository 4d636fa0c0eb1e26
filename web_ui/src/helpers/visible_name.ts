// Names (of files, folders, devices, storages, configurations) come from disks and other
// computers, so they may hold characters that draw nothing, draw like another character or
// move the text around them: a right-to-left override turns "invoice\u202Efdp.desktop" into
// "invoicepotksed.pdf" on screen. Such characters are drawn as marked tokens instead, so that
// two names that differ never draw alike; the name itself is never changed, only what is
// drawn of it. The tray draws names by the same rules (desktop/src/models/visible_name), and
// both are held to one table of cases (tests/fixtures/visible_names).
//
// Drawn as a token with its code ("⟨U+202E⟩", a tab "⟨U+0009⟩"): control and format
// characters, line and paragraph separators, lone surrogates, every default-ignorable
// character, every space other than U+0020 (a no-break space draws as a space does), the
// spaces at the start and at the end of the name, and "⟨" itself, so that a name typed to
// look like a token ("a⟨U+200B⟩b") never reads as one, in plain text either.
//
// Except where they change what is drawn, so emoji and scripts keep drawing as they do:
// - the joiners, variation selectors and tags of a recommended emoji (a family, a keycap, the
//   emoji form of a text symbol, a subdivision flag), and U+FE0E after a symbol that has an
//   emoji form;
// - U+200C / U+200D between two characters of one script whose letters join or form
//   conjuncts (Arabic, Syriac, N'Ko, Mongolian, the Indic scripts);
// - variation selectors after a Han ideograph, and the Mongolian ones after a Mongolian
//   character.
// The character properties are the JavaScript engine's own (its Unicode property classes).

export type NamePart = { text: string; hidden: false } | { text: string; hidden: true; code: string };

const HIDDEN = /^[\p{Cc}\p{Cf}\p{Cs}\p{Zl}\p{Zp}\p{Zs}\p{Default_Ignorable_Code_Point}\u27E8]$/u;
const PICTOGRAPH = /^\p{Extended_Pictographic}$/u;
const SKIN_TONE = /^\p{Emoji_Modifier}$/u;
const HAN = /^\p{Script=Han}$/u;
const MONGOLIAN = /^\p{Script=Mongolian}$/u;
// A recommended emoji, whole: a property of strings, which only the `v` flag reads.
const RGI_EMOJI = new RegExp("^\\p{RGI_Emoji}$", "v");
export const JOINING_SCRIPTS = [
  "Arabic",
  "Syriac",
  "Nko",
  "Mongolian",
  "Devanagari",
  "Bengali",
  "Gurmukhi",
  "Gujarati",
  "Oriya",
  "Tamil",
  "Telugu",
  "Kannada",
  "Malayalam",
  "Sinhala",
];
const JOINING = JOINING_SCRIPTS.map((s) => new RegExp(`^\\p{Script=${s}}$`, "u"));
// Scripts written right to left; a name holding one of their characters is isolated where it
// is drawn as plain text. Those of Unicode 15, which every engine the page runs in knows.
export const RIGHT_TO_LEFT_SCRIPTS = [
  "Adlam",
  "Arabic",
  "Avestan",
  "Chorasmian",
  "Cypriot",
  "Elymaic",
  "Hanifi_Rohingya",
  "Hatran",
  "Hebrew",
  "Imperial_Aramaic",
  "Inscriptional_Pahlavi",
  "Inscriptional_Parthian",
  "Kharoshthi",
  "Lydian",
  "Mandaic",
  "Manichaean",
  "Mende_Kikakui",
  "Meroitic_Cursive",
  "Meroitic_Hieroglyphs",
  "Nabataean",
  "Nko",
  "Old_Hungarian",
  "Old_North_Arabian",
  "Old_Sogdian",
  "Old_South_Arabian",
  "Old_Turkic",
  "Old_Uyghur",
  "Palmyrene",
  "Phoenician",
  "Psalter_Pahlavi",
  "Samaritan",
  "Sogdian",
  "Syriac",
  "Thaana",
  "Yezidi",
];
const RIGHT_TO_LEFT = new RegExp(RIGHT_TO_LEFT_SCRIPTS.map((s) => `\\p{Script=${s}}`).join("|"), "u");

const SPACE = 0x20;
const ZWNJ = 0x200c;
const ZWJ = 0x200d;
const VS15 = 0xfe0e;
const VS16 = 0xfe0f;
const KEYCAP = 0x20e3;
// An emoji is at most a few code points long (a couple with skin tones: 10); a longer run
// of joiners and tags is never one.
const LONGEST_EMOJI = 16;

const is_tag = (cp: number) => cp >= 0xe0020 && cp <= 0xe007f;
const is_variation_selector = (cp: number) => (cp >= 0xfe00 && cp <= 0xfe0f) || (cp >= 0xe0100 && cp <= 0xe01ef);

export function unicode_code(cp: number): string {
  return `U+${cp.toString(16).toUpperCase().padStart(4, "0")}`;
}

// Control pictures ("␉") would be shorter, but many fonts have none, and a name may hold one.
const token = (cp: number) => `\u27E8${unicode_code(cp)}\u27E9`;

// Marks the characters of the recommended emoji in `chars` that would otherwise be hidden.
// From each character, the run that could be one emoji (selectors, skin tones, keycap, tags,
// a joiner before a pictograph) is tried whole, then shorter, and the longest that is one
// keeps its characters.
function mark_emoji(chars: string[], cps: number[], kept: boolean[]) {
  let i = 0;
  while (i < chars.length) {
    const ends: number[] = [];
    let j = i + 1;
    while (j < chars.length && j - i < LONGEST_EMOJI) {
      const cp = cps[j];
      if (cp === VS15 || cp === VS16 || cp === KEYCAP || is_tag(cp) || SKIN_TONE.test(chars[j])) j++;
      else if (cp === ZWJ && j + 1 < chars.length && PICTOGRAPH.test(chars[j + 1])) j += 2;
      else break;
      ends.push(j);
    }
    const end = ends.reverse().find((e) => RGI_EMOJI.test(chars.slice(i, e).join("")));
    if (end === undefined) {
      i++;
      continue;
    }
    for (let k = i; k < end; k++) kept[k] = true;
    i = end;
  }
}

// Which characters of `chars` (code points, lone surrogates as themselves) are drawn as tokens.
function hidden_marks(chars: string[]): boolean[] {
  const cps = chars.map((c) => c.codePointAt(0)!);
  const kept = new Array<boolean>(chars.length).fill(false);
  mark_emoji(chars, cps, kept);
  let lead = 0;
  while (lead < cps.length && cps[lead] === SPACE) lead++;
  let trail = cps.length;
  while (trail > lead && cps[trail - 1] === SPACE) trail--;
  return chars.map((c, i) => {
    const cp = cps[i];
    if (cp === SPACE) return i < lead || i >= trail;
    if (!HIDDEN.test(c) || kept[i]) return false;
    const prev = i > 0 ? chars[i - 1] : undefined;
    const next = i + 1 < chars.length ? chars[i + 1] : undefined;
    // A text symbol that has an emoji form keeps its request for the text form.
    if (cp === VS15) return prev === undefined || !RGI_EMOJI.test(prev + "\uFE0F");
    if (is_variation_selector(cp) && prev !== undefined && HAN.test(prev)) return false;
    if (cp === ZWJ || cp === ZWNJ) return prev === undefined || next === undefined || !JOINING.some((s) => s.test(prev) && s.test(next));
    if (((cp >= 0x180b && cp <= 0x180d) || cp === 0x180f) && prev !== undefined && MONGOLIAN.test(prev)) return false;
    return true;
  });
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
// (tooltips, the options of a list): since "⟨" in a name is itself a token, a token there
// can only stand for the character it names.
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
