// The main views: unlock into the dashboard, run a backup and follow it (one file fails), read
// the reports (page 3, a search, a filter) and the running job's detail while it refreshes
// itself, browse 1,234 files as a list and a folder tree, restore a folder to a path of one's
// own, bin a version and bring it back, move three files to the bin with one refusal, follow
// a tray navigation and lock. The narrow window shows the bottom bar and the folded summary.
import { run_walk } from "../harness.mjs";
import { focused_text, hold_key, keyboard_stays_in_dialog, name_fits, steps } from "../steps.mjs";

const MACHINE = "5f2b8c1e-7a34-4d9b-b1c6-0e8f2a4d6c13";
const OTHER_MACHINE = "a1f04c77-9b2e-4d31-8c5a-7e6f5d4c3b2a";
const DOCS = "6f1e3a5c-2b7d-4e9f-8a0c-1d2e3f4a5b6c";
const STUDIO = "7a2f4b6d-3c8e-4f0a-9b1d-2e3f4a5b6c7d";
const S3 = "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed";
const DRIVE = "2b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed";
const USB = "3b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed";
const SOURCE = "/home/alex/Documents";
const ACCOUNT_PASSWORD = "account-pass-1";
const ENCRYPTION_PASSWORD = "Old-Encryption-Pass-1";

const hex = (n, width) => n.toString(16).padStart(width, "0");
const id = (prefix, n) => `${prefix}-0000-4000-8000-${hex(n, 12)}`;
// Ids whose first group differs, as the short job ids of the reports show it.
const job_id = (n) => `${hex((Math.imul(n + 1, 2654435761) >>> 0) % 0xffffffff, 8)}-4c5b-4a69-8b7c-${hex(n, 12)}`;
// A small deterministic sequence for sizes and dates.
let seed = 7;
const rand = (n) => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed % n;
};
const day = (d, h = 21) => new Date(Date.UTC(2024, 0, 1 + d, h, rand(60), rand(60))).toISOString().replace(/\.\d+Z$/, "Z");

// A name of 250 bytes without a space to break at: the layout must cut or wrap it.
const LONG_NAME = "0_Scan_of_the_signed_rental_contract_with_all_appendices_and_the_handover_report_".repeat(4).slice(0, 246) + ".pdf";
if (Buffer.byteLength(LONG_NAME) !== 250) throw new Error("the long name is not 250 bytes");

// ---- the catalogue of the Documents configuration: 1,234 files ----
function folder(dir, count, name) {
  return Array.from({ length: count }, (_, i) => `${dir}/${name(i)}`);
}
const paths = [
  ...folder("Taxes", 12, (i) => [`${2014 + i}-return.pdf`, `${2014 + i}-summary.xlsx`, `${2014 + i}-deductions.csv`][i % 3]),
  ...folder("Receipts", 3, (i) => `receipt-0${i + 1}.pdf`),
  ...folder("Photos/2023", 300, (i) => `IMG_${hex(4000 + i, 4)}.${["jpg", "heic", "png"][i % 3]}`),
  ...folder("Photos/2024", 300, (i) => `IMG_${5000 + i}.jpg`),
  ...folder("Projects/site/src", 240, (i) => `module-${i}.${["ts", "tsx", "css", "json"][i % 4]}`),
  ...folder("Projects/site/node_modules/left-pad", 40, (i) => `part-${i}.js`),
  ...folder("Music", 150, (i) => `track-${String(i + 1).padStart(3, "0")}.${i % 5 === 0 ? "flac" : "mp3"}`),
  ...folder("Videos", 30, (i) => `clip-${i + 1}.mp4`),
  ...folder("Archive", 50, (i) => `backup-${2000 + i}.${i % 2 ? "zip" : "tar.gz"}`),
  ...folder("Notes", 106, (i) => (i === 0 ? "😀 ideas.md" : i === 1 ? LONG_NAME : `note-${i}.${i % 3 ? "md" : "txt"}`)),
  ".DS_Store",
  "locked.db",
  "Lebenslauf Ärger.docx",
];
if (paths.length !== 1234) throw new Error(`the catalogue holds ${paths.length} files`);

function catalogue_file(path, n) {
  const size = 1024 + rand(40_000_000);
  const count = 1 + (n % 3 === 0 ? 2 : n % 5 === 0 ? 1 : 0);
  const versions = Array.from({ length: count }, (_, k) => ({
    version_id: id("e0000000", n * 4 + k),
    version: k + 1,
    size: size - (count - 1 - k) * 512,
    status: "VerifiedOnRemoteStorage",
    created_at: day((n % 300) + k * 3),
  }));
  if (path === "Notes/note-7.md") versions[versions.length - 1].status = { UploadFailed: 'connection reset by "peer"' };
  return {
    file_id: id("f0000000", n),
    encrypted_name: [n & 255, (n >> 8) & 255],
    name_nonce: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11],
    blind_index: [(n >> 8) & 255, n & 255, 170],
    path: `${SOURCE}/${path}`,
    size,
    file_updated_at: day(n % 300),
    versions,
  };
}
// The service lists in an order of its own: spread the folders over the pages.
const docs_files = paths
  .map(catalogue_file)
  .sort((a, b) => ((a.blind_index[1] * 37) % 251) - ((b.blind_index[1] * 37) % 251) || a.file_id.localeCompare(b.file_id));
