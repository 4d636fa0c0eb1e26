// Names that try to pass for other names: a right-to-left override that turns
// "invoice\u202Efdp.desktop" into "invoicepotksed.pdf", zero-width characters, tabs and line
// feeds, a C1 control, in file, folder, configuration, device and storage names. Every view
// draws them with their hidden characters as marked tokens and in reading order; the names
// the page sends back (a restore's selection, the tray's entries) are the names as they came.
import { run_walk } from "../harness.mjs";
import { steps } from "../steps.mjs";

const MACHINE = "5f2b8c1e-7a34-4d9b-b1c6-0e8f2a4d6c13";
const DOCS = "6f1e3a5c-2b7d-4e9f-8a0c-1d2e3f4a5b6c";
const S3 = "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed";
const USB = "3b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed";
const SOURCE = "/home/alex/Documents";
const ACCOUNT_PASSWORD = "account-pass-1";
const ENCRYPTION_PASSWORD = "Old-Encryption-Pass-1";
const CONFIG_NAME = "Docs\u202Etxt.exe";
const DEVICE_NAME = "work\u200Blaptop";
const STORAGE_NAME = "Offsite\u2067S3\u2069 \u0085vault";

// Each name as it is stored, and as the page must draw it.
const NAMES = [
  ["invoice\u202Efdp.desktop", "invoice⟨U+202E⟩fdp.desktop"],
  ["report\u200B.pdf", "report⟨U+200B⟩.pdf"],
  ["report.pdf", "report.pdf"],
  ["notes\tdraft\n2024.txt", "notes⟨U+0009⟩draft⟨U+000A⟩2024.txt"],
  ["scan\u0085copy.png", "scan⟨U+0085⟩copy.png"],
  ["\uFEFFpay\u00ADroll\u2066.xlsx", "⟨U+FEFF⟩pay⟨U+00AD⟩roll⟨U+2066⟩.xlsx"],
  ["photo\u200E\u200F\u061C.jpg", "photo⟨U+200E⟩⟨U+200F⟩⟨U+061C⟩.jpg"],
  ["\u{1F468}\u200D\u{1F469}\u200D\u{1F467} family.jpg", "\u{1F468}\u200D\u{1F469}\u200D\u{1F467} family.jpg"],
  ["\u2764\uFE0F notes.md", "\u2764\uFE0F notes.md"],
  ["דוח שנתי.pdf", "דוח שנתי.pdf"],
  ["Shared\u202E/readme.txt", "Shared⟨U+202E⟩/readme.txt"],
];
// Names that differ only where a careless drawing hides it: each group must give as many
// pictures as names, in the file list, the bin and the restore dialog. Their files have a
// version in the bin too.
const GROUPS = [
  [
    ["a b", "a b"],
    ["a  b", "a  b"],
    ["a\u00A0b", "a⟨U+00A0⟩b"],
  ],
  [
    ["file.txt", "file.txt"],
    ["file.txt ", "file.txt⟨U+0020⟩"],
    [" file.txt", "⟨U+0020⟩file.txt"],
  ],
  [
    ["fab", "fab"],
    ["fa\uFFF9b", "fa⟨U+FFF9⟩b"],
    ["fa\uFFFBb", "fa⟨U+FFFB⟩b"],
  ],
];
const IN_BIN = new Set(GROUPS.flat().map(([name]) => name));
NAMES.push(...GROUPS.flat());
// What must never reach a text node of the page: it would move or hide what is drawn.
const HIDDEN =
  /[\u0000-\u0008\u000B-\u001F\u007F-\u009F\u00A0\u00AD\u061C\u200B\u200E\u200F\u2028-\u202E\u2060-\u2069\uFEFF\uFFF9-\uFFFB]/u;

const hex = (n, width) => n.toString(16).padStart(width, "0");
const id = (prefix, n) => `${prefix}-0000-4000-8000-${hex(n, 12)}`;
const files = NAMES.map(([name], n) => ({
  file_id: id("f0000000", n),
  encrypted_name: [n, 1],
  name_nonce: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11],
  blind_index: [n, 2, 170],
  path: `${SOURCE}\u200B/${name}`,
  size: 4096 + n * 1000,
  file_updated_at: "2025-01-10T10:00:00Z",
  versions: [
    ...(IN_BIN.has(name)
      ? [
          {
            version_id: id("e1000000", n),
            version: 1,
            size: 2048,
            status: "VerifiedOnRemoteStorage",
            created_at: "2025-01-09T10:00:00Z",
            in_bin: true,
          },
        ]
      : []),
    {
      version_id: id("e0000000", n),
      version: IN_BIN.has(name) ? 2 : 1,
      size: 4096 + n * 1000,
      status: "VerifiedOnRemoteStorage",
      created_at: "2025-01-10T10:00:00Z",
    },
  ],
}));
const INVOICE = files[0];

