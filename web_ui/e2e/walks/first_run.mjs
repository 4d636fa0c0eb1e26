// First run: sign up, verify the e-mail (a wrong code first), accept one policy and skip
// another, set the encryption password, register this computer, try an S3 bucket that does not
// exist, confirm an SFTP server's fingerprint, then connect a folder and choose the first
// folder to protect; the wizard ends in the main layout.
import { run_walk } from "../harness.mjs";
import { steps } from "../steps.mjs";

const FINGERPRINT = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
const ACCOUNT_PASSWORD = "first-run-pass";
const ENCRYPTION_PASSWORD = "Blue-Harbor-Lantern-9";
const SFTP_PASSWORD = "nas-secret-pw";

const scenario = {
  accounts: [],
  machine_id: "5f2b8c1e-7a34-4d9b-b1c6-0e8f2a4d6c13",
  hostname: "work-laptop",
  now_text: "2025-01-15T09:30:00Z",
  new_account_code: "482913",
  new_account_policies: [
    {
      policy_version_id: "3c7a9e51-0d2f-4b68-9e13-5a7c9d1f2b40",
      policy_type: "terms_of_service",
      policy_title: "Terms of Service",
      version: 4,
      content:
        "1. Your files are encrypted on your computer before they leave it.\n2. You keep the only copy of your encryption password.\n3. Storage you connect stays under your control.",
      max_skips: 0,
      times_skipped: 0,
    },
    {
      policy_version_id: "8e2d4f6a-1c3b-4a59-b7d8-2e4f6a8c0b13",
      policy_type: "cookie_policy",
      policy_title: "Cookie Policy",
      version: 2,
      content: "The desktop program sets no cookies. Our web site uses only the cookies it needs to sign you in.",
      max_skips: 3,
      times_skipped: 1,
    },
  ],
  s3_buckets: ["vm-backups"],
  sftp_servers: [{ host: "nas.local", port: 2222, username: "backup", password: SFTP_PASSWORD, fingerprint: FINGERPRINT }],
  writable_folders: ["/media/alex/Backup"],
  picks: ["/media/alex/Backup", "/home/alex/Documents"],
  secrets: [ACCOUNT_PASSWORD, ENCRYPTION_PASSWORD, SFTP_PASSWORD, "wJalrXUtnFEMI/K7MDENG"],
};