const studio_files = ["Projects/app/main.swift", "Projects/app/README.md", "Design/logo.svg", "Design/cover.png"].map((p, i) => ({
  ...catalogue_file(p, 5000 + i),
  path: `/Users/alex/${p}`,
}));

// ---- 22 finished jobs; the walk's own backup makes 23 ----
const STATUSES = {
  2: "completed_with_errors",
  4: "failed",
  6: "queued",
  9: "interrupted",
  19: "completed_with_errors",
  20: "interrupted",
};
const backup_jobs = Array.from({ length: 22 }, (_, i) => {
  const status = STATUSES[i] || "completed";
  const started = new Date(Date.UTC(2025, 0, 14 - i, 21, 0, 0));
  const secs = 40 + rand(3000);
  const original = 50_000_000 + rand(900_000_000);
  return {
    id: job_id(100 + i),
    backup_config_id: i % 4 === 1 ? STUDIO : DOCS,
    status,
    total_files: 20 + rand(400),
    original_bytes: status === "failed" ? 0 : original,
    uploaded_bytes: status === "failed" ? 0 : Math.floor(original * (0.2 + rand(60) / 100)),
    deduplicated_bytes: rand(10_000_000),
    started_at: started.toISOString().replace(/\.\d+Z$/, "Z"),
    completed_at: status === "queued" ? null : new Date(started.getTime() + secs * 1000).toISOString().replace(/\.\d+Z$/, "Z"),
    error_message: status === "failed" ? "Storage unreachable: connection timed out" : null,
  };
});

const restore_jobs = [
  {
    id: job_id(900),
    backup_config_id: DOCS,
    overwrite_behavior: "KeepBoth",
    destination_type: "custom_path",
    destination_storage_id: null,
    destination_prefix: "/home/alex/Restored",
    status: "completed",
    total_files: 2,
    original_bytes: 5_244_928,
    restored_bytes: 5_242_880,
    started_at: "2025-01-12T18:02:00Z",
    completed_at: "2025-01-12T18:03:10Z",
    files: [
      {
        id: id("d0000000", 1),
        file_path: `${SOURCE}/Taxes/2020-return.pdf`,
        destination_path: "/home/alex/Restored/Taxes/2020-return.pdf",
        original_size: 5_242_880,
        restored_size: 5_242_880,
        total_chunks: 2,
        chunks_completed: 2,
        status: "completed",
        error_message: null,
      },
      {
        id: id("d0000000", 2),
        file_path: `${SOURCE}/Taxes/.DS_Store`,
        destination_path: null,
        original_size: 2_048,
        restored_size: 0,
        total_chunks: 1,
        chunks_completed: 0,
        status: "failed",
        error_message: "chunk missing on storage",
      },
      {
        id: id("d0000000", 3),
        file_path: `${SOURCE}/Taxes/2021-return.pdf`,
        destination_path: "/home/alex/Restored/Taxes/2021-return.pdf",
        original_size: 4_096,
        restored_size: 0,
        total_chunks: 0,
        chunks_completed: 0,
        status: "skipped",
        error_message: null,
      },
      {
        id: id("d0000000", 4),
        file_path: `${SOURCE}/Taxes/2022-summary.xlsx`,
        destination_path: "/home/alex/Restored/Taxes/2022-summary.xlsx",
        original_size: 8_192,
        restored_size: 0,
        total_chunks: 1,
        chunks_completed: 0,
        status: "failed",
        error_message: "Permission denied (os error 13)",
      },
    ],
  },
];

const config_record = (over) => ({
  storage_id: S3,
  source_directory: SOURCE,
  config_id: DOCS,
  display_name: "Documents",
  storage_type: "Aws",
  config: { nonce: "AAECAwQFBgcICQoL", ciphertext: "c2VjcmV0", algorithm: "Aes256Gcm" },
  local_device_id: "0e4c2b7a-91d3-4f56-8a2b-3c4d5e6f7081",
  physical_device_id: MACHINE,
  is_active: true,
  cleanup_type: "NoCleanup",
  exclusion_config: { entries: [] },
  ...over,
});

const ALEX = {
  user_id: "7d3f1c2a-5b6e-4f80-9a1b-2c3d4e5f6a7b",
  name: "Alex Morgan",
  email: "alex@example.com",
  password: ACCOUNT_PASSWORD,
  verified: true,
  verification_code: "111111",
  encryption_password: ENCRYPTION_PASSWORD,
  recovery_key: "TQRW-K7Q2-M9XD-4HPL-Z3NB-WT6C",
  policies: [],
  devices: [
    {
      id: "0e4c2b7a-91d3-4f56-8a2b-3c4d5e6f7081",
      physical_device_id: MACHINE,
      display_name: "work-laptop",
      platform: "linux",
      created_at: "2024-11-02T10:00:00Z",
    },
  ],
  storages: [
    { id: S3, name: "Offsite S3", storage_type: "Aws", status: "Active" },
    { id: DRIVE, name: "Team Drive", storage_type: "GoogleDrive", status: "AuthTokenExpired" },
    { id: USB, name: "USB drive", storage_type: "LocalFilesystem", status: "Active" },
  ],
  configs: [
    config_record({
      config_id: STUDIO,
      display_name: "Studio Mac",
      source_directory: "/Users/alex",
      storage_id: DRIVE,
      storage_type: "GoogleDrive",
      physical_device_id: OTHER_MACHINE,
      local_device_id: "9e4c2b7a-91d3-4f56-8a2b-3c4d5e6f7081",
    }),
    config_record({}),
  ],
  files: { [DOCS]: docs_files, [STUDIO]: studio_files },
  backup_jobs,
  restore_jobs,
};

