// The main views' pure rules: status line, progress, report labels and paging, job details,
// and the file browser's types, filter, sort, tree, windowing and bulk order.
import { beforeAll, describe, expect, test } from "vitest";
import { is_system_file } from "../src/helpers/file_names";
import {
  backup_report_identity,
  backup_report_matches_query,
  backup_row_figures,
  backup_savings_label,
  detail_figures,
  detail_pill_tone,
  device_label,
  display_job_status,
  fallback_restore_destination_path,
  file_parent_dir,
  file_status_matches,
  list_pill_tone,
  page_count,
  paging_text,
  report_duration_label,
  report_status_matches,
  short_device_label,
  sort_backup_configs,
  type ReportStatusFilter,
} from "../src/components/main_layout/backup_view/reports";
import {
  build_file_tree,
  bulk_text,
  collect_files_from_tree,
  compare_code_points,
  file_icon_kind,
  file_type_group,
  filter_files,
  folder_check_state,
  footer_text,
  newest_selections,
  selected_files,
  sort_files,
  tree_entries,
  version_status_text,
  visible_window,
  without_version,
  type FileTree,
  type SortDirection,
  type SortField,
} from "../src/components/main_layout/file_browser/file_logic";
import { backup_started, percent_label, percent_of, progress_visible, status_line } from "../src/components/main_layout/progress";
import type { DecryptedBackupConfigWithRemoteStorage } from "../src/records/backup_config";
import type { BackedUpFile } from "../src/records/files";
import type { DecryptedBackupJobDetail } from "../src/records/jobs";
import { parse_rfc3339, type Instant } from "../src/records/rfc3339";
import { default_backup_progress, default_restore_progress, default_session } from "../src/state/app_state";

beforeAll(() => {
  process.env.TZ = "Europe/Berlin";
});

const at = (text: string): Instant => parse_rfc3339(text)!;
const id = (n: number) => `00000000-0000-4000-8000-${n.toString(16).padStart(12, "0")}`;

function file(path: string, opts: { size?: number; dates?: string[]; id?: number } = {}): BackedUpFile {
  return {
    file_id: id(opts.id ?? Math.floor(Math.random() * 1e9)),
    encrypted_name: [],
    name_nonce: [],
    blind_index: [1],
    path,
    size: opts.size ?? 0,
    file_updated_at: at("2025-01-01T00:00:00Z"),
    versions: (opts.dates ?? ["2025-01-01T00:00:00Z"]).map((d, i) => ({
      version_id: id(1_000_000 + (opts.id ?? 0) * 10 + i),
      version: i + 1,
      size: opts.size ?? 0,
      status: { kind: "VerifiedOnRemoteStorage" as const },
      created_at: at(d),
    })),
  };
}

function config(over: Partial<DecryptedBackupConfigWithRemoteStorage>): DecryptedBackupConfigWithRemoteStorage {
  return {
    storage_id: id(1),
    source_directory: "/home/alex/Documents",
    config_id: id(2),
    display_name: "Documents",
    storage_type: "LocalFilesystem",
    config: { nonce: "", ciphertext: "", algorithm: "Aes256Gcm" },
    is_active: true,
    cleanup_type: { kind: "NoCleanup" },
    exclusion_config: { entries: [] },
    ...over,
  };
}

describe("sidebar status line: the first rule that holds", () => {
  const signed_in = { ...default_session(), user_id: id(9) };
  const running = { ...default_backup_progress(), is_running: true };
  test.each([
    ["a backup and a restore run", running, { ...default_restore_progress(), is_running: true }, signed_in, "Backup running"],
    ["a restore runs", default_backup_progress(), { ...default_restore_progress(), is_running: true }, signed_in, "Restore running"],
    [
      "no user, a failure",
      { ...default_backup_progress(), phase: "Failed: x" },
      default_restore_progress(),
      default_session(),
      "Waiting for sign-in",
    ],
    [
      "a failed backup",
      { ...default_backup_progress(), phase: "Failed: disk full" },
      default_restore_progress(),
      signed_in,
      "Action needed",
    ],
    ["a failed restore", default_backup_progress(), { ...default_restore_progress(), phase: "Failed: gone" }, signed_in, "Action needed"],
    ["lower-case failed", { ...default_backup_progress(), phase: "failed" }, default_restore_progress(), signed_in, "Ready"],
    ["completed", { ...default_backup_progress(), phase: "Completed" }, default_restore_progress(), signed_in, "Ready"],
  ])("%s", (_, b, r, s, text) => expect(status_line(b, r, s).text).toBe(text));
});

