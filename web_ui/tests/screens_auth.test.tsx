// The sign-in, verification, policy and unlock screens against a scripted native side.
import { fireEvent, render, screen } from "@solidjs/testing-library";
import { describe, expect, test, vi } from "vitest";
import { App } from "../src/components/app/app";
import { AuthPage } from "../src/components/auth/auth_page";
import { EmailVerification } from "../src/components/auth/email_verification";
import { PolicyAcceptance } from "../src/components/auth/policy_acceptance";
import { GENERIC_ERROR } from "../src/bridge/ipc";
import { Phase, type AuthMode } from "../src/state/app_state";
import { AppProvider, create_app_state, type AppState } from "../src/state/context";
import { error, flush, install_native, type Handler } from "./native_double";

const USER = "7d3f1c2a-5b6e-4f80-9a1b-2c3d4e5f6a7b";
const DEVICE = {
  id: "0e4c2b7a-91d3-4f56-8a2b-3c4d5e6f7081",
  physical_device_id: "phys-1",
  display_name: "work-laptop",
  platform: "linux",
  created_at: "2025-06-30T08:15:00Z",
};
const login_reply = (setup_required: boolean) => ({
  access_token: "",
  refresh_token: "",
  user_id: USER,
  name: "Alex",
  email: "alex@example.com",
  role: "USER",
  encryption_setup_required: setup_required,
});
const policy = (id: string, max_skips = 0, times_skipped = 0) => ({
  policy_version_id: id,
  policy_type: "terms_of_service",
  policy_title: `Policy ${id.slice(0, 4)}`,
  version: 2,
  content: "Text",
  max_skips,
  times_skipped,
});
const P1 = "3c7a9e51-0d2f-4b68-9e13-5a7c9d1f2b40";
const P2 = "8e2d4f6a-1c3b-4a59-b7d8-2e4f6a8c0b13";

function mount(node: () => any, init: { auth_mode?: AuthMode; session?: object } = {}): AppState {
  const app = create_app_state({ auth_mode: init.auth_mode, session: init.session });
  render(() => <AppProvider state={app}>{node()}</AppProvider>);
  return app;
}
const type_into = (label: string, value: string) => fireEvent.input(screen.getByLabelText(label), { target: { value } });
const disabled = (name: string) => (screen.getByRole("button", { name }) as HTMLButtonElement).disabled;
const press = (name: string) => fireEvent.click(screen.getByRole("button", { name }));

describe("login", () => {
  test.each([
    ["encryption still to set up", () => login_reply(true), { kind: "Setup", step: "Encryption" }, "Login", undefined],
    ["encryption set up", () => login_reply(false), { kind: "Auth" }, "Unlock", undefined],
    ["wrong password", () => error("unauthorized", "bad creds"), { kind: "Auth" }, "Login", "Invalid email or password."],
    ["service down", () => error("internal", "transport failed"), { kind: "Auth" }, "Login", GENERIC_ERROR],
    ["no account", () => error("not_found", "User not found"), { kind: "Auth" }, "Login", "User not found"],
    ["unverified e-mail", () => error("validation", "not verified"), { kind: "EmailVerification" }, "Login", undefined],
  ])("%s", async (_, reply, phase, mode, shown) => {
    install_native({ login: reply as Handler, is_biometric_available: () => ({ is_available: false, biometry_type: "" }) });
    const app = mount(() => <AuthPage />);
    type_into("Login Email", "typed@example.com");
    type_into("Login Password", "typed-pass");
    press("Log In");
    await flush();
    expect(app.phase()).toEqual(phase);
    expect(app.auth_mode()).toBe(mode);
    if (shown) {
      expect(screen.getByRole("alert").textContent).toBe(shown);
      expect(disabled("Log In")).toBe(false);
    }
    if (phase.kind === "EmailVerification") {
      expect([app.session().email, app.session().pending_password]).toEqual(["typed@example.com", "typed-pass"]);
    }
  });
});