await run_walk(
  "first_run",
  scenario,
  async (walk, page) => {
    const { see, fill, fill_id, click, calls, last_call, settle, assert } = steps(walk, page);

    await see("Welcome Back");
    await click("Sign Up");
    await see("Create Account");
    await fill("Signup Name", "Alex Morgan");
    await fill("Signup Email", "alex@example");
    await see("Enter a valid email address");
    await fill("Signup Email", "alex@example.com");
    await fill("Signup Password", ACCOUNT_PASSWORD);
    await walk.shot("sign-up");
    await click("Sign Up");
    await see("Verify Your Email");
    assert.deepEqual(last_call("signup_and_login").args, {
      request: { name: "Alex Morgan", email: "alex@example.com", password: ACCOUNT_PASSWORD },
    });

    await page.locator("#verification-code").fill("000111");
    await click("Verify Email");
    await see("Verification failed. Try again.");
    await walk.shot("wrong-code");
    await page.locator("#verification-code").fill("482913");
    await click("Verify Email");
    await see("Before you continue");
    await see("To complete your account setup, please review and accept the following policies.");
    assert.deepEqual(last_call("login").args, { request: { email: "alex@example.com", password: ACCOUNT_PASSWORD } });
    await see("Skip for now (2 left)");
    await walk.shot("policies", { narrow: true });

    await page.getByRole("article").filter({ hasText: "Terms of Service" }).getByRole("button", { name: "I Accept" }).click();
    await see("Cookie Policy");
    await settle();
    assert.equal(await page.getByText("Terms of Service", { exact: true }).count(), 0);
    await click("Skip for now (2 left)");
    await see("Set Encryption Password");
    assert.equal(calls("skip_policy").length, 1);

    // Encryption: the checklist is advice, the length and the match are the rules.
    await fill("Setup Encryption Password", "lowercaseonly");
    await see("One upper-case letter");
    await fill("Setup Confirm Password", "lowercaseonl");
    await see("Passwords do not match.");
    await walk.shot("encryption-checklist", { narrow: true });
    await fill("Setup Encryption Password", ENCRYPTION_PASSWORD);
    await fill("Setup Confirm Password", ENCRYPTION_PASSWORD);
    await see("Passwords match");
    await walk.shot("encryption-ready", { narrow: true });
    await click("Continue");
    await see("Register Device");
    await see("Encryption is ready on this device.");
    assert.deepEqual(last_call("setup_encryption").args, { request: { password: ENCRYPTION_PASSWORD } });

    await settle();
    assert.equal(await page.getByLabel("Device Name", { exact: true }).inputValue(), "work-laptop");
    // The green notice keeps its distance from the heading below it, at both widths.
    for (const [width, height] of [
      [1280, 800],
      [390, 844],
    ]) {
      await page.setViewportSize({ width, height });
      const notice = await page.getByText("Encryption is ready on this device.", { exact: true }).boundingBox();
      const heading = await page.getByRole("heading", { name: "Register Device" }).boundingBox();
      const gap = heading.y - (notice.y + notice.height);
      assert.ok(gap >= 12, `${gap} px between the notice and the heading at ${width} px`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await walk.shot("device", { narrow: true });
    await click("Register Device");
    await see("Choose backup storage");
    assert.deepEqual(last_call("get_or_create_device").args, { display_name: "work-laptop" });

    // S3 with a bucket that does not exist.
    await fill("S3 Storage Name", "Offsite bucket");
    await fill("S3 Access Key", "AKIAIOSFODNN7EXAMPLE");
    await fill("S3 Secret Key", "wJalrXUtnFEMI/K7MDENG");
    await fill("S3 Region", "eu-central-1");
    await fill("S3 Bucket", "vm-missing");
    await click("Test Connection");
    await see("Bucket not found — check the bucket name and region.");
    assert.deepEqual(last_call("test_s3_connection").args, {
      request: {
        s3_access_key: "AKIAIOSFODNN7EXAMPLE",
        s3_secret: "wJalrXUtnFEMI/K7MDENG",
        s3_region: "eu-central-1",
        s3_bucket: "vm-missing",
      },
    });
    await walk.shot("s3-bucket-not-found", { narrow: true });

    // SFTP: the fingerprint of an unpinned test, then the pinned test that signs in.
    await click("SFTP Server");
    await fill_id("sftp-storage-name", "Home NAS");
    await fill_id("sftp-host", "nas.local");
    await fill_id("sftp-port", "2222");
    await fill_id("sftp-username", "backup");
    await fill_id("sftp-password", SFTP_PASSWORD);
    await fill_id("sftp-remote-root-path", "/srv/backups");
    await click("Test Connection");
    await see("Confirm server identity");
    await see(FINGERPRINT);
    const first_test = last_call("test_sftp_connection").args.request;
    assert.equal("known_host_key" in first_test, false);
    assert.equal(first_test.port, 2222);
    assert.equal(await page.getByRole("button", { name: "Continue" }).isDisabled(), true);
    await walk.shot("sftp-fingerprint", { narrow: true });
    await click("Use this server");
    await see("Server identity saved");
    assert.equal(last_call("test_sftp_connection").args.request.known_host_key, FINGERPRINT);
    assert.equal(await page.getByRole("button", { name: "Continue" }).isEnabled(), true);
    await walk.shot("sftp-confirmed", { narrow: true });

    // The folder on an external disk is the storage this walk keeps.
    await click("External Folder");
    await fill("Local Storage Name", "Backup disk");
    await click("Browse");
    await settle();
    assert.equal(await page.getByLabel("Local Storage Path", { exact: true }).inputValue(), "/media/alex/Backup");
    await click("Test Connection");
    await see("✓ Path accessible");
    await walk.shot("folder-tested", { narrow: true });
    await click("Continue");
    await see("Choose what to protect");
    assert.deepEqual(last_call("add_local_storage").args, {
      request: { storage_name: "Backup disk", root_path: "/media/alex/Backup" },
    });
    assert.deepEqual(last_call("pick_directory").args, {});

    assert.equal(await page.getByRole("button", { name: "Complete Setup" }).isDisabled(), true);
    await click("Choose Folder");
    await settle();
    assert.equal(await page.getByTestId("source-directory-input").inputValue(), "/home/alex/Documents");
    await walk.shot("first-folder", { narrow: true });
    await click("Complete Setup");
    await page.getByTestId("main-layout").waitFor();
    const created = last_call("create_backup_config").args.request;
    assert.deepEqual(Object.keys(created), [
      "storage_id",
      "display_name",
      "local_device_id",
      "source_directory",
      "cleanup_type",
      "exclusion_config",
    ]);
    assert.equal(created.display_name, "Default Backup");
    assert.equal(created.cleanup_type, "NoCleanup");
    assert.deepEqual(created.exclusion_config, { entries: [] });
    assert.equal(created.source_directory, "/home/alex/Documents");
    // The dashboard's widgets load on their own: the picture waits for the last of them.
    await page.getByTestId("stats-row").waitFor();
    await page.getByTestId("recent-activity").getByText("No activity yet. Run your first backup to see it here.").waitFor();
    await walk.shot("main-layout", { narrow: true });
  },
  // The system prefers dark here: the page starts in the dark theme.
  { clock: "2025-01-15T09:30:00Z", color_scheme: "dark" },
);