describe("progress figures", () => {
  test.each([
    [1, 3, 33.33333333333333, "33% complete"],
    [5, 3, 100, "100% complete"],
    [0, 0, 0, "0% complete"],
    [199, 200, 99.5, "99% complete"],
  ])("%d of %d", (done, total, pct, label) => {
    expect(percent_of(done, total)).toBe(pct);
    expect(percent_label(percent_of(done, total))).toBe(label);
  });

  test.each([
    ["Idle", false, false],
    ["Uploading", true, true],
    ["Completed", false, true],
    ["Failed: x", false, true],
    ["Cleaned up 3 local files", false, false],
  ])("%s (running %s) shows: %s", (phase, is_running, shown) => expect(progress_visible({ phase, is_running })).toBe(shown));

  test("a start zeroes every counter left by the last job", () => {
    const old = { ...default_backup_progress(), phase: "Completed", total_files: 9, files_failed: 2, total_bytes: 7, current_file: "/a" };
    const p = backup_started(old, id(5));
    expect(p).toMatchObject({ is_running: true, job_config_id: id(5), phase: "Starting...", current_file: "" });
    for (const k of [
      "total_files",
      "files_completed",
      "files_failed",
      "total_bytes",
      "uploaded_bytes",
      "deduplicated_bytes",
      "finished_uploaded_bytes",
      "finished_file_bytes",
      "current_file_size",
      "current_file_bytes",
    ] as const)
      expect(p[k], k).toBe(0);
  });
});

