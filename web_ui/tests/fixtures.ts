// The shared record fixtures under tests/fixtures/ui_records, read by the page's tests and
// by the walks' fake shell.
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const FIXTURE_DIR = join(dirname(fileURLToPath(import.meta.url)), "../../tests/fixtures/ui_records");

export interface FixtureCase {
  name: string;
  json: unknown;
  ui?: unknown;
}

export interface RecordFixture {
  record: string;
  replies?: FixtureCase[];
  arguments?: FixtureCase[];
  ui_refuses?: FixtureCase[];
  // Checked by the native side's reader only.
  native_refuses?: FixtureCase[];
}

export function load_fixtures(): { file: string; fixture: RecordFixture }[] {
  return readdirSync(FIXTURE_DIR)
    .filter((f) => f.endsWith(".json"))
    .sort()
    .flatMap((file) =>
      (JSON.parse(readFileSync(join(FIXTURE_DIR, file), "utf8")).records as RecordFixture[]).map((fixture) => ({
        file,
        fixture,
      })),
    );
}

// The native texts the page tells apart by their words (tests/fixtures/page_texts): the
// native side's test holds its texts to these, the page's tests hold its tables to `shows`.
export interface PageText {
  name: string;
  text: string;
  page: "storage_error" | "sftp_storage_error" | "auth_expired";
  shows: string | boolean;
}

export function load_page_texts(): PageText[] {
  const file = join(dirname(fileURLToPath(import.meta.url)), "../../tests/fixtures/page_texts/page_texts.json");
  return (JSON.parse(readFileSync(file, "utf8")) as { texts: PageText[] }).texts;
}

// One text by its name; a name the fixture lacks fails the test that asks for it.
export function page_text(name: string): string {
  const found = load_page_texts().find((t) => t.name === name);
  if (!found) throw new Error(`no page text named ${name}`);
  return found.text;
}
