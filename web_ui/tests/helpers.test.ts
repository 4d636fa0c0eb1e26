import { afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import {
  format_local_date,
  format_local_datetime,
  format_local_datetime_sec,
  format_relative_time,
  local_utc_offset_secs,
  tray_status_label,
} from "../src/helpers/dates";
import { format_bytes } from "../src/helpers/format";
import { name_from_bytes } from "../src/helpers/name_bytes";
import { format_fixed } from "../src/helpers/numbers";
import { abbrev_home_path, file_basename, short_path } from "../src/helpers/paths";
import { parse_u16, scalar_length, trim_ws } from "../src/helpers/text";
import { visible_text } from "../src/helpers/visible_name";
import { parse_rfc3339 } from "../src/records/rfc3339";

beforeAll(() => {
  process.env.TZ = "Europe/Berlin";
});
afterEach(() => vi.useRealTimers());

describe("format_bytes", () => {
  test.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1280, "1.2 KB"], // 1.25 exactly: ties to even, where toFixed says 1.3
    [1536, "1.5 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [1073741824, "1.00 GB"],
    [1207959552, "1.12 GB"], // 1.125 exactly
    [5368709120, "5.00 GB"],
    [2 ** 60, "1073741824.00 GB"],
  ])("%d → %s", (n, text) => expect(format_bytes(n)).toBe(text));
});

// Expected texts are what std::format("{:.Nf}") writes for the same double.
describe("format_fixed matches the native fixed-decimal writer", () => {
  test.each([
    [1.25, 1, "1.2"],
    [1.35, 1, "1.4"], // 1.350000000000000088… is above the tie
    [2.675, 2, "2.67"], // 2.67499999999999982…
    [0.125, 2, "0.12"],
    [0.375, 2, "0.38"],
    [0.05, 1, "0.1"],
    [75, 1, "75.0"],
    [99.75, 1, "99.8"],
    [0.25, 1, "0.2"],
    [-1.25, 1, "-1.2"],
    [-0, 1, "-0.0"],
    [9.995, 2, "9.99"],
    [1e21, 1, "1000000000000000000000.0"],
    [2.5, 0, "2"],
    [3.5, 0, "4"],
    [Number.NaN, 1, "nan"],
    [Number.POSITIVE_INFINITY, 1, "inf"],
  ])("%d to %d decimals → %s", (x, d, text) => expect(format_fixed(x, d)).toBe(text));
});

describe("local dates use the present offset", () => {
  const at = (text: string) => parse_rfc3339(text)!;
  test("a summer instant read in a Berlin January", () => {
    vi.useFakeTimers({ now: new Date("2025-01-15T09:30:00Z") });
    expect(local_utc_offset_secs()).toBe(3600);
    expect(format_local_datetime(at("2025-07-01T12:00:00Z"))).toBe("2025-07-01 01:00 PM");
    expect(format_local_datetime_sec(at("2025-07-01T12:00:09Z"))).toBe("2025-07-01 01:00:09 PM");
    expect(format_local_date(at("2025-06-30T23:30:00Z"))).toBe("2025-07-01");
  });
  test.each([
    [undefined, "2025-01-15 01:05 PM"],
    ["false", "2025-01-15 01:05 PM"],
    ["yes", "2025-01-15 01:05 PM"],
    ["true", "2025-01-15 13:05"],
  ])("date_format_24h %s", (stored, text) => {
    if (stored !== undefined) localStorage.setItem("date_format_24h", stored);
    expect(format_local_datetime(at("2025-01-15T12:05:00Z"), 3600)).toBe(text);
  });
  test("midnight and noon on the 12-hour clock", () => {
    expect(format_local_datetime(at("2025-01-15T23:05:00Z"), 3600)).toBe("2025-01-16 12:05 AM");
    expect(format_local_datetime(at("2025-01-15T11:30:00Z"), 3600)).toBe("2025-01-15 12:30 PM");
  });
});

describe("format_relative_time", () => {
  const now = Date.UTC(2025, 0, 15, 12);
  test.each([
    [-30, "just now"],
    [59, "just now"],
    [60, "1 minute ago"],
    [119, "1 minute ago"],
    [120, "2 minutes ago"],
    [3600, "1 hour ago"],
    [7200, "2 hours ago"],
    [90_000, "yesterday"],
    [172_800, "2 days ago"],
    [604_799, "6 days ago"],
  ])("%d seconds ago → %s", (secs, text) => {
    const t = { text: "", epoch_ms: now - secs * 1000 };
    expect(format_relative_time(t, now)).toBe(text);
  });
  test("a week ago shows the local date and time", () => {
    const t = { text: "", epoch_ms: now - 604_800_000 };
    expect(format_relative_time(t, now)).toMatch(/^2025-01-08 \d\d:00 (AM|PM)$/);
  });
});