describe("backup view", () => {
  test("configurations: this computer first, then active, otherwise reply order", () => {
    const mine = "machine-1";
    const list = [
      config({ display_name: "other-active", physical_device_id: "x" }),
      config({ display_name: "mine-off", physical_device_id: mine, is_active: false }),
      config({ display_name: "no-device" }),
      config({ display_name: "mine-a", physical_device_id: mine }),
      config({ display_name: "other-off", physical_device_id: "x", is_active: false }),
      config({ display_name: "mine-b", physical_device_id: mine }),
    ];
    expect(sort_backup_configs(list, mine).map((c) => c.display_name)).toEqual([
      "mine-a",
      "mine-b",
      "mine-off",
      "other-active",
      "no-device",
      "other-off",
    ]);
    // No device id never matches, not even an empty machine id.
    expect(sort_backup_configs([config({ display_name: "n", is_active: false }), config({ display_name: "m" })], "")[0].display_name).toBe(
      "m",
    );
  });

  test.each([
    ["5f2b8c1e-7a34-4d9b-b1c6-0e8f2a4d6c13", "5f2b8c1e-7a3"],
    ["short", "short"],
    ["😀😀😀😀😀😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀😀😀😀😀😀"],
    [undefined, "Unknown device"],
  ])("Device: %s", (dev, label) => expect(device_label(dev)).toBe(label));

  test.each([
    ["completed", "Completed", "success", "success"],
    ["completed_with_errors", "Completed with errors", "warning", "warning"],
    ["failed", "Failed", "error", "error"],
    ["interrupted", "Interrupted", "error", "warning"],
    ["running", "Running", "warning", "warning"],
    ["in_progress", "Running", "warning", "warning"],
    ["queued", "Unknown", "warning", "warning"],
    ["Completed", "Unknown", "warning", "warning"],
  ])("status %s", (status, label, list_tone, detail_tone) => {
    expect(display_job_status(status)).toBe(label);
    expect(list_pill_tone(status)).toBe(list_tone);
    expect(detail_pill_tone(status)).toBe(detail_tone);
  });

  test.each<[string, ReportStatusFilter[]]>([
    ["completed", ["All", "Completed"]],
    ["completed_with_errors", ["All", "WithErrors"]],
    ["failed", ["All", "Failed"]],
    ["interrupted", ["All", "Failed"]],
    ["queued", ["All", "Running"]],
    ["in_progress", ["All", "Running"]],
    ["abandoned", ["All"]],
  ])("filters admitting %s", (status, admitted) => {
    const all: ReportStatusFilter[] = ["All", "Completed", "WithErrors", "Failed", "Running"];
    expect(all.filter((f) => report_status_matches(status, f))).toEqual(admitted);
  });

  const configs = [config({ config_id: id(2), physical_device_id: "secret-device-id", storage_type: "Sftp" })];
  test.each([
    ["COMPLETED_WITH", "completed_with_errors", true],
    ["  DOCUM  ", "completed", true],
    ["sftp server", "completed", true],
    ["/home/alex", "completed", true],
    ["2025-01-14", "completed", true],
    ["00000000", "completed", true],
    ["00000000-0000", "completed", false],
    ["secret-device", "completed", false],
    ["", "failed", true],
    ["Completed with errors", "completed_with_errors", false],
  ])("query %j on a %s job: %s", (q, status, hit) => {
    const ident = backup_report_identity(configs, id(2));
    expect(backup_report_matches_query(q, ident, status, "2025-01-14 10:00 PM", id(77))).toBe(hit);
  });

  test("a job of a configuration that is gone", () => {
    expect(backup_report_identity(configs, id(3))).toEqual({
      backup: "Unknown backup",
      source: "Unknown source",
      storage: "Unknown storage",
      device: "Unknown device",
    });
  });

  test.each([
    ["completed", 400, 399, "0.2% saved"], // 0.25 exactly: ties to even, toFixed says 0.3
    ["completed", 1000, 250, "75.0% saved"],
    ["completed", 100, 0, "100.0% saved"],
    ["failed", 100, 0, "No data stored"],
    ["completed", 0, 0, "No source data"],
    ["completed", 100, 150, "0.0% saved"],
  ])("savings of a %s job %d → %d", (status, original, stored, label) =>
    expect(backup_savings_label(status, original, stored)).toBe(label),
  );

  test.each([
    ["2025-01-01T10:00:00Z", "2025-01-01T10:00:59.999Z", "59s"],
    ["2025-01-01T10:00:00Z", "2025-01-01T10:01:01Z", "1m 1s"],
    ["2025-01-01T10:00:00Z", "2025-01-01T12:05:03Z", "125m 3s"],
    ["2025-01-01T10:00:00Z", "2025-01-01T09:00:00Z", "0s"],
    ["2025-01-01T10:00:00Z", undefined, "In progress"],
  ])("%s → %s", (start, end, label) => expect(report_duration_label(at(start), end ? at(end) : undefined)).toBe(label));

  test.each([
    [23, 3, 3, "Showing 21–23 of 23"],
    [23, 1, 3, "Showing 1–10 of 23"],
    [10, 1, 1, "Showing 1–10 of 10"],
    [0, 1, 0, undefined],
  ])("%d jobs, page %d", (total, page, pages, text) => {
    expect(page_count(total)).toBe(pages);
    if (text) expect(paging_text(page, total)).toBe(text);
  });

  test("a live row shows the running backup's figures, any other row its own", () => {
    const p = { ...default_backup_progress(), total_files: 40, uploaded_bytes: 300, finished_file_bytes: 1200 };
    const job = { status: "queued", total_files: 1, original_bytes: 10, uploaded_bytes: 10 };
    expect(backup_row_figures(job, p)).toEqual({ files: 40, stored: 300, savings: "75.0% saved" });
    expect(backup_row_figures({ ...job, status: "completed" }, p)).toEqual({ files: 1, stored: 10, savings: "0.0% saved" });
  });
});

