// The settings: the update banner opens the preferences; automatic backup on, its next run
// and interval; a configuration through all five steps, then rename, disable, clean-up and
// the exclusion editor; devices and storages with a reconnect and two new storages; the
// recovery key exported, copied, downloaded and typed back, a cancelled rotation, the
// password change and biometric unlock; retention, a clean-up run and its history; theme,
// clock and the update install; last, Sign Out.
import { readFileSync } from "node:fs";
import { project_version } from "../../project_version.mjs";
import { run_walk } from "../harness.mjs";
import { focused_text, hold_key, keyboard_stays_in_dialog, steps } from "../steps.mjs";

const VERSION = project_version();

const MACHINE = "5f2b8c1e-7a34-4d9b-b1c6-0e8f2a4d6c13";
const THIS_DEVICE = "0e4c2b7a-91d3-4f56-8a2b-3c4d5e6f7081";
const OTHER_DEVICE = "8d1e2f3a-4b5c-4d6e-9f70-8a9b0c1d2e3f";
const USB = "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed";
const ONEDRIVE = "2c8e7d6f-5a4b-4c3d-8e2f-1a0b9c8d7e6f";
const S3_OLD = "3d7f6e5a-4b3c-4d2e-9f1a-0b9c8d7e6f5a";
const DOCS = "6f1e3a5c-2b7d-4e9f-8a0c-1d2e3f4a5b6c";
const OLD_PROJECTS = "7a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
const PHOTOS = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
const RULE = { id: "01890a5d-ac96-774b-bcce-b302099a8057", enabled: true, kind: "FolderName", value: "node_modules" };
const SEALED = { nonce: "AAECAwQFBgcICQoL", ciphertext: "c2VjcmV0", algorithm: "Aes256Gcm" };

const ENCRYPTION_PASSWORD = "Old-Encryption-Pass-1";
const NEW_PASSWORD = "Harbor-Lantern-Blue-7";
const RECOVERY_KEY = "TQRW-7MXQ-2K9D-HPL4-ZNB3-WT6C-QF8R-YJ5A";
const ROTATED_KEY = "TQRW-P4LD-8QWE-N2ZX-T6YC-K3HB-M9VR-5SAJ";
const SHOW_KEY_WARNING =
  "A recovery key can't be shown again. This makes a new recovery key, and the key you saved before will stop working.";
const S3_SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCY";
const SFTP_PASSWORD = "nas-secret-pw";
const FINGERPRINT = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";

const config = (values) => ({
  config: SEALED,
  local_device_id: THIS_DEVICE,
  physical_device_id: MACHINE,
  is_active: true,
  cleanup_type: "NoCleanup",
  exclusion_config: { entries: [] },
  storage_type: "LocalFilesystem",
  storage_id: USB,
  ...values,
});

const ALEX = {
  user_id: "7d3f1c2a-5b6e-4f80-9a1b-2c3d4e5f6a7b",
  name: "Alex Morgan",
  email: "alex@example.com",
  password: "account-pass-1",
  verified: true,
  verification_code: "111111",
  encryption_password: ENCRYPTION_PASSWORD,
  recovery_key: null,
  policies: [],
  devices: [
    {
      id: OTHER_DEVICE,
      physical_device_id: "c02x9k1lmd6t-studio",
      display_name: "studio-imac",
      platform: "macos",
      created_at: "2024-09-20T16:45:00Z",
    },
    { id: THIS_DEVICE, physical_device_id: MACHINE, display_name: "work-laptop", platform: "linux", created_at: "2024-11-02T10:00:00Z" },
  ],
  storages: [
    { id: USB, name: "USB drive", storage_type: "LocalFilesystem", status: "Active", created_at: "2024-11-02T10:05:00Z" },
    { id: ONEDRIVE, name: "Family OneDrive", storage_type: "OneDrive", status: "AuthTokenExpired", created_at: "2024-12-01T08:00:00Z" },
    { id: S3_OLD, name: "Archive bucket", storage_type: "Aws", status: "AuthTokenExpired", created_at: "2024-10-11T12:00:00Z" },
  ],
  configs: [
    config({
      config_id: PHOTOS,
      display_name: "Photos",
      source_directory: "/Users/sam/Pictures",
      local_device_id: OTHER_DEVICE,
      physical_device_id: "c02x9k1lmd6t-studio",
    }),
    config({
      config_id: OLD_PROJECTS,
      display_name: "Old projects",
      source_directory: "/home/alex/Projects/archive",
      is_active: false,
      exclusion_config: {
        entries: [
          { kind: "Glob", data: "a" },
          { kind: "Preset", data: "OsMetadata" },
          { kind: "Custom", data: RULE },
        ],
      },
    }),
    config({
      config_id: DOCS,
      display_name: "Documents",
      source_directory: "/home/alex/Documents",
      cleanup_type: { DaysAfterLastBackup: 30 },
      exclusion_config: { entries: [{ kind: "Preset", data: "OsMetadata" }] },
    }),
  ],
  bin_retention_days: 45,
  gc_results: [{ gc_run_id: "4e5f6a7b-8c9d-4e0f-9a1b-2c3d4e5f6a7b", versions_deleted: 0, chunks_deleted: 1, storage_freed_bytes: 0 }],
  gc_runs: [
    {
      id: "3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b",
      status: "Completed",
      versions_deleted: 3,
      chunks_deleted: 1,
      storage_freed_bytes: 4194304,
      error_message: null,
      started_at: "2025-01-14T14:05:00Z",
      completed_at: "2025-01-14T14:05:59Z",
    },
    {
      id: "9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b",
      status: "Failed",
      versions_deleted: 1,
      chunks_deleted: 0,
      storage_freed_bytes: 0,
      error_message: "storage unreachable",
      started_at: "2025-01-13T08:00:00Z",
      completed_at: "2025-01-13T08:01:00Z",
    },
  ],
};

