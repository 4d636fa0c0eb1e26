// The set-up wizard's steps, the SFTP form and the root's handling of native events.
import { fireEvent, render, screen } from "@solidjs/testing-library";
import { afterEach, describe, expect, test, vi } from "vitest";
import { App } from "../src/components/app/app";
import { EmailVerification } from "../src/components/auth/email_verification";
import { BackupConfigSetup } from "../src/components/setup/backup_config_setup";
import { DeviceRegistration } from "../src/components/setup/device_registration";
import { EncryptionSetup, SetupWizard } from "../src/components/setup/setup_wizard";
import { RemoteStorageConfig } from "../src/components/storage/remote_storage_config";
import { SftpStorageForm } from "../src/components/storage/sftp_storage_form";
import { Phase, type AppPhase } from "../src/state/app_state";
import { AppProvider, create_app_state, type AppState } from "../src/state/context";
import { error, flush, install_native, type Handler } from "./native_double";

const ID = "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed";
const DEVICE = {
  id: "0e4c2b7a-91d3-4f56-8a2b-3c4d5e6f7081",
  physical_device_id: "phys-1",
  display_name: null,
  platform: "ios",
  created_at: "2025-06-30T08:15:00Z",
};

function mount(node: () => any, session: object = {}, phase?: AppPhase): AppState {
  const app = create_app_state({ session, phase });
  render(() => <AppProvider state={app}>{node()}</AppProvider>);
  return app;
}
const by_label = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const type_into = (label: string, value: string) => fireEvent.input(by_label(label), { target: { value } });
const type_id = (id: string, value: string) => fireEvent.input(document.getElementById(id)!, { target: { value } });
const press = (name: string) => fireEvent.click(screen.getByRole("button", { name }));
const disabled = (name: string) => (screen.getByRole("button", { name }) as HTMLButtonElement).disabled;
const text = () => document.body.textContent ?? "";

afterEach(() => vi.useRealTimers());

test("a code that is not six digits never reaches the native side", async () => {
  const native = install_native({ verify_email: () => ({ message: "", verified: true }) });
  mount(() => <EmailVerification />, { email: "a@example.com" });
  for (const code of ["12345", "12a456"]) {
    fireEvent.input(by_label("Verification Code"), { target: { value: code } });
    press("Verify Email");
  }
  await flush();
  expect(native.called("verify_email")).toHaveLength(0);
});

describe("step indicator", () => {
  test("on the device step", () => {
    install_native({ get_hostname: () => "pc" });
    mount(() => <SetupWizard step="Device" />);
    const markers = [...document.querySelectorAll(".step-marker")].map((m) => m.textContent);
    expect(markers).toEqual(["✓", "2", "3", "4"]);
    expect(screen.getByTestId("step-line").textContent).toBe("Step 2 of 4 — Device");
  });
});