describe("job details", () => {
  test.each([
    ["C:\\Users\\user\\Documents\\a.txt", "Documents"],
    ["/Users/user/Documents/work/a.txt", "~/…/work"],
    ["/home/alex/Documents/a.txt", "~/…/Documents"],
    ["/Users/ann/a.txt", "ann"],
    ["/srv/data/a.txt", "data"],
    ["a.txt", ""],
  ])("file_parent_dir(%j) = %j", (path, dir) => expect(file_parent_dir(path)).toBe(dir));

  test.each([
    ["configured_storage", "restored/u1/", "C:\\Data", "C:\\Data\\sub\\f.txt", "restored/u1/sub/f.txt"],
    ["configured_storage", "restored/u1", "/home/a", "/home/a", "restored/u1"],
    ["configured_storage", "p", "/src", "/elsewhere/f.txt", "p/elsewhere/f.txt"],
    ["configured_storage", undefined, "/src", "/src/f.txt", "/src/f.txt"],
    ["custom_path", "/out/", "/src", "/src/sub/f.txt", "/out/sub/f.txt"],
    ["custom_path", undefined, "/src", "/src/f.txt", "/src/f.txt"],
    ["download_folder", undefined, "/src", "/src/sub/f.txt", "sub/f.txt"],
    ["original_path", undefined, "/src", "/src/sub/f.txt", "/src/sub/f.txt"],
  ])("%s %j %j %j", (type, prefix, source, path, out) => expect(fallback_restore_destination_path(type, prefix, source, path)).toBe(out));

  test.each([
    ["5f2b8c1e-7a34-4d9b", "5f2b8c1e"],
    ["work-laptop1", "work-laptop1"],
  ])("short_device_label(%s)", (d, l) => expect(short_device_label(d)).toBe(l));

  test.each([
    ["running", "InProgress", true],
    ["in_progress", "InProgress", true],
    ["uploading", "InProgress", false],
    ["uploading", "All", true],
    ["skipped", "Skipped", true],
  ] as const)("file %s under %s: %s", (status, filter, hit) => expect(file_status_matches(status, filter)).toBe(hit));

  const job: DecryptedBackupJobDetail = {
    id: id(1),
    backup_config_id: id(2),
    status: "queued",
    total_files: 4,
    total_files_succeeded: 1,
    total_files_failed: 1,
    original_bytes: 0,
    uploaded_bytes: 0,
    deduplicated_bytes: 0,
    deduplicated_chunks: 0,
    started_at: at("2025-01-01T00:00:00Z"),
    files: [],
  };
  test("a queued job that stored nothing is still calculating", () => {
    const f = detail_figures(job, false, default_backup_progress());
    expect([f.stored, f.saved, f.total_files, f.files_completed]).toEqual(["Calculating...", "Calculating...", 4, 1]);
  });
  test("a finished job: saved bytes and percentage, never below 0", () => {
    const f = detail_figures({ ...job, status: "completed", original_bytes: 2048, uploaded_bytes: 1024 }, false, default_backup_progress());
    expect(f.saved).toBe("1.0 KB (50.0%)");
    expect(
      detail_figures({ ...job, status: "completed", original_bytes: 100, uploaded_bytes: 300 }, false, default_backup_progress()).saved,
    ).toBe("0 B (0.0%)");
  });
  test("live now: the running backup's figures", () => {
    const p = {
      ...default_backup_progress(),
      total_files: 9,
      files_completed: 3,
      files_failed: 1,
      uploaded_bytes: 512,
      total_bytes: 4096,
      finished_file_bytes: 2048,
    };
    expect(detail_figures(job, true, p)).toEqual({
      total_files: 9,
      files_completed: 3,
      files_failed: 1,
      stored: "512 B",
      original: "4.0 KB",
      skipped: "0 B",
      saved: "1.5 KB (75.0%)",
    });
    expect(detail_figures(job, true, { ...p, finished_file_bytes: 0 }).saved).toBe("Calculating...");
  });
});

describe("file types", () => {
  test.each([
    ["C:\\Users\\a\\Docs\\Report.PDF", "Documents", "pdf"],
    ["photo.JPG", "Images", "image"],
    ["Makefile", "All", "other"],
    ["zip", "Archives", "archive"],
    ["key", "Documents", "other"],
    ["archive.tar.gz", "Archives", "archive"],
    ["main.ts", "Videos", "code"],
    ["table.csv", "Documents", "data"],
    ["/p/.hidden", "All", "other"],
    ["dot.", "All", "other"],
    ["İMG.PNG", "Images", "image"],
  ])("%s: group %s, icon %s", (path, group, icon) => {
    expect(file_type_group(path)).toBe(group);
    expect(file_icon_kind(path.replace(/\\/g, "/").split("/").pop()!)).toBe(icon);
  });

  test.each([
    ["/p/node_modules/x/index.js", true],
    ["/p/.git/config", true],
    ["/p/bin/obj/a.txt", true],
    ["/p/build/main.o", true],
    ["/Users/a/.DS_Store", true],
    ["C:\\proj\\.VSCODE\\settings.json", true],
    ["/p/objects/a.txt", false],
    ["/p/a.pyc.txt", false],
    ["/p//x.txt", false],
  ])("%s is a system file: %s", (path, system) => expect(is_system_file(path)).toBe(system));
});

