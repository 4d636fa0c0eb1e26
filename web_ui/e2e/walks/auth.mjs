// Sign-in and unlock: a wrong password, the login, a tray navigation while locked, a wrong
// encryption password, the recovery key and a new password, the policies, the dashboard; then
// an unverified account and a password reset against a failing service.
import { SERVICE_ORIGIN, run_walk } from "../harness.mjs";
import { steps } from "../steps.mjs";

const ALEX = {
  user_id: "7d3f1c2a-5b6e-4f80-9a1b-2c3d4e5f6a7b",
  name: "Alex Morgan",
  email: "alex@example.com",
  password: "account-pass-1",
  verified: true,
  verification_code: "111111",
  encryption_password: "Old-Encryption-Pass-1",
  recovery_key: "TQRW-K7Q2-M9XD-4HPL-Z3NB-WT6C",
  policies: [
    {
      policy_version_id: "3c7a9e51-0d2f-4b68-9e13-5a7c9d1f2b40",
      policy_type: "terms_of_service",
      policy_title: "Terms of Service",
      version: 4,
      content: "We updated how long we keep job reports.\n\nReports of finished backup and restore jobs are now kept for 180 days.",
      max_skips: 0,
      times_skipped: 0,
    },
  ],
  devices: [
    {
      id: "0e4c2b7a-91d3-4f56-8a2b-3c4d5e6f7081",
      physical_device_id: "5f2b8c1e-7a34-4d9b-b1c6-0e8f2a4d6c13",
      display_name: "work-laptop",
      platform: "linux",
      created_at: "2024-11-02T10:00:00Z",
    },
  ],
  storages: [{ id: "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed", name: "USB drive", storage_type: "LocalFilesystem" }],
  configs: [
    {
      storage_id: "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed",
      source_directory: "/home/alex/Documents",
      config_id: "6f1e3a5c-2b7d-4e9f-8a0c-1d2e3f4a5b6c",
      display_name: "Documents",
      storage_type: "LocalFilesystem",
      config: { nonce: "AAECAwQFBgcICQoL", ciphertext: "c2VjcmV0", algorithm: "Aes256Gcm" },
      local_device_id: "0e4c2b7a-91d3-4f56-8a2b-3c4d5e6f7081",
      physical_device_id: "5f2b8c1e-7a34-4d9b-b1c6-0e8f2a4d6c13",
      is_active: true,
      cleanup_type: "NoCleanup",
      exclusion_config: { entries: [] },
    },
  ],
};

const SAM = {
  ...ALEX,
  user_id: "2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d",
  name: "Sam Lee",
  email: "sam@example.com",
  password: "sam-account-pass",
  verified: false,
  verification_code: "222222",
  policies: [],
  devices: [],
  storages: [],
  configs: [],
};

const NEW_PASSWORD = "New-Encryption-Pass-2";

const scenario = {
  accounts: [ALEX, SAM],
  machine_id: "5f2b8c1e-7a34-4d9b-b1c6-0e8f2a4d6c13",
  hostname: "work-laptop",
  now_text: "2025-01-15T09:30:00Z",
  secrets: [ALEX.password, ALEX.encryption_password, ALEX.recovery_key, NEW_PASSWORD, SAM.password, "short7!"],
};

