import { describe, expect, test } from "vitest";
import { isolated_text, name_parts, visible_text } from "../src/helpers/visible_name";

// Expected drawings: every character that draws nothing or moves text is a token; emoji and
// joining scripts keep the characters their drawing needs.
describe("visible_text", () => {
  test.each([
    ["plain name", "report.pdf", "report.pdf"],
    ["right-to-left override", "invoice\u202Efdp.desktop", "invoice⟨U+202E⟩fdp.desktop"],
    ["every bidi embedding and override", "a\u202Ab\u202Bc\u202Cd\u202De", "a⟨U+202A⟩b⟨U+202B⟩c⟨U+202C⟩d⟨U+202D⟩e"],
    ["bidi isolates", "\u2066a\u2067b\u2068c\u2069", "⟨U+2066⟩a⟨U+2067⟩b⟨U+2068⟩c⟨U+2069⟩"],
    ["directional marks", "a\u200Eb\u200Fc\u061Cd", "a⟨U+200E⟩b⟨U+200F⟩c⟨U+061C⟩d"],
    ["zero-width space, joiner and non-joiner between letters", "a\u200Bb\u200Cc\u200Dd", "a⟨U+200B⟩b⟨U+200C⟩c⟨U+200D⟩d"],
    ["word joiner and invisible operators", "x\u2060\u2061\u2062\u2063\u2064y", "x⟨U+2060⟩⟨U+2061⟩⟨U+2062⟩⟨U+2063⟩⟨U+2064⟩y"],
    ["byte-order mark and soft hyphen", "\uFEFFre\u00ADport", "⟨U+FEFF⟩re⟨U+00AD⟩port"],
    ["Hangul filler and combining grapheme joiner", "a\u3164b\u034Fc", "a⟨U+3164⟩b⟨U+034F⟩c"],
    ["tab, line feed, carriage return", "a\tb\nc\rd", "a⟨U+0009⟩b⟨U+000A⟩c⟨U+000D⟩d"],
    ["NUL, escape, DEL", "\u0000\u001B\u007F", "⟨U+0000⟩⟨U+001B⟩⟨U+007F⟩"],
    ["C1 controls", "a\u0085b\u009Bc\u0080", "a⟨U+0085⟩b⟨U+009B⟩c⟨U+0080⟩"],
    ["line and paragraph separators", "a\u2028b\u2029c", "a⟨U+2028⟩b⟨U+2029⟩c"],
    ["a lone surrogate", "a\uD800b", "a⟨U+D800⟩b"],
    ["a variation selector after a letter", "a\uFE0Fb", "a⟨U+FE0F⟩b"],
    ["a variation selector at the start", "\uFE0Fx", "⟨U+FE0F⟩x"],
    ["a second variation selector", "\u2764\uFE0F\uFE0F", "\u2764\uFE0F⟨U+FE0F⟩"],
    ["a digit with U+FE0F but no keycap", "1\uFE0F.txt", "1⟨U+FE0F⟩.txt"],
    ["a standardized variant after a letter", "a\uFE00", "a⟨U+FE00⟩"],
    ["a joiner after an emoji before a letter", "\u{1F600}\u200Dx", "\u{1F600}⟨U+200D⟩x"],
    ["a joiner before an emoji after a letter", "x\u200D\u{1F600}", "x⟨U+200D⟩\u{1F600}"],
    ["a joiner between Latin and Arabic", "a\u200D\u0628", "a⟨U+200D⟩\u0628"],
    ["tags outside a flag", "a\u{E0067}\u{E007F}", "a⟨U+E0067⟩⟨U+E007F⟩"],
    ["tags after the black flag without the cancel tag", "\u{1F3F4}\u{E0067}\u{E0062}", "\u{1F3F4}⟨U+E0067⟩⟨U+E0062⟩"],
    ["Mongolian free variation selector after a Latin letter", "a\u180B", "a⟨U+180B⟩"],
  ])("%s", (_what, name, shown) => expect(visible_text(name)).toBe(shown));

  // Drawn exactly as given: the characters belong to the emoji or the script.
  test.each([
    ["an emoji with U+FE0F", "\u2764\uFE0F notes"],
    ["text presentation", "\u263A\uFE0E"],
    ["keycap", "1\uFE0F\u20E3 #\uFE0F\u20E3 *\uFE0F\u20E3"],
    ["a family (emoji joined)", "\u{1F468}\u200D\u{1F469}\u200D\u{1F467}.jpg"],
    ["a skin tone before the joiner", "\u{1F469}\u{1F3FD}\u200D\u{1F4BB}"],
    ["U+FE0F before the joiner", "\u{1F3F3}\uFE0F\u200D\u{1F308} flag.png"],
    ["a gendered emoji", "\u{1F3C3}\u200D\u2640\uFE0F"],
    ["a flag with tags", "\u{1F3F4}\u{E0067}\u{E0062}\u{E0065}\u{E006E}\u{E0067}\u{E007F}.png"],
    ["Persian with a non-joiner", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645.txt"],
    ["a Devanagari half form", "\u0915\u094D\u200D\u0937"],
    ["an ideographic variant", "\u845B\u{E0100}.txt"],
    ["a Mongolian variant", "\u1820\u180B"],
    ["Hebrew letters and spaces", "דוח שנתי.pdf"],
    ["a non-breaking space and other visible signs", "a\u00A0b ␊ ⟨x⟩"],
  ])("%s", (_what, name) => expect(visible_text(name)).toBe(name));
});

test("tokens carry the code of the character they stand for", () => {
  expect(name_parts("a\tb\u202E")).toEqual([
    { text: "a", hidden: false },
    { text: "⟨U+0009⟩", hidden: true, code: "U+0009" },
    { text: "b", hidden: false },
    { text: "⟨U+202E⟩", hidden: true, code: "U+202E" },
  ]);
  expect(name_parts("")).toEqual([]);
});

describe("isolated_text", () => {
  test.each([
    ["a left-to-right name is left as it is", "Offsite S3", "Offsite S3"],
    ["a right-to-left name is isolated", "גיבוי", "\u2066גיבוי\u2069"],
    ["an override is a token, and the Hebrew after it isolated", "x\u202Eש", "\u2066x⟨U+202E⟩ש\u2069"],
  ])("%s", (_what, name, shown) => expect(isolated_text(name)).toBe(shown));
});