describe("filter_files", () => {
  const files = [
    file("/home/a/reports/x.txt", { id: 1 }),
    file("/home/a/.DS_Store", { id: 2 }),
    file("/home/a/pic.png", { id: 3 }),
    file("/home/a/Ärger.md", { id: 4 }),
  ];
  const ids = (fs: BackedUpFile[]) => fs.map((f) => Number.parseInt(f.file_id.slice(-4), 16));
  test.each([
    ["", "All", false, [1, 3, 4]],
    ["", "All", true, [1, 2, 3, 4]],
    ["ds_store", "All", false, [2]],
    ["REPORT", "All", false, [1]],
    ["ärger", "All", false, [4]],
    ["", "Images", false, [3]],
    ["a", "Documents", false, [1, 4]],
  ] as const)("query %j, group %s, system %s", (q, g, sys, out) => expect(ids(filter_files(files, q, g, sys))).toEqual(out));
});

describe("sort_files", () => {
  test("code-point order is not UTF-16 order", () => {
    expect("😀" < "\uFFFD").toBe(true);
    expect(compare_code_points("😀", "\uFFFD")).toBeGreaterThan(0);
    expect(compare_code_points("B", "a")).toBeLessThan(0);
    expect(compare_code_points("ab", "abc")).toBeLessThan(0);
    expect(compare_code_points("\uE000", "\uD7FF")).toBeGreaterThan(0);
  });

  const names = (fs: BackedUpFile[]) => fs.map((f) => f.path);
  test.each<[SortField, SortDirection, string[]]>([
    ["Name", "Ascending", ["/a", "/B", "/c", "/\uFFFD", "/😀"]],
    ["Name", "Descending", ["/😀", "/\uFFFD", "/c", "/B", "/a"]],
    ["Size", "Ascending", ["/c", "/\uFFFD", "/a", "/B", "/😀"]],
    // Equal sizes keep their input order in both directions.
    ["Size", "Descending", ["/😀", "/a", "/B", "/c", "/\uFFFD"]],
    ["Date", "Ascending", ["/\uFFFD", "/c", "/B", "/a", "/😀"]],
    ["Date", "Descending", ["/😀", "/a", "/B", "/c", "/\uFFFD"]],
  ])("%s %s", (field, dir, order) => {
    const list = [
      file("/😀", { size: 9, dates: ["2025-03-01T00:00:00Z"] }),
      file("/a", { size: 5, dates: ["2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z"] }),
      file("/B", { size: 5, dates: ["2025-01-15T00:00:00Z"] }),
      file("/c", { size: 1, dates: ["2025-01-10T00:00:00Z"] }),
      file("/\uFFFD", { size: 1, dates: [] }),
    ];
    sort_files(list, field, dir);
    expect(names(list)).toEqual(order);
  });
});

describe("folder tree", () => {
  // The tree as nested plain objects, names in drawing order.
  const shape = (t: FileTree): unknown => tree_entries(t).map((n) => (n.kind === "File" ? n.name : { [n.name]: shape(n.children) }));

  test.each([
    ["the source prefix is plain text", "/home/a/Docs", ["/home/a/Docs/x.txt", "/home/a/Docs2/y.txt"], [{ "2": ["y.txt"] }, "x.txt"]],
    ["a double slash makes an empty folder", "/home/a/Docs", ["/home/a/Docs//x.txt", "/home/a/Docs/x.txt"], [{ "": ["x.txt"] }, "x.txt"]],
    ["a file first drops what would go below it", "/s", ["/s/a", "/s/a/b"], ["a"]],
    ["a file replaces the folder of its name", "/s", ["/s/a/b", "/s/a"], ["a"]],
    [
      "names in code-point order, folders among files",
      "/s",
      ["/s/b", "/s/a/x", "/s/B", "/s/😀", "/s/\uFFFD"],
      ["B", { a: ["x"] }, "b", "\uFFFD", "😀"],
    ],
    ["a path outside the source keeps its folders", "/s", ["/t/u.txt"], [{ t: ["u.txt"] }]],
  ])("%s", (_, source, paths, expected) => {
    expect(
      shape(
        build_file_tree(
          paths.map((p, i) => file(p, { id: i + 1 })),
          source,
        ),
      ),
    ).toEqual(expected);
  });

  test("files are collected depth first in drawing order", () => {
    const t = build_file_tree(
      ["/s/z.txt", "/s/m/b.txt", "/s/m/a.txt", "/s/A.txt"].map((p, i) => file(p, { id: i + 1 })),
      "/s",
    );
    expect(collect_files_from_tree(t).map((f) => f.path)).toEqual(["/s/A.txt", "/s/m/a.txt", "/s/m/b.txt", "/s/z.txt"]);
  });

  test.each([
    [[], [], false, false],
    [["a", "b", "c"], ["b"], false, true],
    [["a", "b", "c"], ["a", "b", "c", "z"], true, false],
    [["a"], ["z"], false, false],
  ])("folder %j with %j selected", (ids, sel, checked, indeterminate) =>
    expect(folder_check_state(ids, new Set(sel))).toEqual({ checked, indeterminate }),
  );
});