describe("sign-up", () => {
  test.each([
    [true, { kind: "PolicyAcceptance" }, ""],
    [false, { kind: "EmailVerification" }, "signup-pass"],
  ])("email_verified %s", async (verified, phase, kept) => {
    install_native({ signup_and_login: () => ({ user_id: USER, email_verified: verified }) });
    const app = mount(() => <AuthPage />, { auth_mode: "Signup" });
    type_into("Signup Name", "Alex");
    type_into("Signup Email", "alex@example.com");
    type_into("Signup Password", "signup-pass");
    press("Sign Up");
    await flush();
    expect(app.phase()).toEqual(phase);
    expect(app.session().pending_password).toBe(kept);
    expect(app.session().email_verified).toBe(verified);
  });

  test.each([
    ["Signup Name", "   ", "Name is required"],
    ["Signup Email", "alex@example", "Enter a valid email address"],
    ["Signup Password", "😀😀😀😀", "Use at least 8 characters"],
  ])("%s %j shows %j", (label, value, hint) => {
    mount(() => <AuthPage />, { auth_mode: "Signup" });
    type_into(label, value);
    expect(screen.getByText(hint)).toBeTruthy();
  });
});

test("a password reset ends with the same text when the service fails", async () => {
  const fetch = vi.fn().mockRejectedValue(new TypeError("network"));
  vi.stubGlobal("fetch", fetch);
  mount(() => <AuthPage />, { auth_mode: "ForgotPassword" });
  type_into("Forgot Email", "a@example.com");
  press("Send Reset Link");
  await flush();
  expect(screen.getByText("If that email exists, a reset link has been sent. Check your inbox.")).toBeTruthy();
  expect(disabled("Send Reset Link")).toBe(false);
  const [url, init] = fetch.mock.calls[0];
  expect([url, init.method, init.body]).toEqual(["https://api.vaultmere.com/password-reset/request", "POST", '{"email":"a@example.com"}']);
  vi.unstubAllGlobals();
});

describe("e-mail verification", () => {
  const session = { email: "alex@example.com", pending_password: "kept-pass" };
  const submit_code = (code: string) => {
    fireEvent.input(screen.getByLabelText("Verification Code"), { target: { value: code } });
    press("Verify Email");
  };

  test("a wrong code, then a failing sign-in, then success", async () => {
    let verified = false;
    let login_fails = true;
    const native = install_native({
      verify_email: () => ({ message: "", verified }),
      login: () => (login_fails ? error("internal", "down") : login_reply(false)),
    });
    const app = mount(() => <EmailVerification />, { session });
    submit_code("123456");
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Verification failed. Try again.");
    verified = true;
    submit_code("123456");
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(GENERIC_ERROR);
    expect(disabled("Verify Email")).toBe(false);
    login_fails = false;
    submit_code("123456");
    await flush();
    expect(app.phase()).toEqual(Phase.policies());
    expect([app.session().email_verified, app.session().pending_password]).toEqual([true, ""]);
    expect(native.called("verify_email")[0]).toEqual({ request: { email: "alex@example.com", code: "123456" } });
    expect(native.called("login").at(-1)).toEqual({ request: { email: "alex@example.com", password: "kept-pass" } });
  });

  test("leaving by Back to Sign In forgets the kept password", async () => {
    install_native({});
    const app = mount(() => <EmailVerification />, { session });
    press("Back to Sign In");
    expect(app.phase()).toEqual(Phase.auth());
    // The screen is gone once the root follows the phase; its cleanup forgets the password.
    render(() => null);
    const { unmount } = render(() => (
      <AppProvider state={app}>
        <EmailVerification />
      </AppProvider>
    ));
    unmount();
    expect(app.session().pending_password).toBe("");
  });

  test("a resend shows the service's words, and a later failed verify shows both boxes", async () => {
    install_native({
      resend_verification: () => ({ message: "Sent again" }),
      verify_email: () => error("validation", "Code expired"),
    });
    mount(() => <EmailVerification />, { session });
    press("Resend Code");
    await flush();
    submit_code("123456");
    await flush();
    expect(screen.getByRole("status").textContent).toBe("Sent again");
    expect(screen.getByRole("alert").textContent).toBe("Code expired");
  });
});

