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