const scenario = {
  accounts: [ALEX],
  machine_id: MACHINE,
  hostname: "work-laptop",
  now_text: "2025-01-15T09:30:00Z",
  bin_failures: [`${SOURCE}/Receipts/receipt-02.pdf`],
  stats: {
    total_files_protected: 1238,
    total_original_bytes: 5_368_709_120,
    total_uploaded_bytes: 3_328_599_654,
    total_deduplicated_bytes: 1_073_741_824,
    active_backup_configs: 2,
    total_backup_jobs: 22,
    total_restore_jobs: 1,
  },
  secrets: [ACCOUNT_PASSWORD, ENCRYPTION_PASSWORD],
};

const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__vm_fake.emit(e, p), [event, payload]);
const MB = 1024 * 1024;

await run_walk(
  "main_views",
  scenario,
  async (walk, page) => {
    const { see, fill, click, calls, last_call, settle, sign_in_and_unlock, assert } = steps(walk, page);
    const count = (selector) => page.locator(selector).count();
    const text_of = (testid) => page.getByTestId(testid).first().innerText();
    // Two boxes that share no pixel.
    const apart = async (a, b) => {
      const [p, q] = [await a.boundingBox(), await b.boundingBox()];
      const overlap = p.x < q.x + q.width && q.x < p.x + p.width && p.y < q.y + q.height && q.y < p.y + p.height;
      assert.ok(!overlap, `${JSON.stringify(p)} overlaps ${JSON.stringify(q)} at ${page.viewportSize().width} px`);
    };
    // From the top of the page, where the side panel stands in a full-page picture.
    const shot = async (name, opts) => {
      await settle();
      await page.evaluate(() => window.scrollTo(0, 0));
      await walk.shot(name, opts);
    };

    // ---- unlock into the dashboard ----
    await sign_in_and_unlock(ALEX.email, ACCOUNT_PASSWORD, ENCRYPTION_PASSWORD);
    await page.getByTestId("view-dashboard").waitFor();
    await see("1238 files protected across 2 active configs");
    await see("38.0%");
    await see("3.10 GB");
    await see("Backup ready");
    // Only this computer's active configuration gets a quick backup.
    assert.equal(await count('[data-testid="quick-backup-button"]'), 1);
    await shot("dashboard");

    // The narrow window: the bottom bar, and the summary folded until its header is pressed.
    await page.setViewportSize({ width: 390, height: 844 });
    assert.equal(await page.getByTestId("bottom-bar").isVisible(), true);
    assert.equal(await page.getByTestId("side-panel").isVisible(), false);
    const summary = page.locator(".security-header");
    assert.equal(await summary.getAttribute("aria-expanded"), "false");
    assert.equal(await page.locator(".security-rows").isVisible(), false);
    await shot("dashboard-narrow");
    await summary.click();
    assert.equal(await page.locator(".security-rows").isVisible(), true);
    await shot("dashboard-narrow-summary-open");
    await summary.click();
    await page.setViewportSize({ width: 1280, height: 800 });
    // From 768 px on the rows show whatever the header says.
    assert.equal(await page.locator(".security-rows").isVisible(), true);

    // ---- Backups: run a backup and follow it ----
    await page.getByRole("button", { name: "Backup", exact: true }).first().click();
    await page.getByTestId("view-backup").waitFor();
    await see("Not this device");
    const cards = await page.getByTestId("backup-config-card").allInnerTexts();
    assert.match(cards[0], /^Documents/, "this computer's configuration comes first");
    assert.match(cards[0], /Device: 5f2b8c1e-7a3\n/);
    assert.match(cards[0], /Encryption: AES-256-GCM/);
    await shot("backups", { narrow: true });
    await page.getByTestId("backup-run-now").click();
    await page.getByTestId("running-pill").waitFor();
    assert.deepEqual(last_call("start_backup_command").args, { request: { config_id: DOCS } });
    await see("Starting...");

    const events = [
      { ConfigLoaded: { config_id: DOCS, storage_id: S3 } },
      { IndexUpdated: { files_updated: 1234, files_failed: 0 } },
      { CandidatesFound: { total_files: 40, total_bytes: 120 * MB } },
    ];
    // Another computer's collection holds the storage: the run waits, and says for what.
    for (const e of events) await emit(page, "backup-progress", e);
    await emit(page, "backup-progress", { WaitingForCollection: { lock_renewed_at: new Date(Date.now() - 4 * 60_000).toISOString() } });
    await see(
      /^Waiting for a garbage collection on this storage to finish \(its lock was last renewed at \d{4}-\d\d-\d\d \d\d:\d\d( [AP]M)?\)$/,
    );
    await shot("backup-waiting");
    events.length = 0;
    for (let i = 0; i < 12; i++) {
      const file_path = i === 3 ? `${SOURCE}/Notes/${LONG_NAME}` : `${SOURCE}/Taxes/${2014 + i}-scan-${i}.pdf`;
      events.push({ FileStarted: { file_path, file_size: 3 * MB, version: 2 } });
      events.push({
        ChunkUploaded: {
          file_path,
          chunk_index: 0,
          chunk_size: 3 * MB,
          uploaded_size: 2 * MB,
          deduplicated: false,
          bytes_uploaded: 2 * MB,
          file_size: 3 * MB,
        },
      });
      events.push({ FileCompleted: { file_path, total_chunks: 2, uploaded_bytes: 2 * MB, deduplicated_bytes: MB } });
    }
    events.push({ FileFailed: { file_path: `${SOURCE}/locked.db`, reason: "Permission denied (os error 13)" } });
    events.push({ FileStarted: { file_path: `${SOURCE}/Videos/clip-1.mp4`, file_size: 8 * MB, version: 1 } });
    events.push({
      ChunkUploaded: {
        file_path: `${SOURCE}/Videos/clip-1.mp4`,
        chunk_index: 0,
        chunk_size: 4 * MB,
        uploaded_size: 3 * MB,
        deduplicated: false,
        bytes_uploaded: 3 * MB,
        file_size: 8 * MB,
      },
    });
    for (const e of events) await emit(page, "backup-progress", e);
    await see("Encrypting and uploading 12 of 40 files");
    await see("clip-1.mp4");
    assert.equal(await page.getByRole("progressbar", { name: "30% complete" }).count(), 1);
    assert.equal((await text_of("status-line")).trim(), "Backup running");
    assert.equal(await page.getByTestId("backup-run-now").count(), 0, "the running card shows its pill instead");
    await shot("backup-running");

    await page.getByRole("button", { name: "Dashboard", exact: true }).first().click();
    await page.getByTestId("backup-progress").waitFor();
    await see("Running...");
    assert.equal(await page.getByTestId("quick-backup-button").isDisabled(), true);
    await shot("dashboard-running");

    // ---- Reports ----
    await click("View All →");
    await page.getByTestId("backup-reports").waitFor();
    assert.deepEqual(last_call("list_backup_jobs").args, { request: { page: 1, page_size: 10 } });
    await see("Showing 1–10 of 23");
    await click("Next");
    await see("Showing 11–20 of 23");
    await click("Next");
    await see("Showing 21–23 of 23");
    assert.deepEqual(last_call("list_backup_jobs").args, { request: { page: 3, page_size: 10 } });
    assert.equal(await page.getByRole("button", { name: "Next", exact: true }).isDisabled(), true);
    assert.equal(await page.locator('tr[data-testid="backup-report-row"]').count(), 3);
    await shot("reports-page-3");
    await page.getByLabel("Search backup reports", { exact: true }).fill("COMPLETED_WITH");
    assert.equal(await page.locator('tr[data-testid="backup-report-row"]').count(), 1);
    await page.locator("tbody").getByText("Completed with errors", { exact: true }).first().waitFor();
    await shot("reports-search");
    await page.getByRole("button", { name: "Failed", exact: true }).click();
    await see("No backup reports match the current filters.");
    await page.getByRole("button", { name: "Clear search", exact: true }).click();
    assert.equal(await page.locator('tr[data-testid="backup-report-row"]').count(), 1);
    await page.locator("tbody").getByText("Interrupted", { exact: true }).first().waitFor();
    await shot("reports-failed-filter");
    const list_calls = calls("list_backup_jobs").length;
    await click("Prev");
    await click("Prev");
    await see("Showing 1–10 of 23");
    assert.equal(calls("list_backup_jobs").length, list_calls + 2, "search and filter load nothing");
    await page.getByRole("button", { name: "Running", exact: true }).click();
    const running_rows = page.locator('tr[data-testid="backup-report-row"]');
    assert.equal(await running_rows.count(), 2, "the running job and a queued one");
    assert.match(await running_rows.nth(1).innerText(), /Unknown/);
    await shot("reports-running", { narrow: true });

    // ---- the running job's detail: it refetches every 5 s, and once when the backup ends ----
    await running_rows.first().click();
    await page.getByTestId("backup-job-detail").waitFor();
    await see("In progress");
    await see("Files failed");
    const now = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(now + 200);
    const fetched = calls("get_backup_job_detail").length;
    await page.clock.runFor(5100);
    await settle();
    assert.equal(calls("get_backup_job_detail").length, fetched + 1, "one refetch after 5 s");
    await page.clock.runFor(100);
    await shot("job-detail-live");
    const files_completed = (await page.locator(".figure", { hasText: "Files completed" }).innerText()).split("\n").pop();
    assert.equal(files_completed.trim(), "12");
    // The rest of the files, then the end of the backup.
    for (let i = 0; i < 27; i++) {
      const file_path = `${SOURCE}/Photos/2024/IMG_${6000 + i}.jpg`;
      await emit(page, "backup-progress", { FileStarted: { file_path, file_size: 2 * MB, version: 1 } });
      await emit(page, "backup-progress", { FileCompleted: { file_path, total_chunks: 1, uploaded_bytes: 2 * MB, deduplicated_bytes: 0 } });
    }
    await emit(page, "backup-progress", {
      Completed: { total_files: 40, total_bytes: 120 * MB, uploaded_bytes: 78 * MB, deduplicated_bytes: 12 * MB },
    });
    await page.clock.runFor(100);
    await settle();
    assert.equal(calls("get_backup_job_detail").length, fetched + 2, "one fetch when the backup ends");
    await page.clock.runFor(15_000);
    await settle();
    assert.equal(calls("get_backup_job_detail").length, fetched + 2, "no timer once the job is over");
    // A second Completed and late progress change nothing.
    await emit(page, "backup-progress", {
      Completed: { total_files: 40, total_bytes: 120 * MB, uploaded_bytes: 78 * MB, deduplicated_bytes: 12 * MB },
    });
    await emit(page, "backup-progress", { FileFailed: { file_path: `${SOURCE}/late.txt`, reason: "late" } });
    await page.clock.runFor(6000);
    await settle();
    assert.equal(calls("get_backup_job_detail").length, fetched + 2);
    await page.clock.resume();
    await page.locator(".detail-status").getByText("Completed with errors", { exact: true }).waitFor();
    const tray = await page.evaluate(() => window.__vm_fake.tray());
    assert.match(tray.status, /^Last backup: 10:3\d AM$/, `tray label ${tray.status}`);
    await page.locator("summary", { hasText: "Advanced details" }).click();
    await shot("job-detail-finished");
    // The 250-byte name in the job's table and, narrow, in its list.
    for (const [width, height] of [
      [1280, 800],
      [390, 844],
    ]) {
      await page.setViewportSize({ width, height });
      await settle();
      await name_fits(page, LONG_NAME, `the job's files at ${width} px`);
      await page.getByText(LONG_NAME, { exact: true }).locator("visible=true").first().scrollIntoViewIfNeeded();
      await page.screenshot({ path: `${walk.dir}/${String(walk.step_no).padStart(2, "0")}a-job-detail-long-name-${width}.png` });
    }
    await page.setViewportSize({ width: 1280, height: 800 });

    // The restore reports: a finished restore, and a restored file opened.
    await click("Restore reports");
    await page.getByTestId("restore-reports").waitFor();
    await page.locator('tr[data-testid="restore-report-row"]').first().click();
    await page.getByTestId("restore-job-detail").waitFor();
    await see("1 hidden");
    // Each file as it ended: the skipped one reads Skipped, the failed one gives its reason.
    const rows = page.getByTestId("restore-file-row");
    assert.match(await rows.filter({ hasText: "2021-return.pdf" }).innerText(), /Skipped/);
    await see("Permission denied (os error 13)");
    assert.equal(await page.getByText("Unknown", { exact: true }).count(), 0);
    await click("Open");
    await settle();
    assert.deepEqual(last_call("open_restored_file").args, {
      destination_type: "custom_path",
      destination_path: "/home/alex/Restored/Taxes/2020-return.pdf",
      destination_prefix: "/home/alex/Restored",
    });
    await shot("restore-detail");

    // ---- Files ----
    await page.getByRole("button", { name: "Files", exact: true }).first().click();
    await page.getByTestId("backup-card-grid").waitFor();
    const choices = await page.getByTestId("config-choice").allInnerTexts();
    assert.match(choices[0], /Documents\s+This device/);
    await shot("files-configs");
    await page.getByTestId("config-choice").first().click();
    await see("Showing 50 of 1234 files");
    assert.deepEqual(last_call("list_backed_up_files").args, { backup_config_id: DOCS, limit: 50 });
    assert.deepEqual(last_call("list_bin_versions").args, { backup_config_id: DOCS });
    await shot("files-list", { narrow: true });
    await click("Load More");
    await see("Showing 100 of 1234 files");
    const more = last_call("list_backed_up_files").args;
    assert.equal(more.limit, 50);
    assert.ok(Array.isArray(more.cursor) && more.cursor.every(Number.isInteger), "the reply's cursor bytes go back as they came");

    // Back to the configurations and in again: the folder view fetches the rest 200 at a time.
    await click("Configs");
    await page.getByTestId("config-choice").first().click();
    await see("Showing 50 of 1234 files");
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 500);
    await page.getByRole("button", { name: "Folder", exact: true }).click();
    await page.clock.runFor(30);
    await see("Loading files... 250 of 1234 loaded");
    await see("Loading files for folder view... 250 loaded");
    assert.equal(last_call("list_backed_up_files").args.limit, 200);
    await walk.shot("folder-loading");
    await page.clock.resume();
    await see("1234 files");
    await page.getByTestId("folder-tree").waitFor();
    const page_calls = calls("list_backed_up_files");
    const cursors = page_calls.slice(-6).map((c) => JSON.stringify(c.args.cursor));
    assert.equal(new Set(cursors).size, cursors.length, "no page asked for twice");

    // The list draws only the rows in view, even with every file loaded.
    await page.getByRole("button", { name: "List", exact: true }).click();
    await page.getByTestId("file-body").waitFor();
    const body_height = await page.getByTestId("file-body").evaluate((el) => el.clientHeight);
    const limit = Math.ceil(body_height / 36) + 20;
    const drawn = await count('[data-testid="file-row"]');
    assert.ok(drawn > 0 && drawn <= limit, `${drawn} rows drawn, at most ${limit}`);
    await page.getByTestId("file-body").evaluate((el) => (el.scrollTop = 3600));
    await settle();
    assert.ok((await count('[data-testid="file-row"]')) <= limit);
    const top_spacer = await page.getByTestId("file-body").evaluate((el) => el.firstElementChild.getBoundingClientRect().height);
    assert.equal(top_spacer, 90 * 36);
    await page.getByTestId("file-body").evaluate((el) => (el.scrollTop = 0));

    // The 250-byte name in the file list, wide and narrow.
    await page.getByLabel("Search files", { exact: true }).fill("rental_contract");
    for (const [width, height] of [
      [1280, 800],
      [390, 844],
    ]) {
      await page.setViewportSize({ width, height });
      await settle();
      await name_fits(page, LONG_NAME, `the file list at ${width} px`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await shot("files-long-name", { narrow: true, aside: true });
    await page.getByLabel("Search files", { exact: true }).fill("");

    // ---- restore a folder to a path of one's own ----
    await page.getByRole("button", { name: "Folder", exact: true }).click();
    await page.getByTestId("folder-tree").waitFor();
    const taxes = page.getByTestId("folder-row").filter({ hasText: "Taxes" });
    await taxes.getByRole("button", { name: "Restore folder" }).click();
    await page.getByTestId("restore-modal").waitFor();
    // Enter held from the first step goes on to the review, whose confirming button has the
    // focus when nothing is overwritten, and its repeats start nothing.
    assert.equal(await focused_text(page), "Original location");
    await page.getByLabel("Skip existing").check();
    await page.getByRole("button", { name: "Review & Restore" }).focus();
    await hold_key(page, "Enter", 30);
    await see("Confirm Restore");
    assert.equal(await focused_text(page), "Confirm & Restore");
    assert.equal(calls("start_restore_command").length, 0, "a held Enter started the restore");
    await click("Back");
    // The keyboard stays in the dialog; Esc closes it and hands focus back to the button.
    await keyboard_stays_in_dialog(page, "restore-modal");
    await page.keyboard.press("Escape");
    await page.getByTestId("restore-modal").waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Restore folder");
    await taxes.getByRole("button", { name: "Restore folder" }).click();
    await page.getByTestId("restore-modal").waitFor();
    await see(`12 files, `, { exact: false });
    await see("Existing files at the destination will be overwritten. This cannot be undone.");
    // The dialog holds still while its choices change: the panel and its buttons stay where
    // they were when "Skip existing" takes the warning away or a destination brings its
    // fields, and a click beside it no longer closes it once a choice is made.
    const places = () =>
      page.getByTestId("restore-modal").evaluate(async (d) => {
        // Once it has slid in.
        await Promise.all(d.getAnimations({ subtree: true }).map((a) => a.finished));
        return [".dialog-box", ".dialog-foot .btn-secondary", ".dialog-foot .btn-primary"].map((s) => {
          const r = d.querySelector(s).getBoundingClientRect();
          return [r.x, r.y, r.width, r.height].map(Math.round).join(",");
        });
      });
    const placed = await places();
    await shot("restore-overwrite");
    await page.getByLabel("Skip existing").check();
    assert.deepEqual(await places(), placed, "Skip existing moved the dialog");
    await shot("restore-skip-existing");
    for (const choice of ["Keep both (rename new)", "Custom path", "Configured storage", "Downloads folder"]) {
      await page.getByLabel(choice).check();
      assert.deepEqual(await places(), placed, `${choice} moved the dialog`);
    }
    await page.getByLabel("Overwrite", { exact: true }).check();
    await page.mouse.click(24, 420);
    await settle();
    assert.equal(await page.getByTestId("restore-modal").count(), 1, "a click beside the dialog threw the choices away");
    await page.getByLabel("Configured storage").check();
    const options = await page.getByLabel("Restore storage").locator("option").allInnerTexts();
    assert.deepEqual(options, ["Offsite S3 (AWS S3)", "USB drive (Local Filesystem)"]);
    assert.equal(await page.getByLabel("Restore storage").inputValue(), S3);
    await shot("restore-storage-choice");
    await page.getByLabel("Custom path").check();
    await page.getByLabel("Custom restore path").fill("/home/alex/Restored");
    await page.keyboard.press("Tab");
    await click("Review & Restore");
    await see("Confirm Restore");
    // Overwriting destroys files: the review opens on Back.
    assert.equal(await focused_text(page), "Back");
    await see("/home/alex/Restored");
    await shot("restore-confirm", { narrow: true });
    // Caught while the restore starts: "Back" stands beside the waiting button, at both widths.
    await page.evaluate(() => window.__vm_fake.hold("start_restore_command"));
    await click("Confirm & Restore");
    await see("Restoring...");
    // While the start is in flight neither Esc nor × closes the dialog.
    await page.keyboard.press("Escape");
    await settle();
    assert.equal(await page.getByTestId("restore-modal").count(), 1, "Esc closed the dialog while the restore started");
    for (const [width, height] of [
      [1280, 800],
      [390, 844],
    ]) {
      await page.setViewportSize({ width, height });
      await apart(page.getByRole("button", { name: "Back", exact: true }), page.getByRole("button", { name: "Restoring...", exact: true }));
      // In the top layer: WebKitGTK painted a blurred fixed layer inside a scroller under the
      // scroller's content, and a modal dialog stands above every scroller.
      assert.ok(
        await page.getByTestId("restore-modal").evaluate((el) => el.matches(":modal")),
        `the restore dialog is not modal at ${width} px`,
      );
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await shot("restore-starting", { narrow: true, aside: true });
    await page.evaluate(() => window.__vm_fake.release("start_restore_command"));
    await page.getByTestId("restore-modal").waitFor({ state: "detached" });
    const started = last_call("start_restore_command").args.request;
    assert.equal(started.config_id, DOCS);
    assert.deepEqual(started.destination, { CustomPath: "/home/alex/Restored" });
    assert.equal(started.overwrite_behavior, "Overwrite");
    assert.equal(started.file_selections.length, 12);
    const taxes_files = docs_files.filter((f) => f.path.startsWith(`${SOURCE}/Taxes/`));
    for (const sel of started.file_selections) {
      const f = taxes_files.find((x) => x.path === sel.file_path);
      assert.ok(f, `${sel.file_path} is a full path of the folder`);
      const newest = f.versions[f.versions.length - 1];
      // The newest version carries the file's recorded modification time.
      assert.deepEqual(Object.keys(sel), ["version_id", "file_path", "size", "version", "file_updated_at"]);
      assert.deepEqual(
        [sel.version_id, sel.size, sel.version, sel.file_updated_at],
        [newest.version_id, newest.size, newest.version, f.file_updated_at],
      );
    }
    const restore_events = [
      { ConfigLoaded: { storage_id: S3 } },
      { VerifyingChunks: { total_files: 12, total_chunks: 30 } },
      { IntegrityCheckComplete: { total_chunks: 30, available: 30, missing: 0 } },
    ];
    for (const sel of started.file_selections.slice(0, 5)) {
      restore_events.push({ FileStarted: { file_path: sel.file_path, file_size: sel.size, version: sel.version } });
      restore_events.push({ FileCompleted: { file_path: sel.file_path, total_chunks: 2, restored_bytes: sel.size } });
    }
    for (const e of restore_events) await emit(page, "restore-progress", e);
    await see("Restore: Downloading — 5 / 12 files");
    await shot("restore-running");
    // The user scrolled on down the list: the outcome comes into view where the restore ends.
    const banner = page.getByTestId("restore-banner");
    const in_view = async (what) => {
      const [box, height] = [await banner.boundingBox(), page.viewportSize().height];
      assert.ok(box.y >= 0 && box.y + box.height <= height, `${what} at y ${box.y}, outside the ${height} px window`);
    };
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    assert.ok((await banner.boundingBox()).y < 0, "the walk scrolled the banner away");
    for (const sel of started.file_selections.slice(5)) {
      await emit(page, "restore-progress", { FileStarted: { file_path: sel.file_path, file_size: sel.size, version: sel.version } });
      await emit(page, "restore-progress", { FileCompleted: { file_path: sel.file_path, total_chunks: 2, restored_bytes: sel.size } });
    }
    await emit(page, "restore-progress", { Completed: { total_files: 12, total_bytes: 48 * MB } });
    await see("Restore completed — 12 files");
    await in_view("the completed banner");
    await walk.shot("restore-completed-in-view", { aside: true });
    // The narrow window scrolls its content between the bars; a failure comes into view too.
    await page.setViewportSize({ width: 390, height: 844 });
    for (const [outcome, text] of [
      [{ Failed: { reason: "Storage unreachable" } }, "Failed: Storage unreachable"],
      [{ Completed: { total_files: 12, total_bytes: 48 * MB } }, "Restore completed — 12 files"],
    ]) {
      await page.locator(".content").evaluate((el) => el.scrollTo(0, el.scrollHeight));
      assert.ok((await banner.boundingBox()).y < 0, "the walk scrolled the banner away");
      await emit(page, "restore-progress", outcome);
      await see(text);
      await in_view(`${text} at 390 px`);
    }
    await walk.shot("restore-completed-in-view-390", { aside: true });
    await page.setViewportSize({ width: 1280, height: 800 });
    await shot("restore-completed");
    // A run with a skipped and a failed file: a warning, every count apart.
    await page.getByTestId("restore-banner").getByRole("button", { name: "Dismiss" }).click();
    const mixed = started.file_selections.slice(0, 4);
    await emit(page, "restore-progress", { VerifyingChunks: { total_files: 4, total_chunks: 4 } });
    for (const [i, sel] of mixed.entries()) {
      await emit(page, "restore-progress", { FileStarted: { file_path: sel.file_path, file_size: sel.size, version: sel.version } });
      const ends = [
        { FileCompleted: { file_path: sel.file_path, total_chunks: 1, restored_bytes: sel.size } },
        { FileSkipped: { file_path: sel.file_path } },
        { Failed: { reason: "Permission denied (os error 13)", file_path: sel.file_path } },
        { FileCompleted: { file_path: sel.file_path, total_chunks: 1, restored_bytes: sel.size } },
      ];
      await emit(page, "restore-progress", ends[i]);
    }
    await emit(page, "restore-progress", { Completed: { total_files: 3, total_bytes: 8 * MB } });
    await see("Restore completed with errors — 2 restored, 1 skipped, 1 failed");
    assert.equal(await page.locator(".restore-banner.banner-warning").count(), 1);
    await walk.shot("restore-with-errors", { narrow: true, aside: true });

    // ---- a version to the bin and back ----
    await taxes.locator(".tree-toggle").click();
    const lone = taxes_files.find((f) => f.versions.length === 1);
    const lone_name = lone.path.split("/").pop();
    await page.locator(".tree-file", { hasText: lone_name }).click();
    const version = page.getByTestId("version-row").first();
    // The row's buttons show under the pointer or with the keyboard's focus in the row.
    await version.getByTestId("version-restore-button").focus();
    await shot("version-row");
    await version.getByRole("button", { name: "Delete" }).click();
    await see("Bin (1)");
    assert.deepEqual(last_call("move_version_to_bin").args, { version_id: lone.versions[0].version_id });
    assert.equal(await page.locator(".tree-file", { hasText: lone_name }).count(), 0, "its only version gone, the file goes");
    assert.equal(await taxes.locator(".tree-toggle").getAttribute("aria-expanded"), "true", "the folder stays open");
    await page.getByRole("button", { name: "Bin (1)", exact: true }).click();
    await page.getByTestId("bin-list").waitFor();
    await page.locator(".bin-row").first().click();
    await shot("bin");
    const refreshes = calls("list_backed_up_files").length;
    await page.getByTestId("bin-version-row").getByRole("button", { name: "Restore" }).click();
    await see("Bin is empty");
    assert.deepEqual(last_call("restore_version_from_bin").args, { version_id: lone.versions[0].version_id });
    assert.equal(calls("list_backed_up_files").length, refreshes + 1);
    assert.deepEqual(last_call("list_backed_up_files").args, { backup_config_id: DOCS });
    // The refreshed page brings its own paging: the program's default page of 50, and the rest comes on from there.
    await see("Showing 50 of 1234 files");
    await page.getByRole("button", { name: "Folder", exact: true }).click();
    await see("1234 files");
    await page.getByRole("button", { name: "List", exact: true }).click();
    await page.getByRole("button", { name: "System files", exact: true }).click();
    const rows_total = await page.getByTestId("file-body").evaluate((el) => el.scrollHeight);
    assert.equal(rows_total, 1234 * 36, "every file once, none twice");
    await page.getByRole("button", { name: "System files: on", exact: true }).click();

    // ---- three files to the bin; the service refuses the second ----
    await page.getByLabel("Search files", { exact: true }).fill("receipt");
    assert.equal(await count('[data-testid="file-row"]'), 3);
    // Ticking the first file brings in the selection bar, and no row moves.
    const row_places = () =>
      page
        .getByTestId("file-table")
        .getByTestId("file-row")
        .evaluateAll((rows) => rows.map((r) => Math.round(r.getBoundingClientRect().y)));
    const rows_before = await row_places();
    await shot("files-none-selected");
    await page.getByTestId("file-table").getByTestId("file-checkbox").first().check();
    await see("1 selected");
    assert.deepEqual(await row_places(), rows_before, "the selection bar moved the rows");
    await shot("files-one-selected");
    await page.getByTestId("file-table").getByTestId("file-checkbox").first().uncheck();
    await page.getByTestId("select-all-checkbox").check();
    await see("3 selected");
    await shot("bulk-selected");
    await page.getByTestId("bulk-move-to-bin-button").click();
    await page.getByTestId("bulk-action-bar").waitFor({ state: "detached" });
    const receipts = docs_files.filter((f) => f.path.includes("/Receipts/")).sort((a, b) => (a.file_id < b.file_id ? -1 : 1));
    assert.deepEqual(
      calls("move_all_versions_to_bin").map((c) => c.args),
      receipts.map((f) => ({ backup_config_id: DOCS, name_blind_index: f.blind_index })),
      "one call a file, in UUID order",
    );
    assert.equal(await count('[data-testid="file-row"]'), 1);
    await see("receipt-02.pdf", { exact: false });
    await see("Bin (2)");
    await shot("bulk-moved");

    // ---- a tray navigation, then Lock ----
    await emit(page, "navigate-to-config", { config_id: STUDIO });
    await see("Studio Mac");
    await see("4 files");
    assert.equal(await page.getByText("This device").count(), 0);
    await shot("navigated");
    const before_lock = walk.calls.length;
    await page.getByRole("button", { name: "Lock application" }).click();
    await see("Unlock Encryption");
    // The window's Lock: the native side keeps the key for the jobs, not for the window.
    const after = walk.calls.slice(before_lock).map((c) => c.cmd);
    assert.ok(
      after.filter((cmd) => cmd !== "is_biometric_available" && cmd !== "is_biometric_enabled").join(",") === "lock_window",
      `Lock invoked more than lock_window: ${after.join(", ")}`,
    );
    await shot("locked");
  },
  { clock: "2025-01-15T09:30:00Z" },
);