describe("policies", () => {
  test.each([
    [true, { kind: "Setup", step: "Encryption" }, false],
    [false, { kind: "Main", view: "Dashboard" }, true],
  ])("nothing pending with email_verified %s", async (verified, phase, unlocked) => {
    install_native({ get_pending_policies: () => ({ list: [] }) });
    const app = mount(() => <PolicyAcceptance />, { session: { email_verified: verified } });
    await flush();
    expect(app.phase()).toEqual(phase);
    expect(app.unlocked()).toBe(unlocked);
  });

  test("skips left, one accept removing both cards of a version, then moving on", async () => {
    const native = install_native({
      get_pending_policies: () => ({ list: [policy(P1), policy(P1), policy(P2, 3, 1)] }),
      accept_policy: () => ({ id: P1 }),
      skip_policy: () => ({ id: P2, remaining_skips: 1 }),
    });
    const app = mount(() => <PolicyAcceptance />, { session: { machine_id: "phys-1" } });
    await flush();
    expect(screen.getAllByRole("button", { name: "I Accept" })).toHaveLength(3);
    expect(screen.getAllByRole("button", { name: /Skip for now/ }).map((b) => b.textContent)).toEqual(["Skip for now (2 left)"]);
    fireEvent.click(screen.getAllByRole("button", { name: "I Accept" })[0]);
    await flush();
    expect(screen.getAllByRole("button", { name: "I Accept" })).toHaveLength(1);
    expect(native.called("accept_policy")[0]).toEqual({
      request: { policy_version_id: P1, ip_address: null, user_agent: null, physical_device_id: "phys-1" },
    });
    press("Skip for now (2 left)");
    await flush();
    expect(app.phase()).toEqual(Phase.main("Dashboard"));
  });

  test.each([
    ["load", { get_pending_policies: () => error("internal", "db down") }, "Failed to load policies: db down"],
    [
      "accept",
      { get_pending_policies: () => ({ list: [policy(P1)] }), accept_policy: () => error("not_found", "gone") },
      "Failed to accept policy: gone",
    ],
  ])("a failed %s shows the command's own message", async (_, handlers, text) => {
    install_native(handlers as Record<string, Handler>);
    mount(() => <PolicyAcceptance />);
    await flush();
    if (text.includes("accept")) {
      press("I Accept");
      await flush();
      expect(disabled("I Accept")).toBe(false);
    }
    expect(screen.getByRole("alert").textContent).toBe(text);
  });
});