describe("tray status label", () => {
  test.each([
    ["2025-01-15T00:05:00", "Last backup: 12:05 AM"],
    ["2025-01-15T12:30:00", "Last backup: 12:30 PM"],
    ["2025-01-15T13:07:00", "Last backup: 01:07 PM"],
    ["2025-01-15T15:07:00", "Last backup: 03:07 PM"],
    ["2025-01-15T09:00:00", "Last backup: 09:00 AM"],
  ])("%s local → %s", (local, label) => expect(tray_status_label(new Date(local))).toBe(label));
});

describe("paths", () => {
  test.each([
    ["/home/user/docs/", ".../user/docs"],
    ["docs", "docs"],
    ["/docs", "...//docs"],
    ["C:\\Users\\user\\Docs", "C:\\Users\\user\\Docs"],
    ["a/b/c/d", ".../c/d"],
  ])("short_path %j → %j", (p, text) => expect(short_path(p)).toBe(text));
  test.each([
    ["/Users/user/Documents/tax", "~/Documents/tax"],
    ["/home/user", "~/"],
    ["/home/user/", "~/"],
    ["C:\\Users\\user\\Docs", ".../user/Docs"],
    ["/srv/backups/a", ".../backups/a"],
  ])("abbrev_home_path %j → %j", (p, text) => expect(abbrev_home_path(p)).toBe(text));
  test.each([
    ["C:\\data\\report.pdf", "report.pdf"],
    ["/a/b/", ""],
    ["plain", "plain"],
  ])("file_basename %j → %j", (p, text) => expect(file_basename(p)).toBe(text));
});

describe("texts", () => {
  test.each([
    ["😀😀😀😀", 4],
    ["abc", 3],
    ["é", 1],
    ["e\u0301", 2],
  ])("scalar_length %j = %d", (s, n) => expect(scalar_length(s)).toBe(n));
  test("trim_ws keeps U+FEFF, which is no white space", () => {
    expect(trim_ws("\u00a0 x \u2003")).toBe("x");
    expect(trim_ws("\ufeffx")).toBe("\ufeffx");
  });
  test.each([
    ["22", 22],
    [" 2222 ", 2222],
    ["65535", 65535],
    ["65536", undefined],
    ["0", 0],
    ["abc", undefined],
    ["", undefined],
    ["22.0", undefined],
    ["+22", undefined],
    ["-1", undefined],
    ["1e3", undefined],
  ])("parse_u16 %j → %s", (s, n) => expect(parse_u16(s)).toBe(n));
});

// A name that is not UTF-8 is drawn from its bytes: what is well-formed reads as text, each
// byte of what is not becomes a token of its own, judged as strictly as the native side.
describe("names given as bytes", () => {
  const enc = (t: string) => [...new TextEncoder().encode(t)];
  test.each([
    ["plain text", enc("a/b.txt"), "a/b.txt"],
    ["several scripts", enc("日本/café.txt"), "日本/café.txt"],
    ["a lone Latin-1 byte", [0x63, 0x61, 0x66, 0xe9], "caf⟨U+DCE9⟩"],
    ["a cut-off sequence", [0x61, 0xe6, 0x97], "a⟨U+DCE6⟩⟨U+DC97⟩"],
    ["an overlong slash", [0xc0, 0xaf], "⟨U+DCC0⟩⟨U+DCAF⟩"],
    ["an encoded surrogate", [0xed, 0xa0, 0x80], "⟨U+DCED⟩⟨U+DCA0⟩⟨U+DC80⟩"],
    ["beyond U+10FFFF", [0xf4, 0x90, 0x80, 0x80], "⟨U+DCF4⟩⟨U+DC90⟩⟨U+DC80⟩⟨U+DC80⟩"],
    ["a four-byte character", [0xf0, 0x9f, 0x98, 0x80], "😀"],
  ])("%s", (_, bytes, shown) => expect(visible_text(name_from_bytes(bytes))).toBe(shown));

  test("names that differ in their invalid bytes draw differently, also where U+FFFD would join them", () => {
    const shown = [[0xe9], [0xff], [0xfe], [0xe9, 0xe9]].map((tail) => visible_text(name_from_bytes([0x78, ...tail])));
    expect(new Set(shown).size).toBe(4);
  });
});