const scenario = {
  accounts: [ALEX],
  machine_id: MACHINE,
  hostname: "work-laptop",
  now_text: "2025-01-15T09:30:00Z",
  home_dir: "/home/alex",
  update: { version: "0.2.0", current_version: VERSION, body: "Faster SFTP uploads.\nClearer restore reports." },
  recovery_keys: [RECOVERY_KEY, ROTATED_KEY],
  biometric_available: true,
  s3_buckets: ["vm-offsite"],
  sftp_servers: [{ host: "nas.local", port: 22, username: "backup", password: SFTP_PASSWORD, fingerprint: FINGERPRINT }],
  stats: { total_files_protected: 1234, total_original_bytes: 5368709120, total_uploaded_bytes: 3221225472, active_backup_configs: 2 },
  previews: {
    "/home/alex/Documents": {
      included_files: 1204,
      excluded_files: 37,
      included_bytes: 8589934592,
      excluded_bytes: 52428800,
      sample_excluded_files: Array.from({ length: 12 }, (_, i) => ({
        path: `/home/alex/Documents/cache/part-${String(i + 1).padStart(2, "0")}.bak`,
        size: 4096,
        matched_rule: "**/*.bak",
      })),
      errors: [],
    },
  },
  secrets: [ALEX.password, ENCRYPTION_PASSWORD, NEW_PASSWORD, RECOVERY_KEY, ROTATED_KEY, S3_SECRET, SFTP_PASSWORD],
};