describe("unlock", () => {
  const road: Record<string, Handler> = {
    is_biometric_available: () => ({ is_available: false, biometry_type: "none" }),
    abandon_stale_backup_jobs: () => ({ count: 0 }),
    get_hostname: () => "work-laptop",
    get_or_create_device: () => ({ ...DEVICE, was_created: false }),
    list_backup_configs: () => [],
    set_tray_configs: () => null,
    get_pending_policies: () => ({ list: [] }),
    unlock_encryption: () => null,
  };
  const unlock = (password = "enc-pass") => {
    fireEvent.input(screen.getByLabelText("Unlock Password"), { target: { value: password } });
    fireEvent.click(screen.getByTestId("unlock-submit-button"));
  };

  test.each([
    ["no key stored yet", { unlock_encryption: () => error("not_found", "none") }, Phase.setup("Encryption"), false],
    ["a wrong password", { unlock_encryption: () => error("internal", "Encryption failed") }, Phase.auth(), false],
    ["policies pending", { get_pending_policies: () => ({ list: [policy(P1)] }) }, Phase.policies(), false],
    ["nothing pending", {}, Phase.main("Dashboard"), true],
    ["pending policies unreadable", { get_pending_policies: () => error("internal", "x") }, Phase.main("Dashboard"), true],
  ])("%s", async (name, change, phase, unlocked) => {
    install_native({ ...road, ...change });
    const app = mount(() => <AuthPage />, { auth_mode: "Unlock" });
    unlock();
    await flush(10);
    expect(app.phase()).toEqual(phase);
    expect(app.unlocked()).toBe(unlocked);
  });

  // A key that does not unwrap says the secret was wrong; nothing else changes its text.
  test.each<[string, "password" | "recovery" | "new password", Handler, string]>([
    ["a wrong password", "password", () => error("internal", "Encryption failed"), "Incorrect encryption password. Please try again."],
    ["an unreachable service", "password", () => error("internal", "Service unavailable"), GENERIC_ERROR],
    ["an expired sign-in", "password", () => error("unauthorized", "Not authenticated"), "Not authenticated"],
    ["a wrong recovery key", "recovery", () => error("internal", "Encryption failed"), "Incorrect recovery key. Please try again."],
    [
      "a recovery key that fails its checksum",
      "recovery",
      () => error("internal", "Recovery key checksum verification failed"),
      GENERIC_ERROR,
    ],
    ["a new password the cipher refuses", "new password", () => error("internal", "Encryption failed"), GENERIC_ERROR],
  ])("the unlock screen's text for %s", async (_, form, failure, shown) => {
    install_native({
      ...road,
      unlock_encryption: form === "password" ? failure : () => null,
      unlock_with_recovery_key: form === "recovery" ? failure : () => null,
      change_password_after_recovery: failure,
    });
    const app = mount(() => <AuthPage />, { auth_mode: "Unlock" });
    if (form === "password") unlock();
    else {
      press("Forgot password? Use Recovery Key");
      fireEvent.input(screen.getByLabelText("Recovery Key"), { target: { value: "TQRW-AAAA" } });
      press("Recover");
      await flush();
      if (form === "new password") {
        fireEvent.input(screen.getByLabelText("New Password"), { target: { value: "eight888" } });
        fireEvent.input(screen.getByLabelText("Confirm Password"), { target: { value: "eight888" } });
        press("Set Password & Continue");
      }
    }
    await flush(10);
    expect(screen.getByRole("alert").textContent).toBe(shown);
    expect(app.phase()).toEqual(Phase.auth());
  });

  test("a failed registration keeps the form, without the password that was used", async () => {
    install_native({
      ...road,
      get_hostname: () => error("internal", "bad"),
      get_or_create_device: () => error("validation", "Machine id missing"),
    });
    const app = mount(() => <AuthPage />, { auth_mode: "Unlock" });
    unlock();
    await flush(10);
    expect(screen.getByRole("alert").textContent).toBe("Failed to register device: Machine id missing");
    expect((screen.getByLabelText("Unlock Password") as HTMLInputElement).value).toBe("");
    expect(app.phase()).toEqual(Phase.auth());
  });

  test("the host name falls back to My Device, and the first configuration fills the session", async () => {
    const native = install_native({
      ...road,
      get_hostname: () => error("internal", "hostname contains invalid UTF-8"),
      list_backup_configs: () => [
        {
          storage_id: DEVICE.id,
          source_directory: "/home/alex/Docs",
          config_id: "6f1e3a5c-2b7d-4e9f-8a0c-1d2e3f4a5b6c",
          display_name: "Docs",
          storage_type: "Sftp",
          config: { nonce: "", ciphertext: "", algorithm: "Aes256Gcm" },
        },
      ],
    });
    const app = mount(() => <AuthPage />, { auth_mode: "Unlock" });
    unlock();
    await flush(10);
    expect(native.called("get_or_create_device")[0]).toEqual({ display_name: "My Device" });
    expect(native.called("set_tray_configs")[0]).toEqual({ configs: [{ id: "6f1e3a5c-2b7d-4e9f-8a0c-1d2e3f4a5b6c", name: "Docs" }] });
    const s = app.session();
    expect([s.device_id, s.machine_id, s.device_registered, s.storage_type, s.has_backup_config]).toEqual([
      DEVICE.id,
      "phys-1",
      true,
      "SFTP Server",
      true,
    ]);
  });

  test.each([
    [{ type: "NoneFound" }, Phase.setup("Device")],
    [{ type: "MultipleFound", devices: [DEVICE, DEVICE] }, Phase.setup("Device")],
    [{ type: "Resolved", device: { ...DEVICE, platform: "ios" } }, Phase.main("Dashboard")],
  ])("on a mobile platform %j", async (resolution, phase) => {
    install_native({ ...road, resolve_mobile_device: () => resolution });
    const app = mount(() => <AuthPage />, { auth_mode: "Unlock", session: { platform: "ios" } });
    unlock();
    await flush(10);
    expect(app.phase()).toEqual(phase);
    expect(app.session().device_setup_pending).toBe(phase.kind === "Setup");
  });

  test("recovery key, then the new password's checks in order", async () => {
    const native = install_native({ ...road, unlock_with_recovery_key: () => null, change_password_after_recovery: () => null });
    const app = mount(() => <AuthPage />, { auth_mode: "Unlock" });
    press("Forgot password? Use Recovery Key");
    fireEvent.input(screen.getByLabelText("Recovery Key"), { target: { value: "TQRW-AAAA" } });
    press("Recover");
    await flush();
    const set = (a: string, b: string) => {
      fireEvent.input(screen.getByLabelText("New Password"), { target: { value: a } });
      fireEvent.input(screen.getByLabelText("Confirm Password"), { target: { value: b } });
      press("Set Password & Continue");
    };
    set("short", "other");
    expect(screen.getByRole("alert").textContent).toBe("Passwords do not match.");
    set("seven77", "seven77");
    expect(screen.getByRole("alert").textContent).toBe("Password must be at least 8 characters.");
    expect(native.called("change_password_after_recovery")).toHaveLength(0);
    set("eight888", "eight888");
    await flush(10);
    expect(native.called("change_password_after_recovery")[0]).toEqual({ request: { new_password: "eight888" } });
    expect(app.phase()).toEqual(Phase.main("Dashboard"));
  });

  test("biometrics offered only when available and enabled", async () => {
    install_native({
      ...road,
      is_biometric_available: () => ({ is_available: true, biometry_type: "fp" }),
      is_biometric_enabled: () => false,
    });
    mount(() => <AuthPage />, { auth_mode: "Unlock" });
    await flush();
    expect(screen.queryByText("Unlock with Biometrics")).toBeNull();
    expect(screen.queryByText("or")).toBeNull();
  });
});

