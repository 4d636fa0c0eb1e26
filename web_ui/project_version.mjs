// The program's version has one source, the project version of the native build; the page
// is built with the same number.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export function project_version() {
  const cmake = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../CMakeLists.txt"), "utf8");
  const m = /project\(\s*vaultmere\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)/i.exec(cmake);
  if (!m) throw new Error("no project version in CMakeLists.txt");
  return m[1];
}