await run_walk(
  "settings",
  scenario,
  async (walk, page) => {
    const { see, gone, fill, fill_id, click, calls, last_call, settle, sign_in_and_unlock, assert } = steps(walk, page);
    await walk.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: walk.origin });
    const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
    const card = (name) => page.getByTestId("config-card").filter({ has: page.locator(".config-name").getByText(name, { exact: true }) });
    const tab = (label) => page.getByRole("tab", { name: label, exact: true }).click();

    // ---- into the main layout
    await sign_in_and_unlock(ALEX.email, ALEX.password, ENCRYPTION_PASSWORD);

    // ---- the update banner opens the preferences
    await see("Update in Settings");
    await click("Update in Settings");
    await page.getByTestId("view-settings").waitFor();
    assert.equal(await page.getByRole("tab", { name: "Preferences" }).getAttribute("aria-selected"), "true");
    await see(`Vaultmere v${VERSION}`);
    await walk.shot("banner-opens-preferences");
    await click("Dismiss");

    // ---- automatic backup
    await tab("Backups");
    await see("Enable automatic backups");
    assert.equal(await page.getByTestId("auto-backup-pill").textContent(), "Off");
    await page.getByRole("switch", { name: "Enable automatic backups" }).click();
    await see("Waiting for first scheduled run...");
    assert.deepEqual(last_call("enable_auto_backup").args, { interval_minutes: 60 });
    assert.equal(await page.locator("#auto-backup-interval").inputValue(), "60");
    await walk.shot("auto-backup-on");
    await page.evaluate(() =>
      window.__vm_fake.emit("scheduler-event", {
        type: "NextBackupAt",
        timestamp: new Date(Date.now() + 90.5 * 60_000).toISOString(),
      }),
    );
    await see("Next backup in 1h 30m");
    await page.locator("#auto-backup-interval").selectOption({ label: "Every 4 hours" });
    await settle();
    assert.deepEqual(last_call("enable_auto_backup").args, { interval_minutes: 240 });
    await see("Next backup in 1h 30m");
    await walk.shot("auto-backup-next-run", { narrow: true });

    // ---- the list: this computer's first, active before inactive
    await see("Documents");
    const names = await page.getByTestId("config-card").locator(".config-name").allTextContents();
    assert.deepEqual(names, ["Documents", "Old projects", "Photos"]);

    // ---- a configuration through all five steps
    await click("+ Add Config");
    await see("1 · Source");
    await click("Continue");
    await see("Config name is required.");
    await walk.shot("config-name-required");
    await fill_id("config-name", "Work files");
    await click("Continue");
    await see("Source directory is required.");
    await page.getByTestId("config-form").getByRole("button", { name: "Documents" }).click();
    await settle();
    assert.deepEqual(last_call("resolve_standard_dir").args, { dir: "Documents" });
    assert.equal(await page.locator("#config-source").inputValue(), "/home/alex/Documents");
    await click("Continue");
    await see("Remote Storage");
    await click("Continue");
    await see("Please select a remote storage.");
    await page.locator("#config-storage").selectOption(USB);
    await click("Continue");
    await see("Preset exclusions");
    await page.getByLabel("Temporary files & caches").check();
    await click("+ Add rule");
    await page.getByLabel("Rule value").fill("log");
    await click("▸ Advanced glob patterns");
    await page.getByLabel("Glob patterns").fill("  **/*.bak  \n\n**/cache/** ");
    await click("Preview exclusions");
    await see("1204 files included");
    const preview = last_call("preview_backup_exclusions").args.request;
    assert.equal(preview.sample_limit, 10);
    assert.equal(preview.source_directory, "/home/alex/Documents");
    assert.deepEqual(
      preview.exclusions.entries.map((e) => [e.kind, e.kind === "Custom" ? e.data.value : e.data]),
      [
        ["Preset", "TemporaryAndCache"],
        ["Preset", "OsMetadata"],
        ["Custom", "log"],
        ["Glob", "**/*.bak"],
        ["Glob", "**/cache/**"],
      ],
    );
    assert.equal(await page.getByTestId("exclusion-preview").locator("li").count(), 10);
    await walk.shot("config-exclusions-preview", { narrow: true });
    await click("Continue");
    await see("Local File Cleanup");
    await page.getByLabel("Delete local files after backup").check();
    await page.getByLabel("Cleanup days").fill("45");
    await click("Continue");
    await see("Delete after 45 days");
    await see("Temporary and cache files, OS metadata, 1 custom rule");
    await see("USB drive (Local Filesystem)");
    await walk.shot("config-review");
    await click("Create Config");
    await card("Work files").waitFor();
    const created = last_call("create_backup_config").args.request;
    assert.equal(created.display_name, "Work files");
    assert.equal(created.local_device_id, THIS_DEVICE);
    assert.deepEqual(created.cleanup_type, { DaysAfterLastBackup: 45 });
    assert.equal(created.exclusion_config.entries.length, 5);
    assert.equal(calls("get_or_create_device").length, 1, "the unlock's device is used, not registered again");
    assert.equal(await page.getByTestId("config-form").count(), 0);

    // ---- rename, untrimmed
    await card("Work files").getByRole("button", { name: "Work files" }).click();
    await page.getByLabel("Config name").fill(" New ");
    await page.locator("form.inline-form").getByRole("button", { name: "Save" }).click();
    await gone("Work files");
    assert.deepEqual(last_call("rename_backup_config").args.request.display_name, " New ");

    // ---- disable: the confirmation lapses after three seconds, then it is given
    await card("Documents").getByRole("button", { name: "Disable" }).click();
    await see("Confirm Disable?");
    await walk.shot("config-confirm-disable");
    await page.clock.runFor(3000);
    await gone("Confirm Disable?");
    assert.equal(calls("toggle_backup_config").length, 0);
    // Enter held on it asks, and its repeats do not confirm.
    await card("Documents").getByRole("button", { name: "Disable" }).focus();
    await hold_key(page, "Enter", 20);
    await see("Confirm Disable?");
    assert.equal(calls("toggle_backup_config").length, 0, "a held Enter disabled the configuration");
    await page.clock.runFor(3000);
    await gone("Confirm Disable?");
    await card("Documents").getByRole("button", { name: "Disable" }).click();
    await card("Documents").getByRole("button", { name: "Confirm Disable?" }).click();
    await settle();
    assert.deepEqual(last_call("toggle_backup_config").args, { request: { id: DOCS, is_active: false } });
    await card("Documents").getByText("Disabled", { exact: true }).waitFor();

    // ---- clean-up rule
    await card("Documents").getByRole("button", { name: "Edit cleanup" }).click();
    assert.equal(await page.getByTestId("cleanup-editor").getByLabel("Cleanup days").inputValue(), "30");
    await page.getByTestId("cleanup-editor").getByLabel("Cleanup days").fill("14");
    await page.getByTestId("cleanup-editor").getByRole("button", { name: "Save" }).click();
    await card("Documents").getByText("Cleanup: Delete after 14 days").waitFor();
    assert.deepEqual(last_call("update_cleanup_type").args, { request: { id: DOCS, cleanup_type: { DaysAfterLastBackup: 14 } } });

    // ---- the exclusion editor writes presets, rules, globs
    await card("Old projects").getByRole("button", { name: "Edit exclusions" }).click();
    await see("Edit Exclusions");
    await walk.shot("exclusion-editor", { narrow: true });
    await page.getByTestId("exclusion-editor").getByRole("button", { name: "Save" }).click();
    await gone("Edit Exclusions");
    assert.deepEqual(last_call("update_backup_exclusions").args, {
      id: OLD_PROJECTS,
      exclusion_config: {
        entries: [
          { kind: "Preset", data: "OsMetadata" },
          { kind: "Custom", data: RULE },
          { kind: "Glob", data: "a" },
        ],
      },
    });
    await walk.shot("configs");

    // ---- devices and storages
    await tab("Storage");
    await see("This device");
    const devices = page.getByTestId("device-row");
    assert.match(await devices.first().textContent(), /work-laptop/);
    await devices.first().getByRole("button", { name: "Copy full device ID" }).click();
    await settle();
    assert.equal(await clipboard(), THIS_DEVICE);
    const rows = page.getByTestId("storage-row");
    assert.equal(await rows.filter({ hasText: "Archive bucket" }).getByTestId("reconnect-block").count(), 0);
    await see("Your OneDrive authorization has expired. Please reconnect using the same account to prevent restore failures.");
    await walk.shot("storages-expired", { narrow: true });
    await click("Reconnect OneDrive");
    await page.getByTestId("reconnect-block").waitFor({ state: "detached" });
    assert.deepEqual(last_call("reauth_onedrive_storage").args, { storage_id: ONEDRIVE });
    assert.equal(await rows.filter({ hasText: "Family OneDrive" }).getByText("Auth Expired").count(), 0);

    await click("+ Add Storage");
    await see("Choose backup storage");
    await fill_id("settings-s3-name", "Offsite bucket");
    await fill_id("settings-s3-access-key", "AKIAIOSFODNN7EXAMPLE");
    await fill_id("settings-s3-secret-key", S3_SECRET);
    await fill_id("settings-s3-region", "eu-central-1");
    await fill_id("settings-s3-bucket", "vm-offsite");
    await click("Test Connection");
    await see("✓ Bucket reachable");
    await walk.shot("s3-tested");
    await click("Add Storage");
    await rows.filter({ hasText: "Offsite bucket" }).waitFor();
    assert.deepEqual(last_call("add_remote_storage").args.request.s3_bucket, "vm-offsite");
    assert.equal(await page.getByTestId("add-storage-panel").count(), 0);

    await click("+ Add Storage");
    assert.equal(await page.locator("#settings-s3-region").inputValue(), "us-east-1");
    await click("SFTP Server");
    await fill_id("settings-sftp-storage-name", "Home NAS");
    await fill_id("settings-sftp-host", "nas.local");
    await fill_id("settings-sftp-port", "22");
    await fill_id("settings-sftp-username", "backup");
    await fill_id("settings-sftp-password", SFTP_PASSWORD);
    await fill_id("settings-sftp-remote-root-path", "/srv/backups");
    await click("Test Connection");
    await see(FINGERPRINT);
    await click("Use this server");
    await see("Server identity saved");
    await click("Add Storage");
    await rows.filter({ hasText: "Home NAS" }).waitFor();
    assert.equal(last_call("add_sftp_storage").args.request.known_host_key, FINGERPRINT);
    await walk.shot("storages");

    // ---- security: the recovery key
    await tab("Security");
    await see("Not exported");
    await see("Recovery key not saved. If you forget your password and lose this device, your backup cannot be unlocked.");
    await see("Linux");
    await see("Dedup savings");
    await walk.shot("security", { narrow: true });
    await click("Save Recovery Key");
    await see(RECOVERY_KEY);
    await walk.shot("recovery-key-shown", { narrow: true });
    await click("Copy to Clipboard");
    await see("Copied — paste it somewhere safe");
    assert.equal(await clipboard(), RECOVERY_KEY);
    const [download] = await Promise.all([page.waitForEvent("download"), click("Download recovery key as text file")]);
    assert.equal(download.suggestedFilename(), "vaultmere-recovery-key.txt");
    assert.equal(readFileSync(await download.path(), "utf8"), RECOVERY_KEY);
    // The window's Save dialog could not write the file: the person is told, and the box that
    // says the key is saved is cleared.
    await page.getByLabel("I understand that Vaultmere cannot recover this key for me.").check();
    await page.evaluate(() =>
      window.__vm_fake.emit("download-finished", { file_name: "vaultmere-recovery-key.txt", saved: false, error: "Read-only file system" }),
    );
    await see("The recovery key was not saved: Read-only file system. Choose another folder, or copy the key.");
    assert.equal(await page.getByLabel("I understand that Vaultmere cannot recover this key for me.").isChecked(), false);
    await walk.shot("recovery-key-not-saved", { narrow: true });
    await page.evaluate(() =>
      window.__vm_fake.emit("download-finished", { file_name: "vaultmere-recovery-key.txt", saved: true, error: null }),
    );
    await gone("The recovery key was not saved: Read-only file system. Choose another folder, or copy the key.");
    assert.equal(await page.getByRole("button", { name: "I've saved it — Continue" }).isDisabled(), true);
    await page.getByLabel("I understand that Vaultmere cannot recover this key for me.").check();
    await click("I've saved it — Continue");
    await page.getByLabel("Recovery key", { exact: true }).fill(RECOVERY_KEY.toLowerCase().replaceAll("-", "").slice(0, -1) + "x");
    await click("Verify & Save");
    await see("Recovery key does not match. Please try again.");
    await page.getByLabel("Recovery key", { exact: true }).fill(RECOVERY_KEY.toLowerCase().replaceAll("-", ""));
    await click("Verify & Save");
    await see("Recovery key verified and saved");
    await walk.shot("recovery-key-verified");
    await click("Done");
    await see("Verified 2025-01-15");
    const verified_at = await page.evaluate(() => localStorage.getItem("vaultmere_rk_verified_at"));
    assert.match(verified_at, /^2025-01-15T\d\d:\d\d:\d\d\.\d{3}Z$/);

    // Enter held on "Rotate Recovery Key": the press opens the warning on Cancel, and its
    // repeats confirm nothing.
    await page.getByRole("button", { name: "Rotate Recovery Key", exact: true }).focus();
    await hold_key(page, "Enter", 30);
    await see(
      "This will invalidate your current recovery key. You will need to save a new one. Your existing backups will not be affected.",
    );
    assert.equal(await focused_text(page), "Cancel");
    assert.equal(calls("rotate_recovery_key").length, 0);
    await walk.shot("rotate-confirm");
    await click("Cancel");
    await page.getByTestId("recovery-key-modal").waitFor({ state: "detached" });
    assert.equal(await focused_text(page), "Rotate Recovery Key");
    assert.equal(calls("rotate_recovery_key").length, 0);

    // ---- "Show Recovery Key": it makes a new key, so the dialog says so before anything runs;
    // the keyboard stays inside the dialog, Esc closes it and focus goes back to the button.
    const show_key = page.getByRole("button", { name: "Show Recovery Key", exact: true });
    const exports = calls("export_recovery_key").length;
    await show_key.click();
    await see(SHOW_KEY_WARNING);
    await walk.shot("show-key-warning", { narrow: true });
    assert.equal(calls("export_recovery_key").length, exports, "the export ran before the warning was confirmed");
    await keyboard_stays_in_dialog(page, "recovery-key-modal");
    await page.keyboard.press("Escape");
    await page.getByTestId("recovery-key-modal").waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), "Show Recovery Key");
    assert.equal(calls("export_recovery_key").length, exports);
    await see("Verified 2025-01-15");
    // Enter held on the button opens the warning, on Cancel, and makes nothing; Enter after
    // Tab to "Make New Key" makes the new key, and the old verification is gone.
    await show_key.focus();
    await hold_key(page, "Enter", 30);
    await see(SHOW_KEY_WARNING);
    assert.equal(await focused_text(page), "Cancel");
    assert.equal(calls("export_recovery_key").length, exports, "a held Enter made a new key");
    await page.keyboard.press("Tab");
    assert.equal(await focused_text(page), "Make New Key");
    await page.keyboard.press("Enter");
    await see(ROTATED_KEY);
    assert.equal(calls("export_recovery_key").length, exports + 1);
    assert.equal(await page.evaluate(() => localStorage.getItem("vaultmere_rk_verified_at")), null);
    // With the key on screen Esc closes it as × does; the row no longer reads verified.
    await page.keyboard.press("Escape");
    await page.getByTestId("recovery-key-modal").waitFor({ state: "detached" });
    await page.getByTestId("recovery-key-row").getByText("Exported").waitFor();

    // ---- the password change
    await click("Change Password");
    await see("Change Encryption Password");
    await fill("Current Password", "not-my-password-1");
    await fill("New Password", NEW_PASSWORD);
    await fill("Confirm New Password", NEW_PASSWORD + "!");
    await page.getByRole("button", { name: "Change Password" }).last().click();
    await see("New passwords do not match.");
    await fill("New Password", "short-pass");
    await fill("Confirm New Password", "short-pass");
    await page.getByRole("button", { name: "Change Password" }).last().click();
    await see("Password must be at least 12 characters");
    assert.equal(calls("change_encryption_password").length, 0);
    await fill("New Password", NEW_PASSWORD);
    await fill("Confirm New Password", NEW_PASSWORD);
    await page.getByRole("button", { name: "Change Password" }).last().click();
    await see("Current password is incorrect.");
    await walk.shot("password-wrong-current", { narrow: true });
    await fill("Current Password", ENCRYPTION_PASSWORD);
    await page.getByRole("button", { name: "Change Password" }).last().click();
    await see("Password changed");
    assert.deepEqual(last_call("change_encryption_password").args, {
      request: { current_password: ENCRYPTION_PASSWORD, new_password: NEW_PASSWORD },
    });
    await click("Done");

    // ---- biometric unlock on and off
    await click("Enable Biometric Unlock");
    await page.getByTestId("biometric-row").getByText("Enabled").waitFor();
    await walk.shot("biometric-enabled");
    await click("Disable Biometric Unlock");
    await page.getByTestId("biometric-row").getByText("Available").waitFor();
    assert.equal(calls("enable_biometric_unlock").length, 1);
    assert.equal(calls("disable_biometric_unlock").length, 1);

    // ---- retention and clean-up
    await tab("Retention");
    await see("Retention period");
    assert.equal(await page.locator("#retention-days").evaluate((s) => s.selectedIndex), -1);
    await click("Save");
    await settle();
    assert.deepEqual(last_call("update_retention_settings").args, { bin_retention_days: 45 });
    await click("Run Garbage Collection Now");
    await see("0 versions deleted, 1 chunk removed, 0 B freed");
    assert.deepEqual(last_call("list_gc_runs").args, { limit: 10 });
    await see("2025-01-14 03:05 PM (59s)");
    await walk.shot("retention", { narrow: true });

    // ---- preferences: theme, clock, update
    await tab("Preferences");
    await page.getByRole("button", { name: "Dark", exact: true }).click();
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "dark");
    await page.getByRole("button", { name: "24h", exact: true }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem("date_format_24h")), "true");
    await tab("Retention");
    await see("2025-01-14 15:05 (59s)");
    await walk.shot("retention-24h");
    await tab("Preferences");
    await see(`Vaultmere v${VERSION}`);
    await click("Check for updates");
    await see("Update available: v0.2.0");
    await walk.shot("update-available", { narrow: true });
    await click("Install Now");
    await see("Downloading and installing update... The app will restart shortly.");
    assert.equal(calls("install_update").length, 1);
    await walk.shot("update-installing");

    // ---- sign out: the native session first, then the tray
    await tab("Security");
    await click("Sign Out");
    await see("Welcome Back");
    const order = walk.calls.map((c) => c.cmd).filter((c) => c === "sign_out" || c === "set_tray_configs");
    assert.deepEqual(order.slice(-2), ["sign_out", "set_tray_configs"]);
    assert.deepEqual(last_call("set_tray_configs").args, { configs: [] });
  },
  { clock: "2025-01-15T09:30:00Z" },
);