describe("encryption step", () => {
  const set = (p: string, c: string) => {
    type_into("Setup Encryption Password", p);
    type_into("Setup Confirm Password", c);
  };
  test.each([
    ["eightchr", "eightchr", "Password must be at least 12 characters", false],
    ["short", "other", "Passwords do not match", false],
    ["äääääääääää", "äääääääääää", "Password must be at least 12 characters", false],
    ["twelvelowers", "twelvelowers", undefined, true],
  ])("%j / %j", async (p, c, refusal, sent) => {
    const native = install_native({ setup_encryption: () => null });
    const app = mount(() => <EncryptionSetup />);
    set(p, c);
    if (p === "eightchr") expect(text()).not.toMatch(/Passwords match|Passwords do not match/);
    press("Continue");
    await flush();
    if (refusal) expect(screen.getByRole("alert").textContent).toBe(refusal);
    expect(native.called("setup_encryption").length > 0).toBe(sent);
    if (sent) {
      expect(app.phase()).toEqual(Phase.setup("Device"));
      expect(app.session().encryption_ready).toBe(true);
    }
  });

  test('a refusal goes once the fields change: no "do not match" under "match"', async () => {
    install_native({ setup_encryption: () => null });
    mount(() => <EncryptionSetup />);
    set("twelvelowers", "twelvelowerz");
    press("Continue");
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Passwords do not match");
    type_into("Setup Confirm Password", "twelvelowers");
    expect(text()).toContain("Passwords match");
    expect(text()).not.toContain("do not match");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  test("a refusal shows the command's own message, also an internal one", async () => {
    install_native({ setup_encryption: () => error("internal", "Encryption is already set up") });
    mount(() => <EncryptionSetup />);
    set("twelvelowers", "twelvelowers");
    press("Continue");
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Encryption is already set up");
    expect(disabled("Continue")).toBe(false);
  });
});

describe("device step", () => {
  test("desktop: the host name is offered, the device applied, the notice gone", async () => {
    const native = install_native({
      get_hostname: () => "work-laptop",
      get_or_create_device: (a) => ({ ...DEVICE, display_name: a.display_name, platform: "linux", was_created: false }),
    });
    const app = mount(() => <DeviceRegistration />, { encryption_ready: true, platform: "linux", machine_id: "m" });
    expect(text()).toContain("Encryption is ready on this device.");
    await flush();
    expect(by_label("Device Name").value).toBe("work-laptop");
    press("Register Device");
    await flush();
    expect(native.called("get_or_create_device")[0]).toEqual({ display_name: "work-laptop" });
    expect(app.phase()).toEqual(Phase.setup("Storage"));
    expect([app.session().device_id, app.session().machine_id, app.session().encryption_ready]).toEqual([DEVICE.id, "m", false]);
  });

  test("desktop: a failing host name leaves the field empty", async () => {
    install_native({ get_hostname: () => error("internal", "hostname contains invalid UTF-8") });
    mount(() => <DeviceRegistration />, { platform: "" });
    await flush();
    expect(by_label("Device Name").value).toBe("");
  });

  test("mobile: several devices without names, and a new one chosen", async () => {
    const native = install_native({
      resolve_mobile_device: () => ({
        type: "MultipleFound",
        devices: [DEVICE, { ...DEVICE, id: ID, created_at: "2025-07-01T22:30:00Z" }],
      }),
    });
    mount(() => <DeviceRegistration />, { platform: "ios" });
    await flush();
    const labels = [...document.querySelectorAll("option")].map((o) => o.textContent);
    expect(labels).toEqual(["Choose a device...", "ios (2025-06-30)", `ios (${labels[2]!.slice(5, 15)})`, "This is a new device"]);
    fireEvent.change(document.querySelector("select")!, { target: { value: "__new__" } });
    press("Continue");
    await flush();
    expect(text()).toContain("Give this device a name to identify it");
    expect(native.calls.map((c) => c.cmd)).toEqual(["resolve_mobile_device"]);
  });

  test.each([
    [true, Phase.main("Dashboard"), true],
    [false, Phase.setup("Storage"), false],
  ])("mobile: a picked device with device_setup_pending %s", async (pending, phase, unlocked) => {
    const native = install_native({
      resolve_mobile_device: () => ({ type: "MultipleFound", devices: [DEVICE] }),
      confirm_mobile_device: () => null,
    });
    const app = mount(() => <DeviceRegistration />, { platform: "android", device_setup_pending: pending });
    await flush();
    fireEvent.change(document.querySelector("select")!, { target: { value: DEVICE.id } });
    press("Continue");
    await flush();
    expect(native.called("confirm_mobile_device")[0]).toEqual({ physical_device_id: "phys-1" });
    expect(app.phase()).toEqual(phase);
    expect(app.unlocked()).toBe(unlocked);
  });
});

describe("storage step", () => {
  const fill_s3 = () => {
    type_into("S3 Storage Name", "Offsite");
    type_into("S3 Access Key", "AKIA1");
    type_into("S3 Secret Key", "secret");
    type_into("S3 Bucket", "bucket");
  };

  test.each([
    ["a true reply", () => true, "✓ Connection verified✓ Write access confirmed✓ Bucket reachable"],
    ["a false reply", () => false, "Connection test failed."],
    ["NoSuchBucket", () => error("internal", "unexpected s3 error: NoSuchBucket"), "Bucket not found — check the bucket name and region."],
    ["Redirect", () => error("internal", "PermanentRedirect"), "Region does not match bucket — check the bucket's actual region."],
    ["anything else", () => error("internal", "unexpected s3 error"), "unexpected s3 error"],
  ])("S3 test with %s", async (_, reply, shown) => {
    const native = install_native({ test_s3_connection: reply as Handler });
    mount(() => <RemoteStorageConfig />);
    fill_s3();
    press("Test Connection");
    await flush();
    expect(document.querySelector(".test-result")!.textContent).toBe(shown);
    expect(native.called("test_s3_connection")[0]).toEqual({
      request: { s3_access_key: "AKIA1", s3_secret: "secret", s3_region: "us-east-1", s3_bucket: "bucket" },
    });
  });

  test("switching providers clears the failure line and keeps what was typed", async () => {
    install_native({ test_s3_connection: () => error("internal", "x") });
    mount(() => <RemoteStorageConfig />);
    fill_s3();
    press("Test Connection");
    await flush();
    press("Google Drive");
    press("Amazon S3");
    expect(document.querySelector(".test-result")).toBeNull();
    expect(by_label("S3 Bucket").value).toBe("bucket");
  });

  test("a Google sign-in: still waiting after 10 s, another option, then a late success", async () => {
    vi.useFakeTimers();
    let finish!: (v: unknown) => void;
    install_native({ add_google_drive_storage: () => new Promise((ok) => (finish = ok)) });
    const app = mount(() => <RemoteStorageConfig />);
    press("Google Drive");
    type_into("Google Drive Storage Name", "Drive");
    press("Connect Google Drive");
    expect(text()).toContain("Open Google in your browser");
    vi.advanceTimersByTime(9_999);
    expect(text()).not.toContain("Still waiting for authorization");
    vi.advanceTimersByTime(1);
    expect(text()).toContain("Still waiting for authorization");
    press("Use another storage option");
    expect(disabled("Connect Google Drive")).toBe(false);
    finish({ id: ID });
    await vi.runAllTimersAsync();
    expect(app.phase()).toEqual(Phase.setup("Backup"));
    expect(app.session().storage_id).toBe(ID);
  });

  test("while a Google sign-in is pending the other forms cannot save", async () => {
    install_native({ add_google_drive_storage: () => new Promise(() => undefined) });
    mount(() => <RemoteStorageConfig />);
    press("Google Drive");
    type_into("Google Drive Storage Name", "Drive");
    press("Connect Google Drive");
    press("OneDrive");
    expect(disabled("Connecting...")).toBe(true);
  });

  test("the folder: Browse keeps the path when the picker is closed, errors are shown as received", async () => {
    const picks: (string | null)[] = ["/media/usb", null];
    install_native({
      pick_directory: () => picks.shift() ?? null,
      test_local_connection: () => error("internal", "Directory is not writable: /media/usb (Permission denied)"),
      add_local_storage: () => error("internal", "Directory does not exist: /media/usb"),
    });
    mount(() => <RemoteStorageConfig />);
    press("External Folder");
    type_into("Local Storage Name", "USB");
    press("Browse");
    await flush();
    press("Browse");
    await flush();
    expect(by_label("Local Storage Path").value).toBe("/media/usb");
    press("Test Connection");
    await flush();
    expect(document.querySelector(".test-result")!.textContent).toBe("Directory is not writable: /media/usb (Permission denied)");
    press("Continue");
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Directory does not exist: /media/usb");
    expect(disabled("Continue")).toBe(false);
  });

  // Test, then Continue, then Test again once the path is fixed: each shows its own outcome only.
  test.each([
    ["External Folder", "Local Storage Path", "test_local_connection", "add_local_storage", "✓ Path accessible"],
    ["Amazon S3", "S3 Bucket", "test_s3_connection", "add_remote_storage", "✓ Bucket reachable"],
  ])("%s: each Test Connection and each Continue clears the outcome before it", async (provider, field, test_cmd, add_cmd, passed) => {
    let fixed = false;
    install_native({
      [test_cmd]: () => (fixed ? true : error("internal", "Directory does not exist: /tmp/storage-missing")),
      [add_cmd]: () => error("internal", "Directory does not exist: /tmp/storage-missing"),
    });
    mount(() => <RemoteStorageConfig />);
    press(provider);
    if (provider === "Amazon S3") fill_s3();
    else type_into("Local Storage Name", "USB");
    type_into(field, "/tmp/storage-missing");
    const outcomes = () => [...document.querySelectorAll(".test-result, [role=alert]")].map((e) => e.textContent);
    press("Test Connection");
    await flush();
    expect(outcomes()).toEqual(["Directory does not exist: /tmp/storage-missing"]);
    press("Continue");
    await flush();
    expect(outcomes()).toEqual(["Directory does not exist: /tmp/storage-missing"]);
    expect(screen.getByRole("alert")).toBeTruthy();
    fixed = true;
    type_into(field, "/tmp/storage");
    press("Test Connection");
    await flush();
    expect(outcomes()).toHaveLength(1);
    expect(outcomes()[0]).toContain(passed);
  });

  test("Skip for now opens the dashboard without a storage", () => {
    const native = install_native({});
    const app = mount(() => <RemoteStorageConfig />);
    press("Skip for now");
    expect(app.phase()).toEqual(Phase.main("Dashboard"));
    expect(app.unlocked()).toBe(true);
    expect(native.calls).toHaveLength(0);
  });
});

describe("SFTP form", () => {
  const FP = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
  const fill = () => {
    type_id("t-storage-name", "NAS");
    type_id("t-host", "nas.local");
    type_id("t-port", "2222");
    type_id("t-username", "backup");
    type_id("t-password", "pw");
    type_id("t-remote-root-path", "/srv");
  };
  const reply = { host_key_fingerprint: FP, root_exists: false, root_writable: false };
  // The unpinned test, then the pinned one that confirms the server.
  const confirm_server = async () => {
    press("Test Connection");
    await flush();
    press("Use this server");
    await flush();
  };

  test("the fingerprint, then a pinned test before the form is ready", async () => {
    const saved: unknown[] = [];
    const native = install_native({
      test_sftp_connection: () => ({ ...reply, root_exists: true, root_writable: true }),
      add_sftp_storage: () => ({ id: ID }),
    });
    render(() => <SftpStorageForm id_prefix="t" submit_label="Continue" loading_label="Saving..." on_success={(r) => saved.push(r)} />);
    fill();
    expect(disabled("Continue")).toBe(true);
    press("Test Connection");
    await flush();
    expect(text()).toContain(FP);
    expect(native.called("test_sftp_connection")[0].request.known_host_key).toBeUndefined();
    expect(disabled("Continue")).toBe(true);
    press("Use this server");
    await flush();
    expect(native.called("test_sftp_connection")[1].request).toMatchObject({ port: 2222, known_host_key: FP });
    expect(text()).toContain("Server identity saved");
    expect(disabled("Continue")).toBe(false);
    press("Continue");
    await flush();
    expect(native.called("add_sftp_storage")[0].request).toMatchObject({ storage_name: "NAS", known_host_key: FP });
    expect(saved).toEqual([{ id: ID }]);
  });

  test("a save that fails shows its error without the earlier test's lines", async () => {
    install_native({
      test_sftp_connection: () => ({ ...reply, root_exists: true, root_writable: true }),
      add_sftp_storage: () => error("internal", "SFTP connection timed out"),
    });
    render(() => <SftpStorageForm id_prefix="t" submit_label="Continue" loading_label="Saving..." on_success={() => undefined} />);
    fill();
    await confirm_server();
    expect(text()).toContain("Server identity saved");
    press("Continue");
    await flush();
    expect(screen.getByRole("alert")).toBeTruthy();
    expect(text()).not.toContain("Server identity saved");
    expect(disabled("Continue")).toBe(false);
  });

  test("a pinned test that fails drops the confirmation", async () => {
    let calls = 0;
    install_native({
      test_sftp_connection: () => (++calls === 1 ? reply : error("internal", "SFTP authentication failed")),
    });
    render(() => <SftpStorageForm id_prefix="t" submit_label="Continue" loading_label="Saving..." on_success={() => undefined} />);
    fill();
    await confirm_server();
    expect(screen.getByRole("alert").textContent).toBe("Authentication failed - check the username and password or private key.");
    expect(disabled("Continue")).toBe(true);
    expect(text()).not.toContain("Server identity saved");
  });

  test("an edit after the confirmation asks for a new test", async () => {
    install_native({ test_sftp_connection: () => reply });
    render(() => <SftpStorageForm id_prefix="t" submit_label="Continue" loading_label="Saving..." on_success={() => undefined} />);
    fill();
    await confirm_server();
    expect(disabled("Continue")).toBe(false);
    type_id("t-username", "other");
    expect(disabled("Continue")).toBe(true);
    expect(text()).not.toContain("Connection verified");
  });

  test("an input problem is reported before anything is sent", async () => {
    const native = install_native({ test_sftp_connection: () => reply });
    render(() => <SftpStorageForm id_prefix="t" submit_label="Continue" loading_label="Saving..." on_success={() => undefined} />);
    fill();
    type_id("t-storage-name", "");
    press("Test Connection");
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Storage name is required.");
    expect(native.calls).toHaveLength(0);
  });
});

describe("first folder", () => {
  test.each([
    [{}, "No storage configured. Please go back."],
    [{ device_id: DEVICE.id }, "No storage configured. Please go back."],
    [{ storage_id: ID }, "No device registered. Please go back."],
  ])("session %j", async (session, shown) => {
    const native = install_native({ pick_directory: () => "/home/a/Docs" });
    mount(() => <BackupConfigSetup />, session);
    expect(disabled("Complete Setup")).toBe(true);
    press("Choose Folder");
    await flush();
    press("Complete Setup");
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(shown);
    expect(native.called("create_backup_config")).toHaveLength(0);
  });

  test("the configuration is created, the tray lists it, and the wizard ends", async () => {
    const native = install_native({
      pick_directory: () => "/home/a/Docs",
      create_backup_config: () => ({ id: ID }),
      list_backup_configs: () => [
        {
          storage_id: ID,
          source_directory: "/home/a/Docs",
          config_id: ID,
          display_name: "Default Backup",
          storage_type: "Sftp",
          config: { nonce: "", ciphertext: "", algorithm: "Aes256Gcm" },
        },
      ],
      set_tray_configs: () => null,
    });
    const app = mount(() => <BackupConfigSetup />, { storage_id: ID, device_id: DEVICE.id, machine_id: "machine-1" });
    press("Choose Folder");
    await flush();
    press("Complete Setup");
    await flush();
    expect(native.called("create_backup_config")[0]).toEqual({
      request: {
        storage_id: ID,
        display_name: "Default Backup",
        local_device_id: DEVICE.id,
        source_directory: "/home/a/Docs",
        cleanup_type: "NoCleanup",
        exclusion_config: { entries: [] },
      },
    });
    expect(native.called("list_backup_configs")).toEqual([{ physical_device_id: "machine-1" }]);
    expect(native.called("set_tray_configs")).toEqual([{ configs: [{ id: ID, name: "Default Backup" }] }]);
    expect([app.session().config_id, app.session().has_backup_config, app.unlocked()]).toEqual([ID, true, true]);
    expect(app.phase()).toEqual(Phase.main("Dashboard"));
  });
});

describe("the root", () => {
  const root: Record<string, Handler> = {
    check_for_updates: () => ({ version: "0.7.0", current_version: "0.6.0", body: null }),
    get_machine_id: () => "machine-1",
    get_platform: () => "linux",
    is_biometric_available: () => ({ is_available: false, biometry_type: "" }),
    set_tray_status: () => null,
  };

  test("asks for the machine and platform and marks the page ready", async () => {
    install_native(root);
    const app = create_app_state();
    render(() => <App state={app} />);
    await flush();
    expect([app.session().machine_id, app.session().platform]).toEqual(["machine-1", "linux"]);
    expect(document.body.getAttribute("data-app-ready")).toBe("true");
  });

  test.each([
    [false, Phase.auth()],
    [true, Phase.main("Settings")],
  ])("the update banner with unlocked %s", async (unlocked, phase) => {
    install_native(root);
    const app = create_app_state();
    app.set_unlocked(unlocked);
    render(() => <App state={app} />);
    await flush();
    expect(text()).toContain("Vaultmere v0.7.0 is available. ");
    press("Update in Settings");
    expect(app.phase()).toEqual(phase);
    expect(app.settings_tab()).toBe("preferences");
    press("Dismiss");
    expect(text()).not.toContain("is available");
  });

  test.each([
    [false, Phase.auth()],
    [true, Phase.main("Files")],
  ])("navigate-to-config with unlocked %s", async (unlocked, phase) => {
    const native = install_native(root);
    const app = create_app_state();
    app.set_unlocked(unlocked);
    render(() => <App state={app} />);
    await flush();
    native.emit("navigate-to-config", { config_id: ID });
    expect(app.phase()).toEqual(phase);
    expect(app.pending_config_id()).toBe(ID);
  });

  test("a completed backup writes the tray's status line; a broken payload changes nothing", async () => {
    vi.useFakeTimers({ now: new Date(2025, 0, 15, 15, 7), toFake: ["Date"] });
    const native = install_native(root);
    const app = create_app_state();
    render(() => <App state={app} />);
    await flush();
    native.emit("backup-progress", { Completed: { total_files: 1, total_bytes: 1, uploaded_bytes: 1 } });
    expect(app.backup_progress().phase).toBe("Idle");
    native.emit("backup-progress", { Completed: { total_files: 1, total_bytes: 1, uploaded_bytes: 1, deduplicated_bytes: 0 } });
    await flush();
    expect(app.backup_progress().phase).toBe("Completed");
    expect(native.called("set_tray_status")).toEqual([{ label: "Last backup: 03:07 PM" }]);
  });
});