// A page loaded while the program runs draws the session the native side has.
describe("a page loaded again", () => {
  const session = (over: Record<string, unknown> = {}) => ({
    signed_in: true,
    user_id: USER,
    name: "Alex",
    email: "alex@example.com",
    encryption_setup_required: false,
    unlocked: false,
    backup: null,
    restore: null,
    ...over,
  });
  const running_backup = {
    config_id: "c0000000-0000-4000-8000-000000000001",
    total_files: 40,
    total_bytes: 4000,
    files_completed: 12,
    files_failed: 1,
    entries_skipped: 2,
    uploaded_bytes: 1200,
    deduplicated_bytes: 100,
    finished_file_bytes: 1300,
    current_file: "/home/alex/a.txt",
    current_file_size: 100,
    current_file_bytes: 40,
  };
  const base = (state: unknown, extra: Record<string, Handler> = {}) =>
    install_native({
      check_for_updates: () => null,
      get_machine_id: () => "phys-1",
      get_platform: () => "linux",
      get_session_state: () => state,
      ...extra,
    });
  // What the road of an unlock asks on the way to the dashboard.
  const unlock_road: Record<string, Handler> = {
    abandon_stale_backup_jobs: () => null,
    get_hostname: () => "work-laptop",
    get_or_create_device: () => ({ ...DEVICE, was_created: false }),
    list_backup_configs: () => [],
    set_tray_configs: () => null,
    get_pending_policies: () => ({ list: [] }),
  };
  const start = async () => {
    const app = create_app_state();
    render(() => <App state={app} />);
    await flush(20);
    return app;
  };

  test.each([
    ["signed out", { signed_in: false, user_id: null, name: null, email: null }, Phase.auth(), "Login"],
    ["signed in, the key locked", {}, Phase.auth(), "Unlock"],
    ["signed in before the encryption was set up", { encryption_setup_required: true }, Phase.setup("Encryption"), "Login"],
  ])("%s", async (_, over: Record<string, unknown>, phase, mode) => {
    base(session(over));
    const app = await start();
    expect([app.phase(), app.auth_mode(), app.unlocked()]).toEqual([phase, mode, false]);
    if (over.signed_in !== false) expect([app.session().user_id, app.session().email]).toEqual([USER, "alex@example.com"]);
  });

  test("unlocked with a backup running: the dashboard, and the backup as far as it came", async () => {
    const native = base(session({ unlocked: true, backup: running_backup }), unlock_road);
    const app = await start();
    expect(app.phase()).toEqual(Phase.main("Dashboard"));
    expect(app.unlocked()).toBe(true);
    expect(native.called("get_or_create_device")).toEqual([{ display_name: "work-laptop" }]);
    const p = app.backup_progress();
    expect([p.is_running, p.job_config_id, p.total_files, p.files_completed, p.files_failed, p.entries_skipped]).toEqual([
      true,
      running_backup.config_id,
      40,
      12,
      1,
      2,
    ]);
    expect([p.finished_uploaded_bytes, p.uploaded_bytes, p.current_file, p.current_file_bytes]).toEqual([
      1200,
      1240,
      "/home/alex/a.txt",
      40,
    ]);
    // The run's next records go on from there.
    native.emit("backup-progress", {
      FileCompleted: { file_path: "/home/alex/a.txt", total_chunks: 1, uploaded_bytes: 100, deduplicated_bytes: 0 },
    });
    expect([app.backup_progress().files_completed, app.backup_progress().finished_uploaded_bytes]).toEqual([13, 1300]);
  });

  test("unlocked with a backup waiting for a collection: the dashboard says what it waits for", async () => {
    const tz = process.env.TZ;
    process.env.TZ = "Europe/Berlin";
    vi.useFakeTimers({ now: new Date("2026-01-15T10:00:00Z"), toFake: ["Date"] });
    try {
      const waiting = { ...running_backup, files_completed: 0, collection_lock_renewed_at: "2026-01-15T09:57:12Z" };
      base(session({ unlocked: true, backup: waiting }), unlock_road);
      await start();
      await flush();
      expect(screen.getByTestId("backup-progress").querySelector(".card-title")?.textContent).toBe(
        "Waiting for a garbage collection on this storage to finish (its lock was last renewed at 2026-01-15 10:57 AM)",
      );
    } finally {
      vi.useRealTimers();
      if (tz === undefined) delete process.env.TZ;
      else process.env.TZ = tz;
    }
  });

  test("a session the service would not renew ends with a reason on the sign-in", async () => {
    const native = base(session({ unlocked: true }), unlock_road);
    const app = await start();
    native.emit("session-ended", session({ signed_in: false, user_id: null, name: null, email: null }));
    await flush();
    expect([app.phase(), app.auth_mode(), app.unlocked(), app.session().user_id]).toEqual([Phase.auth(), "Login", false, undefined]);
    expect(screen.getByRole("alert").textContent).toBe("Your session has expired. Please sign in again.");
  });
});