const restore_jobs = [
  {
    id: "9c1d2e3f-4c5b-4a69-8b7c-000000000900",
    backup_config_id: DOCS,
    overwrite_behavior: "KeepBoth",
    destination_type: "custom_path",
    destination_storage_id: null,
    destination_prefix: "/home/alex/Restored",
    status: "completed",
    total_files: 2,
    original_bytes: 8192,
    restored_bytes: 8192,
    started_at: "2025-01-12T18:02:00Z",
    completed_at: "2025-01-12T18:03:10Z",
    files: [0, 3].map((n, k) => ({
      id: id("d0000000", k),
      file_path: files[n].path,
      destination_path: `/home/alex/Restored/${NAMES[n][0]}`,
      original_size: 4096,
      restored_size: 4096,
      total_chunks: 1,
      chunks_completed: 1,
      status: "completed",
      error_message: null,
    })),
  },
];

const ALEX = {
  user_id: "7d3f1c2a-5b6e-4f80-9a1b-2c3d4e5f6a7b",
  name: "Alex\u202E Morgan",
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
      display_name: DEVICE_NAME,
      platform: "linux",
      created_at: "2024-11-02T10:00:00Z",
    },
  ],
  storages: [
    { id: S3, name: STORAGE_NAME, storage_type: "Aws", status: "Active" },
    { id: USB, name: "USB\tdrive", storage_type: "LocalFilesystem", status: "Active" },
  ],
  configs: [
    {
      storage_id: S3,
      source_directory: `${SOURCE}\u200B`,
      config_id: DOCS,
      display_name: CONFIG_NAME,
      storage_type: "Aws",
      config: { nonce: "AAECAwQFBgcICQoL", ciphertext: "c2VjcmV0", algorithm: "Aes256Gcm" },
      local_device_id: "0e4c2b7a-91d3-4f56-8a2b-3c4d5e6f7081",
      physical_device_id: MACHINE,
      is_active: true,
      cleanup_type: "NoCleanup",
      exclusion_config: { entries: [] },
    },
  ],
  files: { [DOCS]: files },
  backup_jobs: [
    {
      id: "8b0c1d2e-4c5b-4a69-8b7c-000000000100",
      backup_config_id: DOCS,
      status: "completed",
      total_files: 2,
      original_bytes: 8192,
      uploaded_bytes: 8192,
      deduplicated_bytes: 0,
      started_at: "2025-01-14T21:00:00Z",
      completed_at: "2025-01-14T21:01:00Z",
      error_message: null,
      files: [0, 4].map((n, k) => ({
        id: id("a0000000", k),
        file_path: files[n].path,
        original_size: 4096,
        uploaded_size: 4096,
        deduplicated_size: 0,
        total_chunks: 1,
        deduplicated_chunks: 0,
        status: "completed",
        error_message: null,
      })),
    },
  ],
  restore_jobs,
};

const scenario = {
  accounts: [ALEX],
  machine_id: MACHINE,
  hostname: "work-laptop",
  now_text: "2025-01-15T09:30:00Z",
  stats: {
    total_files_protected: files.length,
    total_original_bytes: 1_000_000,
    total_uploaded_bytes: 600_000,
    total_deduplicated_bytes: 100_000,
    active_backup_configs: 1,
    total_backup_jobs: 1,
    total_restore_jobs: 1,
  },
  secrets: [ACCOUNT_PASSWORD, ENCRYPTION_PASSWORD],
};
const SHOWN_SOURCE = `${SOURCE}⟨U+200B⟩`;

