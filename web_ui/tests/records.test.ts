import { describe, expect, test } from "vitest";
import * as account from "../src/records/account";
import * as config from "../src/records/backup_config";
import { decode, encode, type Codec } from "../src/records/codec";
import * as events from "../src/records/events";
import * as files from "../src/records/files";
import * as jobs from "../src/records/jobs";
import * as restores from "../src/records/restores";
import * as session from "../src/records/session";
import * as maintenance from "../src/records/maintenance";
import { parse_rfc3339 } from "../src/records/rfc3339";
import * as storage from "../src/records/storage";
import { load_fixtures } from "./fixtures";

const CODECS: Record<string, Codec<any>> = {};
for (const mod of [account, config, events, storage, maintenance, jobs, restores, files, session]) {
  for (const value of Object.values(mod)) {
    if (value && typeof value === "object" && "read" in value && "label" in value) {
      CODECS[(value as Codec<unknown>).label] = value as Codec<unknown>;
    }
  }
}

// Instants compare as the text they were read from.
function plain(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(plain);
  if (v && typeof v === "object") {
    const o = v as Record<string, unknown>;
    if (typeof o.text === "string" && typeof o.epoch_ms === "number" && Object.keys(o).length === 2) return o.text;
    return Object.fromEntries(Object.entries(o).map(([k, x]) => [k, plain(x)]));
  }
  return v;
}

const fixtures = load_fixtures();

describe.each(fixtures.map(({ file, fixture }) => [`${file}: ${fixture.record}`, fixture] as const))("%s", (_, fixture) => {
  const codec = CODECS[fixture.record];
  test("has a decoder", () => expect(codec, fixture.record).toBeDefined());

  for (const c of fixture.replies ?? []) {
    test(`reads: ${c.name}`, () => {
      const r = decode(codec, c.json);
      expect(r.ok ? plain(r.value) : r.error).toStrictEqual(c.ui);
    });
  }
  for (const c of fixture.arguments ?? []) {
    test(`sends: ${c.name}`, () => {
      const r = encode(codec, c.ui);
      // Key order matters: compare the text the shell's transport would write.
      expect(r.ok ? JSON.stringify(r.value) : r.error).toBe(JSON.stringify(c.json));
    });
  }
  for (const c of fixture.ui_refuses ?? []) {
    test(`refuses: ${c.name}`, () => {
      expect(decode(codec, c.json).ok).toBe(false);
    });
  }
});

describe("parse_rfc3339", () => {
  test.each([
    ["2025-07-01T12:00:00Z", Date.UTC(2025, 6, 1, 12)],
    ["2025-07-01t12:00:00z", Date.UTC(2025, 6, 1, 12)],
    ["2025-07-01T12:00:00.123456789Z", Date.UTC(2025, 6, 1, 12, 0, 0, 123)],
    ["2025-07-01T12:00:00.5+02:00", Date.UTC(2025, 6, 1, 10, 0, 0, 500)],
    ["2025-07-01T12:00:00-05:30", Date.UTC(2025, 6, 1, 17, 30)],
    ["2024-02-29T00:00:00Z", Date.UTC(2024, 1, 29)],
  ])("%s reads", (text, ms) => expect(parse_rfc3339(text)?.epoch_ms).toBe(ms));
  test("a year below 100 stays that year", () => {
    expect(new Date(parse_rfc3339("0050-01-01T00:00:00Z")!.epoch_ms).getUTCFullYear()).toBe(50);
  });
  test.each([
    "2025-07-01 12:00:00Z",
    "2025-07-01T12:00:00",
    "2025-07-01T12:00Z",
    "2025-07-01T12:00:00.Z",
    "2025-02-29T00:00:00Z",
    "2025-13-01T00:00:00Z",
    "2025-07-01T24:00:00Z",
    "2025-07-01T12:60:00Z",
    "2025-07-01T12:00:00+24:00",
    "2025-07-01T12:00:00+0200",
    " 2025-07-01T12:00:00Z",
    "2025-07-01T12:00:00Z ",
    "",
  ])("%j is refused", (text) => expect(parse_rfc3339(text)).toBeUndefined());
});