await run_walk(
  "auth",
  scenario,
  async (walk, page) => {
    const { see, fill, click, calls, last_call, settle, assert } = steps(walk, page);
    let reset_body;
    walk.answer(
      (req) => req.url() === `${SERVICE_ORIGIN}/password-reset/request`,
      (route, req) => {
        reset_body = { method: req.method(), type: req.headers()["content-type"], body: req.postData() };
        return route.fulfill({
          status: 500,
          body: "{}",
          headers: { "Content-Type": "application/json", "Access-Control-Allow-Origin": "*" },
        });
      },
    );

    await see("Welcome Back");
    await walk.shot("login");

    await fill("Login Email", ALEX.email);
    await fill("Login Password", "not-the-password");
    await click("Log In");
    await see("Invalid email or password.");
    await walk.shot("wrong-password");

    await fill("Login Password", ALEX.password);
    await click("Log In");
    await see("Unlock Encryption");
    assert.deepEqual(last_call("login").args, { request: { email: ALEX.email, password: ALEX.password } });
    await walk.shot("unlock");

    // While locked, a tray navigation must not open the main layout.
    await page.evaluate(() => window.__vm_fake.emit("navigate-to-config", { config_id: "6f1e3a5c-2b7d-4e9f-8a0c-1d2e3f4a5b6c" }));
    await settle();
    await see("Unlock Encryption");
    assert.equal(await page.locator('[data-testid="main-layout"]').count(), 0);

    await page.getByTestId("unlock-password-input").fill("wrong encryption password");
    await page.getByTestId("unlock-submit-button").click();
    await see("Incorrect encryption password. Please try again.");
    await walk.shot("wrong-encryption-password");

    await click("Forgot password? Use Recovery Key");
    await see("Enter your recovery key to unlock your encryption");
    await fill("Recovery Key", ALEX.recovery_key);
    await walk.shot("recovery-key");
    await click("Recover");
    await see("Set New Password");
    assert.deepEqual(last_call("unlock_with_recovery_key").args, { request: { recovery_key: ALEX.recovery_key } });

    await fill("New Password", NEW_PASSWORD);
    await fill("Confirm Password", NEW_PASSWORD + "x");
    await click("Set Password & Continue");
    await see("Passwords do not match.");
    await walk.shot("new-password-mismatch");

    await fill("New Password", "short7!");
    await fill("Confirm Password", "short7!");
    await click("Set Password & Continue");
    await see("Password must be at least 8 characters.");
    assert.equal(calls("change_password_after_recovery").length, 0);
    await walk.shot("new-password-short");

    await fill("New Password", NEW_PASSWORD);
    await fill("Confirm Password", NEW_PASSWORD);
    await click("Set Password & Continue");
    await see("Before you continue");
    await see("Our policies have been updated. Please review and accept them to continue using Vaultmere.");
    assert.deepEqual(last_call("get_or_create_device").args, { display_name: "work-laptop" });
    assert.deepEqual(last_call("list_backup_configs").args, { physical_device_id: scenario.machine_id });
    assert.deepEqual(last_call("set_tray_configs").args, {
      configs: [{ id: "6f1e3a5c-2b7d-4e9f-8a0c-1d2e3f4a5b6c", name: "Documents" }],
    });
    await walk.shot("policies");

    await click("I Accept");
    await page.getByTestId("main-layout").waitFor();
    assert.deepEqual(last_call("accept_policy").args, {
      request: {
        policy_version_id: "3c7a9e51-0d2f-4b68-9e13-5a7c9d1f2b40",
        ip_address: null,
        user_agent: null,
        physical_device_id: scenario.machine_id,
      },
    });
    await walk.shot("dashboard");

    // Unlocked now: the same tray event opens the Files view.
    await page.evaluate(() => window.__vm_fake.emit("navigate-to-config", { config_id: "6f1e3a5c-2b7d-4e9f-8a0c-1d2e3f4a5b6c" }));
    await page.getByTestId("view-files").waitFor();

    // The side panel's Sign Out: its tooltip is drawn by the page and leaves with the button,
    // under a pointer that has not moved. The narrow window's top bar shows none.
    const shown_tooltip = (button) =>
      button.evaluate((el) => {
        const s = getComputedStyle(el, "::after");
        const drawn = s.content !== "none" && s.content !== "normal";
        return drawn && s.visibility === "visible" && s.opacity === "1" ? s.content : null;
      });
    await page.setViewportSize({ width: 390, height: 844 });
    const narrow_sign_out = page.getByTestId("top-bar").getByRole("button", { name: "Sign out", exact: true });
    await narrow_sign_out.hover();
    await page.waitForTimeout(800);
    assert.equal(await shown_tooltip(narrow_sign_out), null, "the top bar's buttons have no tooltips");
    await page.setViewportSize({ width: 1280, height: 800 });
    const sign_out = page.getByTestId("side-panel").getByRole("button", { name: "Sign out", exact: true });
    await sign_out.hover();
    for (let i = 0; i < 30 && (await shown_tooltip(sign_out)) === null; i++) await page.waitForTimeout(100);
    assert.equal(await shown_tooltip(sign_out), '"Sign out"');
    await walk.shot("sign-out-tooltip", { aside: true });
    await sign_out.click();
    await see("Welcome Back");
    assert.deepEqual(
      walk.calls.slice(-2).map((c) => c.cmd),
      ["sign_out", "set_tray_configs"],
    );
    const tooltips_left = await page.evaluate(
      () =>
        [...document.querySelectorAll("*")].filter((el) => {
          const s = getComputedStyle(el, "::after");
          return el.title || (s.content !== "none" && s.content !== "normal" && s.visibility === "visible");
        }).length,
    );
    assert.equal(tooltips_left, 0, "no tooltip stays after signing out");
    await walk.shot("signed-out", { aside: true });

    // A reload starts at the sign-in page, with a fresh native model.
    await walk.open();
    await see("Welcome Back");
    await fill("Login Email", SAM.email);
    await fill("Login Password", SAM.password);
    await click("Log In");
    await see("Verify Your Email");
    await see(SAM.email);
    await walk.shot("unverified-login");
    await click("Back to Sign In");
    await see("Welcome Back");

    await click("Forgot your password?");
    await fill("Forgot Email", SAM.email);
    await click("Send Reset Link");
    await see("If that email exists, a reset link has been sent. Check your inbox.");
    assert.deepEqual(reset_body, {
      method: "POST",
      type: "application/json",
      body: JSON.stringify({ email: SAM.email }),
    });
    assert.equal(await page.getByRole("button", { name: "Send Reset Link" }).isEnabled(), true);
    await walk.shot("reset-requested");
  },
  { clock: "2025-01-15T09:30:00Z" },
);