await run_walk("hostile_names", scenario, async (walk, page) => {
  const { see, click, last_call, settle, sign_in_and_unlock, assert } = steps(walk, page);
  const shot = async (name, opts) => {
    await settle();
    await page.evaluate(() => window.scrollTo(0, 0));
    await walk.shot(name, opts);
  };
  // No text node drawn anywhere holds a character that hides itself or moves others.
  const nothing_hidden = async (where) => {
    const found = await page.evaluate((source) => {
      const re = new RegExp(source, "u");
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      const bad = [];
      for (let n = walker.nextNode(); n; n = walker.nextNode()) if (re.test(n.data)) bad.push(JSON.stringify(n.data));
      const titles = [...document.querySelectorAll("[title]")].map((e) => e.getAttribute("title")).filter((t) => re.test(t));
      return [...bad, ...titles.map((t) => `title ${JSON.stringify(t)}`)];
    }, HIDDEN.source);
    assert.deepEqual(found, [], `${where}: hidden characters drawn as they are`);
  };

  await sign_in_and_unlock(ALEX.email, ACCOUNT_PASSWORD, ENCRYPTION_PASSWORD);
  await page.getByTestId("view-dashboard").waitFor();
  await see("Docs⟨U+202E⟩txt.exe");
  await see("work⟨U+200B⟩laptop");
  await nothing_hidden("the dashboard");
  await shot("dashboard");
  // The tray gets the names as they are: it draws them in its own way.
  assert.deepEqual(last_call("set_tray_configs").args, { configs: [{ id: DOCS, name: CONFIG_NAME }] });

  // ---- the file list ----
  await page.getByRole("button", { name: "Files", exact: true }).first().click();
  await page.getByTestId("config-choice").first().click();
  await see(`${files.length} files`);
  const rows = page.getByTestId("file-table").getByTestId("file-row");
  const drawn = (await rows.locator(".visible-name").allInnerTexts()).sort();
  assert.deepEqual(drawn, NAMES.map(([, shown]) => shown).sort());
  await nothing_hidden("the file list");
  // Reading order is the stored order: "invoice", its token, then "fdp.desktop" to the right.
  const order = await rows
    .filter({ hasText: "invoice" })
    .locator(".visible-name")
    .evaluate((el) => {
      const box = (node) => {
        const r = document.createRange();
        r.selectNodeContents(node);
        return r.getBoundingClientRect().x;
      };
      return [...el.childNodes].map((n) => [n.textContent, box(n)]);
    });
  assert.deepEqual(
    order.map(([t]) => t),
    ["invoice", "⟨U+202E⟩", "fdp.desktop"],
  );
  assert.ok(order[0][1] < order[1][1] && order[1][1] < order[2][1], `drawn out of order: ${JSON.stringify(order)}`);
  const tokens = rows.filter({ hasText: "invoice" }).locator(".hidden-char");
  assert.equal(await tokens.first().getAttribute("data-code"), "U+202E");
  // Each name of a group is a picture of its own.
  const pictures_differ = async (names, what) => {
    for (const group of GROUPS) {
      const pictures = [];
      for (const [name, shown] of group) {
        const el = await names.evaluateAll((els, shown) => els.findIndex((e) => e.innerText === shown), shown);
        assert.ok(el >= 0, `${what}: ${JSON.stringify(name)} is not drawn as ${shown}`);
        pictures.push((await names.nth(el).screenshot()).toString("base64"));
      }
      assert.equal(new Set(pictures).size, group.length, `${what}: ${group.map(([n]) => JSON.stringify(n)).join(" / ")} draw alike`);
    }
  };
  await pictures_differ(rows.locator(".visible-name"), "the file list");
  await page.locator(".file-table-desktop").getByText("notes").first().hover();
  await shot("file-list", { narrow: true });

  // ---- a restore of the overridden file sends its path as it came ----
  await rows.filter({ hasText: "invoice" }).click();
  await page.getByTestId("version-restore-button").first().click();
  await page.getByTestId("restore-modal").waitFor();
  // The review draws a path typed as each name of a group as a picture of its own.
  await page.getByLabel("Custom path").check();
  for (const group of GROUPS) {
    const pictures = [];
    for (const [name, shown] of group) {
      await page.getByLabel("Custom restore path").fill(name);
      await page.keyboard.press("Tab");
      await click("Review & Restore");
      const drawn_path = page.locator(".confirm-rows .visible-name");
      assert.equal(await drawn_path.innerText(), shown);
      pictures.push((await drawn_path.screenshot()).toString("base64"));
      if (name === "a\u00A0b") await walk.shot("restore-review-no-break-space");
      await click("Back");
    }
    assert.equal(new Set(pictures).size, group.length, `the review: ${group.map(([n]) => JSON.stringify(n)).join(" / ")} draw alike`);
  }
  await page.getByLabel("Configured storage").check();
  await page.getByLabel("Restore storage").locator("option").nth(1).waitFor({ state: "attached" });
  const options = await page.getByLabel("Restore storage").locator("option").allInnerTexts();
  assert.deepEqual(options, ["Offsite⟨U+2067⟩S3⟨U+2069⟩ ⟨U+0085⟩vault (AWS S3)", "USB⟨U+0009⟩drive (Local Filesystem)"]);
  await click("Review & Restore");
  await see("Confirm Restore");
  await nothing_hidden("the restore dialog");
  await shot("restore-confirm");
  await click("Confirm & Restore");
  await page.getByTestId("restore-modal").waitFor({ state: "detached" });
  const sent = last_call("start_restore_command").args.request;
  assert.deepEqual(
    sent.file_selections.map((s) => s.file_path),
    [`${SOURCE}\u200B/invoice\u202Efdp.desktop`],
  );
  assert.deepEqual(sent.destination, { RemoteStorage: { storage_id: S3 } });

  // ---- the folder tree ----
  await page.getByRole("button", { name: "Folder", exact: true }).click();
  await page.getByTestId("folder-tree").waitFor();
  await page.getByTestId("folder-row").filter({ hasText: "Shared⟨U+202E⟩" }).locator(".tree-toggle").click();
  await see("readme.txt");
  await nothing_hidden("the folder tree");
  await shot("folder-tree");

  // ---- the bin ----
  await page.getByRole("button", { name: `Bin (${IN_BIN.size})`, exact: true }).click();
  await page.getByTestId("bin-list").waitFor();
  const binned = page.locator(".bin-row .visible-name");
  assert.deepEqual(
    (await binned.allInnerTexts()).sort(),
    GROUPS.flat()
      .map(([, shown]) => shown)
      .sort(),
  );
  await pictures_differ(binned, "the bin");
  await nothing_hidden("the bin");
  await shot("bin");

  // ---- the backup and restore reports ----
  await page.getByRole("button", { name: "Backup", exact: true }).first().click();
  await page.getByRole("tab", { name: "Reports", exact: true }).click();
  await page.locator('tr[data-testid="backup-report-row"]').first().click();
  await page.getByTestId("job-file-row").nth(1).waitFor();
  const backed_up = await page.getByTestId("job-file-row").evaluateAll((rows) => rows.map((r) => r.querySelector("td").innerText));
  assert.deepEqual(backed_up, [`invoice⟨U+202E⟩fdp.desktop\n~/…/Documents⟨U+200B⟩`, `scan⟨U+0085⟩copy.png\n~/…/Documents⟨U+200B⟩`]);
  await nothing_hidden("the backup report");
  await shot("backup-report");
  await click("Back to reports");
  await click("Restore reports");
  await page.getByTestId("restore-reports").waitFor();
  // The walk's own restore is the newest; the finished one is below it.
  await page.locator('tr[data-testid="restore-report-row"]').filter({ hasText: "Completed" }).click();
  await page.getByTestId("restore-job-detail").waitFor();
  await page.getByTestId("restore-file-row").nth(1).waitFor();
  const restored = await page.getByTestId("restore-file-row").locator(".wide-only-inline .visible-name").allInnerTexts();
  assert.deepEqual(restored, [`${SHOWN_SOURCE}/invoice⟨U+202E⟩fdp.desktop`, `${SHOWN_SOURCE}/notes⟨U+0009⟩draft⟨U+000A⟩2024.txt`]);
  await nothing_hidden("the restore report");
  await shot("restore-report");

  // ---- settings: storages, devices, configurations, the account ----
  await page.getByRole("button", { name: "Settings", exact: true }).first().click();
  await see(CONFIG_NAME.replace("\u202E", "⟨U+202E⟩"));
  await nothing_hidden("the configurations");
  await shot("settings-configs");
  await page.getByRole("tab", { name: "Storage", exact: true }).click();
  await page.getByTestId("storage-row").first().waitFor();
  assert.deepEqual(await page.getByTestId("storage-row").locator(".visible-name").allInnerTexts(), [
    "Offsite⟨U+2067⟩S3⟨U+2069⟩ ⟨U+0085⟩vault",
    "USB⟨U+0009⟩drive",
  ]);
  await nothing_hidden("the storages");
  await shot("settings-storages");
  await page.getByRole("tab", { name: "Security", exact: true }).click();
  await see("Alex⟨U+202E⟩ Morgan");
  await nothing_hidden("the security tab");
  await shot("settings-security");
});
