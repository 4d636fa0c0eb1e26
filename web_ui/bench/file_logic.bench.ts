// What the file browser's filter, sort and folder tree cost over 100,000 paths, the size of a
// large catalogue fully loaded in the folder view. Prints milliseconds per run (the mean and
// spread columns); nothing here passes or fails on time.
import { bench, describe } from "vitest";
import {
  build_file_tree,
  collect_files_from_tree,
  filter_files,
  is_system_file,
  file_type_group,
  sort_files,
} from "../src/components/main_layout/file_browser/file_logic";
import type { BackedUpFile } from "../src/records/files";
import { parse_rfc3339 } from "../src/records/rfc3339";

const SOURCE = "/home/alex/Documents";
const DIRS = [
  "Photos/2023",
  "Photos/2024",
  "Projects/site/src",
  "Projects/site/node_modules/pkg",
  "Music/Albums",
  "Notes",
  "Taxes",
  "Archive/old",
];
const EXTS = ["jpg", "png", "ts", "js", "mp3", "md", "pdf", "zip", "txt", "heic", "Ärger.docx", "😀.md"];

let seed = 42;
const next = (n: number) => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed % n;
};

function generate(n: number): BackedUpFile[] {
  const out: BackedUpFile[] = [];
  for (let i = 0; i < n; i++) {
    const dir = DIRS[next(DIRS.length)];
    const sub = next(40);
    const ext = EXTS[next(EXTS.length)];
    const when = parse_rfc3339(`2024-${String(1 + next(12)).padStart(2, "0")}-${String(1 + next(28)).padStart(2, "0")}T10:00:00Z`)!;
    out.push({
      file_id: `f0000000-0000-4000-8000-${i.toString(16).padStart(12, "0")}`,
      encrypted_name: [],
      name_nonce: [],
      blind_index: [i & 255],
      path: `${SOURCE}/${dir}/set-${sub}/File_${i}.${ext}`,
      size: next(50_000_000),
      file_updated_at: when,
      versions: [
        {
          version_id: `e0000000-0000-4000-8000-${i.toString(16).padStart(12, "0")}`,
          version: 1,
          size: 1,
          status: { kind: "VerifiedOnRemoteStorage" },
          created_at: when,
        },
      ],
    });
  }
  return out;
}

const FILES = generate(100_000);
const OPTIONS = { time: 1500, warmupTime: 300 };

// A file's classes are worked out once and kept with it: the first pass over new files pays
// this, later filters only look them up.
describe("classify 100,000 paths (first pass)", () => {
  bench(
    "system file and type group",
    () => {
      for (const f of FILES) {
        is_system_file(f.path);
        file_type_group(f.path);
      }
    },
    OPTIONS,
  );
});

describe("filter 100,000 paths", () => {
  bench("system files hidden, no search", () => void filter_files(FILES, "", "All", false), OPTIONS);
  bench("search 'set-1'", () => void filter_files(FILES, "set-1", "All", false), OPTIONS);
  bench("images only", () => void filter_files(FILES, "", "Images", false), OPTIONS);
});

describe("sort 100,000 paths", () => {
  for (const field of ["Name", "Size", "Date"] as const)
    for (const dir of ["Ascending", "Descending"] as const) bench(`${field} ${dir}`, () => sort_files([...FILES], field, dir), OPTIONS);
});

describe("folder tree of 100,000 paths", () => {
  bench("build", () => void build_file_tree(FILES, SOURCE), OPTIONS);
  bench("build and collect in drawing order", () => void collect_files_from_tree(build_file_tree(FILES, SOURCE)), OPTIONS);
});
