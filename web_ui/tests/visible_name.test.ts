import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, test } from "vitest";
import { RIGHT_TO_LEFT_SCRIPTS, isolated_text, name_parts, visible_text } from "../src/helpers/visible_name";

// The table the tray is held to as well (tests/fixtures/visible_names).
const SHARED = JSON.parse(
  readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../tests/fixtures/visible_names/cases.json"), "utf8"),
) as { cases: { what: string; name: string; drawn: string }[]; groups: string[][]; right_to_left_scripts: string[] };

describe("names as the tray draws them", () => {
  test.each(SHARED.cases.map((c) => [c.what, c.name, c.drawn]))("%s", (_what, name, drawn) => expect(isolated_text(name)).toBe(drawn));

  test.each(SHARED.groups.map((g) => [g.map((n) => JSON.stringify(n)).join(" / "), g]))("%s draw differently", (_what, group) =>
    expect(new Set(group.map(visible_text)).size).toBe(group.length),
  );

  test("the scripts isolated are those the tray isolates", () =>
    expect([...RIGHT_TO_LEFT_SCRIPTS].sort()).toEqual([...SHARED.right_to_left_scripts].sort()));
});

test("a lone surrogate, which only the page can hold, is a token", () => expect(visible_text("a\uD800b\uDC00")).toBe("a⟨U+D800⟩b⟨U+DC00⟩"));

test("tokens carry the code of the character they stand for, and spaces inside a name are text", () => {
  expect(name_parts(" a\tb  c\u202E")).toEqual([
    { text: "⟨U+0020⟩", hidden: true, code: "U+0020" },
    { text: "a", hidden: false },
    { text: "⟨U+0009⟩", hidden: true, code: "U+0009" },
    { text: "b  c", hidden: false },
    { text: "⟨U+202E⟩", hidden: true, code: "U+202E" },
  ]);
  expect(name_parts("")).toEqual([]);
});