describe("windowing", () => {
  test.each([
    [0, 600, 36, 1000, 0, 37],
    [3600, 600, 36, 1000, 90, 127],
    [0, 600, 36, 10, 0, 10],
    [36 * 995, 600, 36, 1000, 985, 1000],
    [0, 844, 56, 500, 0, 36],
    [99999, 600, 36, 0, 0, 0],
  ])("scrolled %d in %d px of %d px rows, %d files", (top, h, rh, n, start, end) => {
    const w = visible_window(top, h, rh, n);
    expect([w.start, w.end]).toEqual([start, end]);
    expect(w.top).toBe(start * rh);
    expect(w.bottom).toBe((n - end) * rh);
    expect(end - start).toBeLessThanOrEqual(Math.ceil(h / rh) + 20);
  });
});

describe("versions, selection and the footer", () => {
  test.each([
    [{ kind: "VerifiedOnRemoteStorage" }, "VerifiedOnRemoteStorage"],
    [{ kind: "UploadFailed", reason: 'a "b" c\\d' }, 'UploadFailed("a \\"b\\" c\\\\d")'],
    [{ kind: "VerifiedOnRemoteStorageFailed", reason: "line\nbreak" }, 'VerifiedOnRemoteStorageFailed("line\\nbreak")'],
  ] as const)("%j", (status, text) => expect(version_status_text(status)).toBe(text));

  test("binning a version removes it everywhere, then files left without one", () => {
    const a = file("/a", { id: 1, dates: ["2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z"] });
    const b = file("/b", { id: 2 });
    const left = without_version([a, b], b.versions[0].version_id);
    expect(left.map((f) => f.path)).toEqual(["/a"]);
    expect(left[0]).toBe(a);
    const one = without_version([a], a.versions[0].version_id);
    expect(one[0].versions.map((v) => v.version)).toEqual([2]);
  });

  test("a bulk action takes the loaded files in UUID byte order and skips the rest", () => {
    const files = [file("/x", { id: 0xb }), file("/y", { id: 0x2 }), file("/z", { id: 0xa, dates: [] })];
    const chosen = selected_files(new Set([id(0xb), id(0x99), id(0xa), id(0x2)]), files);
    expect(chosen.map((f) => f.path)).toEqual(["/y", "/z", "/x"]);
    expect(newest_selections(chosen).map((s) => s.file_path)).toEqual(["/y", "/x"]);
    expect(selected_files(["00000000-0000-4000-8000-00000000000B"], files).map((f) => f.path)).toEqual(["/x"]);
  });

  test.each([
    [50, 1234, true, false, "Showing 50 of 1234 files"],
    [250, 1234, true, true, "Loading files... 250 of 1234 loaded"],
    [1234, 1234, false, false, "1234 files"],
    [60, undefined, true, true, "Loading files... 60 loaded"],
    [60, undefined, false, false, "60 files loaded"],
  ])("%d loaded of %s, more %s, fetching %s", (n, total, more, fetching, text) => expect(footer_text(n, total, more, fetching)).toBe(text));

  test.each([
    [3, 120, 900, true, "3 selected (120 of 900 loaded)"],
    [3, 120, 900, false, "3 selected"],
    [3, 120, undefined, true, "3 selected"],
  ])("%d selected", (s, n, total, more, text) => expect(bulk_text(s, n, total, more)).toBe(text));
});
