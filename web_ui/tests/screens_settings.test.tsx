// The settings page on jsdom: the frame, each section's commands and their failures, the
// recovery-key and password dialogs, and what happens when a section goes before its reply.
import { fireEvent, render, screen, within } from "@solidjs/testing-library";
import { Show, createSignal } from "solid-js";
import { afterEach, describe, expect, test, vi } from "vitest";
import { App, subscribe_native_events } from "../src/components/app/app";
import { AutoBackupSection } from "../src/components/main_layout/settings_view/auto_backup_section";
import { BackupConfigsSection } from "../src/components/main_layout/settings_view/backup_configs_section";
import { DevicesSection } from "../src/components/main_layout/settings_view/devices_section";
import { UpdateSection, DateFormatSection, DisplayDensitySection } from "../src/components/main_layout/settings_view/preferences_sections";
import { ChangePasswordModal } from "../src/components/main_layout/settings_view/change_password_modal";
import { RecoveryKeyModal, SHOW_KEY_WARNING } from "../src/components/main_layout/settings_view/recovery_key_modal";
import { SaveFailedNotice } from "../src/components/common/save_notice";
import {
  GarbageCollectionSection,
  GcHistorySection,
  RetentionSettingsSection,
} from "../src/components/main_layout/settings_view/retention_sections";
import { AccountSection, DeviceSecuritySection, EncryptionSection } from "../src/components/main_layout/settings_view/security_sections";
import { DataManagementTab, SettingsView } from "../src/components/main_layout/settings_view/settings_view";
import { StorageSection } from "../src/components/main_layout/settings_view/storage_section";
import { GENERIC_ERROR } from "../src/bridge/ipc";
import { Phase, type SessionInfo } from "../src/state/app_state";
import { AppProvider, create_app_state, type AppState } from "../src/state/context";
import { error, flush, install_native, type Handler } from "./native_double";

const ME = "5f2b8c1e-7a34-4d9b-b1c6-0e8f2a4d6c13";
const DEVICE = "0e4c2b7a-91d3-4f56-8a2b-3c4d5e6f7081";
const STORAGE = "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed";
const A = "6f1e3a5c-2b7d-4e9f-8a0c-1d2e3f4a5b6c";
const B = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
const KEY = "TQRW-7MXQ-2K9D-HPL4-ZNB3-WT6C";

const cfg = (id: string, name: string, extra: object = {}) => ({
  storage_id: STORAGE,
  source_directory: `/home/alex/${name}`,
  config_id: id,
  display_name: name,
  storage_type: "LocalFilesystem",
  config: { nonce: "", ciphertext: "", algorithm: "Aes256Gcm" },
  local_device_id: DEVICE,
  physical_device_id: ME,
  is_active: true,
  cleanup_type: "NoCleanup",
  exclusion_config: { entries: [] },
  ...extra,
});
const storage = (id: string, name: string, storage_type = "LocalFilesystem", status = "Active") => ({
  id,
  name,
  storage_type,
  status,
  created_at: "2025-01-02T10:00:00Z",
});

function mount(node: () => any, session: Partial<SessionInfo> = {}): AppState {
  const app = create_app_state({ session: { machine_id: ME, ...session }, phase: Phase.main("Settings") });
  render(() => <AppProvider state={app}>{node()}</AppProvider>);
  return app;
}
// A section that can be taken away, as switching tabs does.
function mount_removable(node: () => any, session: Partial<SessionInfo> = {}) {
  const [shown, set_shown] = createSignal(true);
  const app = mount(() => <Show when={shown()}>{node()}</Show>, session);
  return { app, remove: () => set_shown(false) };
}
const press = (name: string) => fireEvent.click(screen.getByRole("button", { name }));
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const text = () => document.body.textContent ?? "";
const by_id = (id: string) => document.getElementById(id) as HTMLInputElement;
const type_id = (id: string, value: string) => fireEvent.input(by_id(id), { target: { value } });
// Lets the double's replies (microtasks only) arrive, also under fake timers.
const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};
// A reply held back until the test lets it go.
function deferred() {
  let release!: (v: unknown) => void;
  const promise = new Promise((r) => (release = r));
  return { handler: (() => promise) as Handler, release };
}

afterEach(() => vi.useRealTimers());

describe("frame", () => {
  test("a fresh start shows Backups selected with its two sections", async () => {
    install_native({
      get_auto_backup_settings: () => ({ enabled: false, interval_minutes: 60 }),
      list_all_backup_configs: () => [],
      list_remote_storages: () => ({ list: [] }),
    });
    mount(() => <SettingsView />);
    await flush();
    const selected = screen.getAllByRole("tab").filter((t) => t.getAttribute("aria-selected") === "true");
    expect(selected.map((t) => t.textContent)).toEqual(["Backups"]);
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["Backups", "Storage", "Security", "Retention", "Preferences"]);
    expect(screen.getByTestId("auto-backup-section")).toBeTruthy();
    expect(screen.getByTestId("backup-configs-section")).toBeTruthy();
  });

  test("an id not in the table selects no tab and shows nothing", () => {
    install_native({});
    const app = mount(() => <SettingsView />);
    app.set_settings_tab("billing");
    expect(screen.getAllByRole("tab").some((t) => t.getAttribute("aria-selected") === "true")).toBe(false);
    expect(screen.getByRole("tabpanel").children.length).toBe(0);
  });

  test("each showing of a tab loads its sections again", async () => {
    const native = install_native({
      get_auto_backup_settings: () => ({ enabled: false, interval_minutes: 60 }),
      list_all_backup_configs: () => [],
      list_remote_storages: () => ({ list: [] }),
      list_all_devices: () => ({ devices: [] }),
    });
    mount(() => <SettingsView />);
    await flush();
    fireEvent.click(screen.getByRole("tab", { name: "Storage" }));
    await flush();
    fireEvent.click(screen.getByRole("tab", { name: "Backups" }));
    await flush();
    expect(native.called("list_all_backup_configs")).toHaveLength(2);
    fireEvent.click(screen.getByRole("tab", { name: "Backups" }));
    await flush();
    expect(native.called("list_all_backup_configs")).toHaveLength(3);
  });

  test("the update banner opens the preferences, whatever tab was chosen", async () => {
    install_native({
      check_for_updates: () => ({ version: "0.2.0", current_version: "0.1.0", body: null }),
      get_machine_id: () => ME,
      get_platform: () => "linux",
      list_all_devices: () => ({ devices: [] }),
      list_remote_storages: () => ({ list: [] }),
    });
    const app = create_app_state({ phase: Phase.main("Dashboard") });
    app.set_unlocked(true);
    app.set_settings_tab("infrastructure");
    render(() => <App state={app} />);
    await flush();
    press("Update in Settings");
    await flush();
    expect(app.phase()).toEqual(Phase.main("Settings"));
    expect(screen.getByRole("tab", { name: "Preferences" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByTestId("update-section")).toBeTruthy();
  });
});

describe("automatic backup", () => {
  const select = () => document.getElementById("auto-backup-interval") as HTMLSelectElement;
  // The setting and a scheduler that runs whenever it is switched on.
  const scheduler = (enabled: boolean, interval_minutes: number) => {
    const s = { enabled, interval_minutes, running: enabled };
    return {
      get_auto_backup_settings: () => ({ enabled: s.enabled, interval_minutes: s.interval_minutes }),
      get_scheduler_status: () => ({ ...s, next_backup_at: null, reason: s.running ? null : "Automatic backup is switched off." }),
      enable_auto_backup: (a: Record<string, any>) => {
        Object.assign(s, { enabled: true, running: true, interval_minutes: a.interval_minutes });
        return null;
      },
      disable_auto_backup: () => {
        Object.assign(s, { enabled: false, running: false });
        return null;
      },
    };
  };

  test("a stored 90 selects no choice and is sent back unchanged", async () => {
    const native = install_native(scheduler(false, 90));
    const app = mount(() => <AutoBackupSection />);
    await flush();
    expect(app.scheduler()).toEqual({ enabled: false, interval_minutes: 90 });
    fireEvent.click(screen.getByRole("switch"));
    await flush();
    expect(native.called("enable_auto_backup")).toEqual([{ interval_minutes: 90 }]);
    expect(select().selectedIndex).toBe(-1);
    expect(screen.getByTestId("auto-backup-pill").textContent).toBe("Active");
    expect(screen.getByTestId("next-run").textContent).toBe("Waiting for first scheduled run...");
  });

  test("a changed interval is sent only while on; switching off clears the next run", async () => {
    const native = install_native(scheduler(true, 60));
    const app = mount(() => <AutoBackupSection />);
    await flush();
    expect(select().value).toBe("60");
    fireEvent.change(select(), { target: { value: "240" } });
    await flush();
    expect(native.called("enable_auto_backup")).toEqual([{ interval_minutes: 240 }]);
    expect(app.scheduler().interval_minutes).toBe(240);
    app.set_scheduler((s) => ({ ...s, next_backup_at: new Date(Date.now() + 30.5 * 60_000).toISOString() }));
    expect(screen.getByTestId("next-run").textContent).toBe("Next backup in 30 minutes");
    fireEvent.click(screen.getByRole("switch"));
    await flush();
    expect(native.called("disable_auto_backup")).toHaveLength(1);
    expect(app.scheduler()).toEqual({ enabled: false, interval_minutes: 240 });
    expect(document.getElementById("auto-backup-interval")).toBeNull();
  });

  // The setting says on; what shows is what the scheduler does.
  test.each([
    ["waits for the key", "Waiting for the encryption key to be unlocked."],
    ["waits for this computer", "Waiting for this computer to be registered."],
    ["could not start", "Device not registered for scheduler."],
  ])("switched on but not running (%s) never reads Active, and says why", async (_, reason) => {
    install_native({
      get_auto_backup_settings: () => ({ enabled: true, interval_minutes: 60 }),
      get_scheduler_status: () => ({ enabled: true, interval_minutes: 60, running: false, next_backup_at: null, reason }),
    });
    const app = mount(() => <AutoBackupSection />);
    await flush();
    app.set_scheduler((s) => ({ ...s, next_backup_at: new Date(Date.now() + 12 * 60_000).toISOString() }));
    await flush();
    expect(screen.getByTestId("auto-backup-pill").textContent).toBe("Not running");
    expect(screen.getByTestId("scheduler-reason").textContent).toBe(reason);
    expect(screen.queryByTestId("next-run")).toBeNull();
  });

  test("a scheduler that starts after the page loaded is read again at its first event", async () => {
    let running = false;
    const next = new Date(Date.now() + 12.5 * 60_000).toISOString();
    install_native({
      get_auto_backup_settings: () => ({ enabled: true, interval_minutes: 60 }),
      get_scheduler_status: () => ({
        enabled: true,
        interval_minutes: 60,
        running,
        next_backup_at: running ? next : null,
        reason: running ? null : "Waiting for this computer to be registered.",
      }),
    });
    const app = mount(() => <AutoBackupSection />);
    await flush();
    expect(screen.getByTestId("auto-backup-pill").textContent).toBe("Not running");
    running = true;
    app.set_scheduler((s) => ({ ...s, next_backup_at: next }));
    await flush();
    expect(screen.getByTestId("auto-backup-pill").textContent).toBe("Active");
    expect(screen.getByTestId("next-run").textContent).toBe("Next backup in 12 minutes");
  });

  test("a refused switch-on keeps Off and shows the native text; the switch is usable again", async () => {
    install_native({
      get_auto_backup_settings: () => ({ enabled: false, interval_minutes: 60 }),
      enable_auto_backup: () => error("internal", "Encryption not unlocked. Please enter your encryption password first."),
    });
    const app = mount(() => <AutoBackupSection />);
    await flush();
    fireEvent.click(screen.getByRole("switch"));
    await flush();
    expect(screen.getByTestId("auto-backup-pill").textContent).toBe("Off");
    expect(screen.getByRole("alert").textContent).toBe("Encryption not unlocked. Please enter your encryption password first.");
    expect((screen.getByRole("switch") as HTMLButtonElement).disabled).toBe(false);
    expect(app.scheduler().enabled).toBe(false);
  });

  test("a failed load leaves it off at 60 and can still switch on", async () => {
    const native = install_native({ get_auto_backup_settings: () => error("internal", "store broken"), enable_auto_backup: () => null });
    mount(() => <AutoBackupSection />);
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("store broken");
    fireEvent.click(screen.getByRole("switch"));
    await flush();
    expect(native.called("enable_auto_backup")).toEqual([{ interval_minutes: 60 }]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  test("a load that arrives after the tab changed writes nothing", async () => {
    const load = deferred();
    install_native({ get_auto_backup_settings: load.handler });
    const { app, remove } = mount_removable(() => <AutoBackupSection />);
    remove();
    load.release({ enabled: true, interval_minutes: 15 });
    await flush();
    expect(app.scheduler()).toEqual({ enabled: false, interval_minutes: 60 });
  });
});

describe("backup configurations", () => {
  const base = (extra: Record<string, Handler> = {}) =>
    install_native({
      list_all_backup_configs: () => [cfg(A, "Docs")],
      list_remote_storages: () => ({ list: [storage(STORAGE, "USB drive")] }),
      resolve_standard_dir: ({ dir }) => `/home/alex/${dir}`,
      create_backup_config: () => ({ id: B }),
      ...extra,
    });
  const to_review = async () => {
    press("+ Add Config");
    type_id("config-name", "Work");
    type_id("config-source", "/home/alex/Work");
    press("Continue");
    fireEvent.change(by_id("config-storage"), { target: { value: STORAGE } });
    press("Continue");
    press("Continue");
    press("Continue");
    await settle();
  };

  test("each step's check, then a create with the typed days and the session filled", async () => {
    const native = base();
    const app = mount(() => <BackupConfigsSection />, { device_id: DEVICE });
    await flush();
    press("+ Add Config");
    press("Continue");
    expect(screen.getByRole("alert").textContent).toBe("Config name is required.");
    type_id("config-name", "  ");
    press("Continue");
    expect(screen.getByRole("alert").textContent).toBe("Config name is required.");
    type_id("config-name", " Work ");
    press("Continue");
    expect(screen.getByRole("alert").textContent).toBe("Source directory is required.");
    expect(screen.queryByRole("button", { name: "Back" })).toBeNull();
    press("Documents");
    await flush();
    expect(by_id("config-source").value).toBe("/home/alex/Documents");
    press("Continue");
    press("Continue");
    expect(screen.getByRole("alert").textContent).toBe("Please select a remote storage.");
    fireEvent.change(by_id("config-storage"), { target: { value: STORAGE } });
    press("Continue");
    press("Continue");
    fireEvent.click(screen.getByLabelText("Delete local files after backup"));
    fireEvent.input(screen.getByLabelText("Cleanup days"), { target: { value: "0" } });
    press("Continue");
    expect(screen.getByTestId("config-review").textContent).toContain("Delete after 0 days");
    expect(screen.queryByRole("button", { name: "Continue" })).toBeNull();
    press("Create Config");
    await flush();
    expect(native.called("create_backup_config")[0].request).toEqual({
      storage_id: STORAGE,
      display_name: " Work ",
      local_device_id: DEVICE,
      source_directory: "/home/alex/Documents",
      cleanup_type: { DaysAfterLastBackup: 0 },
      exclusion_config: { entries: [{ kind: "Preset", data: "OsMetadata" }] },
    });
    expect(app.session()).toMatchObject({ config_id: B, source_directory: "/home/alex/Documents", has_backup_config: true });
    expect(screen.queryByTestId("config-form")).toBeNull();
    expect(native.called("list_all_backup_configs")).toHaveLength(2);
    press("+ Add Config");
    expect(by_id("config-name").value).toBe("");
    expect(screen.getByText("1 · Source").getAttribute("aria-current")).toBe("step");
  });

  test("no storages: the hint, and Continue refuses", async () => {
    base({ list_remote_storages: () => ({ list: [] }) });
    mount(() => <BackupConfigsSection />);
    await flush();
    press("+ Add Config");
    type_id("config-name", "W");
    type_id("config-source", "/w");
    press("Continue");
    expect(text()).toContain("No storages configured. Add a remote storage in the section above first.");
    press("Continue");
    expect(screen.getByRole("alert").textContent).toBe("Please select a remote storage.");
  });

  test.each([
    [
      "a device that cannot be registered",
      { get_or_create_device: () => error("validation", "Device limit reached") },
      {},
      "Failed to register device: Device limit reached",
      0,
    ],
    [
      "an internal refusal",
      { create_backup_config: () => error("internal", "Encryption not unlocked.") },
      { device_id: DEVICE },
      GENERIC_ERROR,
      1,
    ],
    [
      "a validation refusal",
      { create_backup_config: () => error("validation", "Display name too long") },
      { device_id: DEVICE },
      "Display name too long",
      1,
    ],
  ])("%s keeps the form with its message", async (_, handlers, session, message, creates) => {
    const native = base(handlers);
    const app = mount(() => <BackupConfigsSection />, session);
    await flush();
    await to_review();
    press("Create Config");
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(message);
    expect(native.called("create_backup_config")).toHaveLength(creates);
    expect(button("Create Config").disabled).toBe(false);
    expect(app.session().config_id).toBeUndefined();
    if (!("device_id" in session)) expect(native.called("get_or_create_device")).toEqual([{ display_name: "" }]);
  });

  test("without a device id the created device goes into the session first", async () => {
    const native = base({
      get_or_create_device: () => ({
        id: DEVICE,
        physical_device_id: ME,
        display_name: "pc",
        platform: "linux",
        created_at: "2025-01-01T00:00:00Z",
        was_created: true,
      }),
    });
    const app = mount(() => <BackupConfigsSection />);
    await flush();
    await to_review();
    press("Create Config");
    await flush();
    expect(app.session()).toMatchObject({ device_id: DEVICE, device_name: "pc", machine_id: ME, device_registered: true });
    expect(native.called("create_backup_config")[0].request.local_device_id).toBe(DEVICE);
  });

  test("rename: blank sends nothing, otherwise untrimmed; the editor closes either way", async () => {
    const native = base({ rename_backup_config: () => error("internal", "nope") });
    mount(() => <BackupConfigsSection />);
    await flush();
    press("Docs");
    fireEvent.input(screen.getByLabelText("Config name"), { target: { value: "   " } });
    fireEvent.submit(screen.getByLabelText("Config name").closest("form")!);
    await flush();
    expect(native.called("rename_backup_config")).toHaveLength(0);
    fireEvent.input(screen.getByLabelText("Config name"), { target: { value: " New " } });
    fireEvent.submit(screen.getByLabelText("Config name").closest("form")!);
    await flush();
    expect(native.called("rename_backup_config")).toEqual([{ request: { id: A, display_name: " New " } }]);
    expect(screen.queryByLabelText("Config name")).toBeNull();
    expect(screen.getByRole("button", { name: "Docs" })).toBeTruthy();
  });

  test("each Disable click arms its own timer that clears only its own confirmation", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const native = base({
      list_all_backup_configs: () => [cfg(A, "Docs"), cfg(B, "Pics")],
      toggle_backup_config: ({ request }) => ({ id: request.id, is_active: request.is_active }),
    });
    mount(() => <BackupConfigsSection />);
    await settle();
    const disable = () => screen.getAllByRole("button", { name: "Disable" });
    fireEvent.click(disable()[0]);
    expect(screen.getAllByRole("button", { name: "Confirm Disable?" })).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2000);
    // A waits, so B's is the one Disable left.
    fireEvent.click(disable()[0]);
    await vi.advanceTimersByTimeAsync(1000);
    // A's timer fired and left B's confirmation alone.
    expect(screen.getAllByRole("button", { name: "Confirm Disable?" })).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(screen.queryByRole("button", { name: "Confirm Disable?" })).toBeNull();
    expect(native.called("toggle_backup_config")).toHaveLength(0);
    fireEvent.click(disable()[0]);
    fireEvent.click(screen.getByRole("button", { name: "Confirm Disable?" }));
    await settle();
    expect(native.called("toggle_backup_config")).toEqual([{ request: { id: A, is_active: false } }]);
  });

  test("losing focus cancels the confirmation", async () => {
    base();
    mount(() => <BackupConfigsSection />);
    await flush();
    press("Disable");
    fireEvent.blur(button("Confirm Disable?"));
    expect(screen.queryByRole("button", { name: "Confirm Disable?" })).toBeNull();
  });

  test("the clean-up editor loads the rule and sends the parsed days", async () => {
    const native = base({
      list_all_backup_configs: () => [cfg(A, "Docs", { cleanup_type: { DaysAfterLastBackup: 14 } })],
      update_cleanup_type: ({ request }) => request,
    });
    mount(() => <BackupConfigsSection />);
    await flush();
    press("Edit cleanup");
    const days = () => screen.getByTestId("cleanup-editor").querySelector("input[type=number]") as HTMLInputElement;
    expect(days().value).toBe("14");
    fireEvent.input(days(), { target: { value: "70000" } });
    fireEvent.click(screen.getByTestId("cleanup-editor").querySelector("button.btn-primary")!);
    await flush();
    expect(native.called("update_cleanup_type")).toEqual([{ request: { id: A, cleanup_type: { DaysAfterLastBackup: 30 } } }]);
    expect(screen.queryByTestId("cleanup-editor")).toBeNull();
  });

  test("the exclusion editor: rules by id, save order, a failed save keeps everything", async () => {
    let fail = true;
    const rule = { id: "r-1", enabled: true, kind: "FolderName", value: "node_modules" };
    const native = base({
      list_all_backup_configs: () => [
        cfg(A, "Docs", {
          exclusion_config: {
            entries: [
              { kind: "Glob", data: "a" },
              { kind: "Preset", data: "OsMetadata" },
              { kind: "Custom", data: rule },
            ],
          },
        }),
      ],
      update_backup_exclusions: ({ id }) => (fail ? error("internal", "Encryption not unlocked.") : { id }),
    });
    mount(() => <BackupConfigsSection />);
    await flush();
    press("Edit exclusions");
    press("+ Add rule");
    press("+ Add rule");
    const removes = () => screen.getAllByRole("button", { name: "Remove rule" });
    expect(removes()).toHaveLength(3);
    fireEvent.click(removes()[1]);
    const kinds = screen.getAllByLabelText("Rule kind") as HTMLSelectElement[];
    fireEvent.change(kinds[1], { target: { value: "FileOrFolderName" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(GENERIC_ERROR);
    expect(screen.getByTestId("exclusion-editor")).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await flush();
    const sent = native.called("update_backup_exclusions");
    expect(sent[0]).toEqual(sent[1]);
    const entries = sent[1].exclusion_config.entries;
    expect(entries.map((e: any) => e.kind)).toEqual(["Preset", "Custom", "Custom", "Glob"]);
    expect(entries[1].data).toEqual(rule);
    expect(entries[2].data).toMatchObject({ enabled: true, kind: "FileOrFolderName", value: "" });
    expect(entries[2].data.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-7/);
    expect(screen.queryByTestId("exclusion-editor")).toBeNull();
  });

  test("an editor is open on one card at a time and outlasts another card's save", async () => {
    const native = base({
      list_all_backup_configs: () => [cfg(A, "Docs"), cfg(B, "Pics")],
      update_cleanup_type: ({ request }) => request,
    });
    mount(() => <BackupConfigsSection />);
    await flush();
    const card = (i: number) => within(screen.getAllByTestId("config-card")[i]);
    fireEvent.click(card(0).getByRole("button", { name: "Edit exclusions" }));
    fireEvent.click(card(1).getByRole("button", { name: "Edit exclusions" }));
    expect(screen.getAllByTestId("exclusion-editor")).toHaveLength(1);
    fireEvent.click(card(1).getByRole("button", { name: "+ Add rule" }));
    fireEvent.click(card(0).getByRole("button", { name: "Edit cleanup" }));
    fireEvent.click(within(screen.getByTestId("cleanup-editor")).getByRole("button", { name: "Save" }));
    await flush();
    expect(native.called("list_all_backup_configs")).toHaveLength(2);
    expect(screen.queryByTestId("cleanup-editor")).toBeNull();
    expect(card(1).getAllByTestId("rule-row")).toHaveLength(1);
  });

  test("preview: disabled without a folder, ten samples asked, an invalid glob shows the generic text", async () => {
    let reply: Handler = () => ({
      included_files: 3,
      excluded_files: 2,
      included_bytes: 10,
      excluded_bytes: 2048,
      sample_excluded_files: [{ path: "/w/a.tmp", size: 1, matched_rule: null }],
      errors: [],
    });
    const native = base({ preview_backup_exclusions: (a) => reply(a) });
    mount(() => <BackupConfigsSection />);
    await flush();
    press("+ Add Config");
    type_id("config-name", "W");
    type_id("config-source", "/w");
    press("Continue");
    fireEvent.change(by_id("config-storage"), { target: { value: STORAGE } });
    press("Continue");
    press("Preview exclusions");
    await flush();
    expect(native.called("preview_backup_exclusions")[0].request.sample_limit).toBe(10);
    expect(screen.getByTestId("exclusion-preview").textContent).toContain("3 files included · 2 excluded");
    expect(screen.getByTestId("exclusion-preview").textContent).toContain("Excluded bytes: 2.0 KB");
    reply = () => error("internal", "Invalid exclusion glob pattern `[`");
    press("Preview exclusions");
    await flush();
    expect(text()).toContain(GENERIC_ERROR);
    expect(screen.getByTestId("exclusion-preview")).toBeTruthy();
    press("Back");
    press("Back");
    type_id("config-source", "");
    press("Continue");
    press("Continue");
    // Step 1 refuses an empty folder, so the preview is never reached without one.
    expect(screen.getByRole("alert").textContent).toBe("Source directory is required.");
  });

  test("a section taken away before its replies leaves no timer and writes nothing", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const create = deferred();
    base({ create_backup_config: create.handler });
    const { app, remove } = mount_removable(() => <BackupConfigsSection />, { device_id: DEVICE });
    await settle();
    press("Disable");
    await to_review();
    press("Create Config");
    expect(vi.getTimerCount()).toBe(1);
    remove();
    expect(vi.getTimerCount()).toBe(0);
    create.release({ id: B });
    await settle();
    expect(app.session().config_id).toBeUndefined();
  });
});

describe("devices and storages", () => {
  test("this device first, with its badge; the copy button copies the whole id", async () => {
    const copied: string[] = [];
    Object.defineProperty(navigator, "clipboard", { value: { writeText: async (t: string) => void copied.push(t) }, configurable: true });
    install_native({
      list_all_devices: () => ({
        devices: [
          { id: B, physical_device_id: "other", display_name: null, platform: "macos", created_at: "2025-01-01T00:00:00Z" },
          { id: DEVICE, physical_device_id: ME, display_name: "work-laptop", platform: "linux", created_at: "2025-01-02T00:00:00Z" },
        ],
      }),
    });
    mount(() => <DevicesSection />);
    await flush();
    const rows = screen.getAllByTestId("device-row");
    expect(rows[0].textContent).toContain("work-laptop");
    expect(rows[0].textContent).toContain("This device");
    expect(rows[1].textContent).toContain("other");
    expect(rows[1].textContent).toContain("Registered");
    fireEvent.click(screen.getAllByRole("button", { name: "Copy full device ID" })[0]);
    await flush();
    expect(copied).toEqual([DEVICE]);
  });

  const storages = (extra: Record<string, Handler> = {}) =>
    install_native({
      list_remote_storages: () => ({
        list: [storage(A, "Archive", "Aws", "AuthTokenExpired"), storage(B, "Family", "OneDrive", "AuthTokenExpired")],
      }),
      ...extra,
    });

  test("only the expired cloud drive offers a reconnect; a reply that does not confirm is a failure", async () => {
    const native = storages({ reauth_onedrive_storage: () => ({ success: false }) });
    mount(() => <StorageSection />);
    await flush();
    expect(screen.getAllByTestId("reconnect-block")).toHaveLength(1);
    press("Reconnect OneDrive");
    await flush();
    expect(native.called("reauth_onedrive_storage")).toEqual([{ storage_id: B }]);
    expect(screen.getByRole("alert").textContent).toBe("The storage did not confirm the new sign-in. Please try again.");
    expect(native.called("list_remote_storages")).toHaveLength(1);
    expect(button("Reconnect OneDrive").disabled).toBe(false);
  });

  test("S3: a false test fails, a thrown one is mapped, a success resets the fields and closes the panel", async () => {
    let test_reply: Handler = () => false;
    const native = storages({ test_s3_connection: (a) => test_reply(a), add_remote_storage: () => ({ id: STORAGE }) });
    mount(() => <StorageSection />);
    await flush();
    press("+ Add Storage");
    type_id("settings-s3-name", "Offsite");
    type_id("settings-s3-region", "eu-west-1");
    press("Test Connection");
    await flush();
    expect(text()).toContain("Connection test failed.");
    test_reply = () => error("internal", "unexpected s3 error: Timeout and Forbidden");
    press("Test Connection");
    await flush();
    expect(text()).toContain("Access denied — verify the access key has s3:GetObject and s3:PutObject permissions.");
    test_reply = () => true;
    press("Test Connection");
    await flush();
    expect(text()).toContain("✓ Bucket reachable");
    fireEvent.submit(by_id("settings-s3-name").closest("form")!);
    await flush();
    expect(native.called("add_remote_storage")[0].request).toMatchObject({ storage_name: "Offsite", s3_region: "eu-west-1" });
    expect(screen.queryByTestId("add-storage-panel")).toBeNull();
    expect(native.called("list_remote_storages")).toHaveLength(2);
    press("+ Add Storage");
    expect(by_id("settings-s3-region").value).toBe("us-east-1");
    expect(by_id("settings-s3-name").value).toBe("");
  });

  // Test, then Add, then Test again once the path is fixed: each shows its own outcome only.
  test.each([
    ["External Folder", "settings-local-path", "test_local_connection", "add_local_storage", "✓ Path accessible"],
    ["Amazon S3", "settings-s3-bucket", "test_s3_connection", "add_remote_storage", "✓ Bucket reachable"],
  ])("%s: each Test Connection and each Add Storage clears the outcome before it", async (provider, field, test_cmd, add_cmd, passed) => {
    let fixed = false;
    storages({
      [test_cmd]: () => (fixed ? true : error("internal", "Directory does not exist: /tmp/storage-missing")),
      [add_cmd]: () => error("internal", "Directory does not exist: /tmp/storage-missing"),
    });
    mount(() => <StorageSection />);
    await flush();
    press("+ Add Storage");
    press(provider);
    type_id(field, "/tmp/storage-missing");
    const outcomes = () => [...document.querySelectorAll(".test-result, [role=alert]")].map((e) => e.textContent);
    press("Test Connection");
    await flush();
    expect(outcomes()).toEqual(["Directory does not exist: /tmp/storage-missing"]);
    fireEvent.submit(by_id(field).closest("form")!);
    await flush();
    expect(outcomes()).toEqual(["Directory does not exist: /tmp/storage-missing"]);
    expect(screen.getByRole("alert")).toBeTruthy();
    fixed = true;
    type_id(field, "/tmp/storage");
    press("Test Connection");
    await flush();
    expect(outcomes()).toHaveLength(1);
    expect(outcomes()[0]).toContain(passed);
  });

  test("a failed add keeps the panel with the message; a provider change clears it; Drive names start empty", async () => {
    storages({ add_google_drive_storage: () => error("internal", "Google sign-in was cancelled") });
    mount(() => <StorageSection />);
    await flush();
    press("+ Add Storage");
    press("Google Drive");
    type_id("settings-gdrive-name", "My Drive");
    fireEvent.submit(by_id("settings-gdrive-name").closest("form")!);
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Google sign-in was cancelled");
    expect(button("Connect Google Drive").disabled).toBe(false);
    press("OneDrive");
    expect(screen.queryByRole("alert")).toBeNull();
    press("Google Drive");
    expect(by_id("settings-gdrive-name").value).toBe("");
  });
});

describe("encryption and the recovery key", () => {
  const security = (extra: Record<string, Handler> = {}) =>
    install_native({
      has_recovery_key: () => false,
      is_biometric_available: () => ({ is_available: false, biometry_type: "none" }),
      export_recovery_key: () => ({ recovery_key: KEY }),
      rotate_recovery_key: () => ({ recovery_key: KEY }),
      ...extra,
    });

  test("a failed check reads as no key (showing one still warns); a verified export stores the time and switches the buttons", async () => {
    const native = security({ has_recovery_key: () => error("internal", "offline") });
    mount(() => <EncryptionSection />);
    await flush();
    expect(screen.getByTestId("recovery-key-row").textContent).toContain("Not exported");
    expect(text()).toContain("Recovery key not saved.");
    expect(native.called("is_biometric_enabled")).toHaveLength(0);
    expect(screen.queryByTestId("biometric-row")).toBeNull();
    press("Save Recovery Key");
    await flush();
    // Making a key replaces the saved one: Enter at once cancels.
    expect(document.activeElement?.textContent?.trim()).toBe("Cancel");
    press("Make New Key");
    await flush();
    fireEvent.click(screen.getByLabelText("I understand that Vaultmere cannot recover this key for me."));
    press("I've saved it — Continue");
    fireEvent.input(screen.getByLabelText("Recovery key"), { target: { value: "tqrw7mxq2k9dhpl4znb3wt6c" } });
    press("Verify & Save");
    press("Done");
    const stored = localStorage.getItem("vaultmere_rk_verified_at")!;
    expect(stored).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(screen.getByTestId("recovery-key-row").textContent).toMatch(/^Recovery KeyVerified \d{4}-\d\d-\d\d/);
    expect(screen.getByRole("button", { name: "Show Recovery Key" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Rotate Recovery Key" })).toBeTruthy();
  });

  test("rotation sends nothing before Continue, Cancel sends nothing; Continue clears the time until the new key is verified", async () => {
    localStorage.setItem("vaultmere_rk_verified_at", "2025-01-15T10:00:00.000Z");
    const native = security({ has_recovery_key: () => true });
    mount(() => <EncryptionSection />);
    await flush();
    expect(screen.getByTestId("recovery-key-row").textContent).toContain("Verified 2025-01-15");
    press("Rotate Recovery Key");
    await flush();
    press("Cancel");
    expect(native.called("rotate_recovery_key")).toHaveLength(0);
    expect(localStorage.getItem("vaultmere_rk_verified_at")).toBe("2025-01-15T10:00:00.000Z");
    press("Rotate Recovery Key");
    press("Continue");
    await flush();
    expect(native.called("rotate_recovery_key")).toHaveLength(1);
    expect(native.called("export_recovery_key")).toHaveLength(0);
    expect(localStorage.getItem("vaultmere_rk_verified_at")).toBeNull();
    expect(screen.getByTestId("recovery-key-row").textContent).toContain("Exported");
    fireEvent.click(screen.getByRole("checkbox"));
    press("I've saved it — Continue");
    fireEvent.input(screen.getByLabelText("Recovery key"), { target: { value: KEY } });
    press("Verify & Save");
    press("Done");
    expect(localStorage.getItem("vaultmere_rk_verified_at")).toMatch(/^\d{4}-\d\d-\d\dT/);
  });

  // "Show Recovery Key" makes a new key: the saved one stops working, so nothing runs before the
  // person has read that, and the old verification goes the moment a new key may exist.
  test.each([
    { what: "a key exists", has: (() => true) as Handler, label: "Show Recovery Key" },
    { what: "the check failed", has: (() => error("internal", "offline")) as Handler, label: "Save Recovery Key" },
  ])("showing the key when $what warns first; Cancel keeps the old key, confirming clears its verification", async ({ has, label }) => {
    localStorage.setItem("vaultmere_rk_verified_at", "2025-01-15T10:00:00.000Z");
    const native = security({ has_recovery_key: has });
    mount(() => <EncryptionSection />);
    await flush();
    press(label);
    await flush();
    expect(text()).toContain(SHOW_KEY_WARNING);
    expect(native.called("export_recovery_key")).toHaveLength(0);
    press("Cancel");
    await flush();
    expect(native.called("export_recovery_key")).toHaveLength(0);
    expect(localStorage.getItem("vaultmere_rk_verified_at")).toBe("2025-01-15T10:00:00.000Z");
    press(label);
    await flush();
    // Enter on the dialog's default button confirms, as pressing it would.
    fireEvent.submit(button("Make New Key").closest("form")!);
    await flush();
    expect(native.called("export_recovery_key")).toHaveLength(1);
    expect(screen.getByTestId("recovery-key-text").textContent).toBe(KEY);
    expect(localStorage.getItem("vaultmere_rk_verified_at")).toBeNull();
    // Closed before the new key is typed back: it stays unverified.
    press("Close");
    await flush();
    expect(screen.getByTestId("recovery-key-row").textContent).not.toContain("Verified");
  });

  // The card says what happened, whichever way the dialog went: typed back and closed by
  // Done, × or Esc is verified; made and never typed back warns that it is not verified.
  test.each([
    { close: "Done", typed: true, row: /^Recovery KeyVerified \d{4}-\d\d-\d\d/, warned: false },
    { close: "×", typed: true, row: /^Recovery KeyVerified \d{4}-\d\d-\d\d/, warned: false },
    { close: "Esc", typed: true, row: /^Recovery KeyVerified \d{4}-\d\d-\d\d/, warned: false },
    { close: "×", typed: false, row: /^Recovery KeyExported, not verified$/, warned: true },
    { close: "Esc", typed: false, row: /^Recovery KeyExported, not verified$/, warned: true },
  ])("a first key closed by $close, typed back: $typed", async ({ close, typed, row, warned }) => {
    let made = false;
    security({
      has_recovery_key: () => made,
      export_recovery_key: () => {
        made = true;
        return { recovery_key: KEY };
      },
    });
    mount(() => <EncryptionSection />);
    await flush();
    press("Save Recovery Key");
    await flush();
    if (typed) {
      fireEvent.click(screen.getByRole("checkbox"));
      press("I've saved it — Continue");
      fireEvent.input(screen.getByLabelText("Recovery key"), { target: { value: KEY } });
      press("Verify & Save");
    }
    if (close === "Done") press("Done");
    else if (close === "×") press("Close");
    else fireEvent(screen.getByTestId("recovery-key-modal"), new Event("cancel", { cancelable: true }));
    await flush();
    expect(screen.queryByTestId("recovery-key-modal")).toBeNull();
    expect(screen.getByTestId("recovery-key-row").textContent).toMatch(row);
    expect(screen.queryByTestId("recovery-key-not-verified") !== null).toBe(warned);
    expect(text()).not.toContain("Recovery key not saved.");
  });

  test("the first save makes the key at once; Enter in the key field verifies it", async () => {
    const native = security();
    mount(() => <EncryptionSection />);
    await flush();
    press("Save Recovery Key");
    await flush();
    expect(text()).not.toContain(SHOW_KEY_WARNING);
    expect(native.called("export_recovery_key")).toHaveLength(1);
    fireEvent.click(screen.getByRole("checkbox"));
    press("I've saved it — Continue");
    const field = screen.getByLabelText("Recovery key") as HTMLInputElement;
    fireEvent.input(field, { target: { value: KEY } });
    fireEvent.submit(field.closest("form")!);
    expect(text()).toContain("Recovery key verified and saved");
  });

  test("while the key is generated the dialog cannot be closed, and its reply always shows", async () => {
    const gen = deferred();
    const closed: boolean[] = [];
    install_native({ export_recovery_key: gen.handler });
    mount(() => <RecoveryKeyModal is_rotation={false} replaces_key={false} on_close={(v) => closed.push(v)} />);
    await flush();
    expect(button("Close").disabled).toBe(true);
    expect(text()).toContain("Generating recovery key...");
    gen.release({ recovery_key: KEY });
    await flush();
    expect(screen.getByTestId("recovery-key-text").textContent).toBe(KEY);
    expect(button("Close").disabled).toBe(false);
    press("Close");
    expect(closed).toEqual([false]);
  });

  test("a failed generation shows the message, stays, and can be closed", async () => {
    const closed: boolean[] = [];
    install_native({ export_recovery_key: () => error("internal", "Encryption not unlocked.") });
    mount(() => <RecoveryKeyModal is_rotation={false} replaces_key={false} on_close={(v) => closed.push(v)} />);
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Encryption not unlocked.");
    press("Close");
    expect(closed).toEqual([false]);
  });

  test("copy, the first timer clears the label, download holds the key exactly; × in Done reports it verified", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const copied: string[] = [];
    Object.defineProperty(navigator, "clipboard", { value: { writeText: async (t: string) => void copied.push(t) }, configurable: true });
    const blobs: Blob[] = [];
    let file = "";
    const create = vi.spyOn(URL, "createObjectURL").mockImplementation((b) => {
      blobs.push(b as Blob);
      return "blob:x";
    });
    const revoke = vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => undefined);
    const click = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      file = this.download;
    });
    const closed: boolean[] = [];
    install_native({ export_recovery_key: () => ({ recovery_key: KEY }) });
    mount(() => <RecoveryKeyModal is_rotation={false} replaces_key={false} on_close={(v) => closed.push(v)} />);
    await settle();
    press("Copy to Clipboard");
    await vi.advanceTimersByTimeAsync(1500);
    press("Copied — paste it somewhere safe");
    await vi.advanceTimersByTimeAsync(500);
    expect(screen.getByRole("button", { name: "Copy to Clipboard" })).toBeTruthy();
    expect(copied).toEqual([KEY, KEY]);
    press("Download recovery key as text file");
    expect(file).toBe("vaultmere-recovery-key.txt");
    expect(await blobs[0].text()).toBe(KEY);
    const go = button("I've saved it — Continue");
    expect(go.disabled).toBe(true);
    fireEvent.click(screen.getByRole("checkbox"));
    expect(go.disabled).toBe(false);
    fireEvent.click(screen.getByRole("checkbox"));
    expect(go.disabled).toBe(true);
    fireEvent.click(screen.getByRole("checkbox"));
    press("I've saved it — Continue");
    fireEvent.input(screen.getByLabelText("Recovery key"), { target: { value: KEY.replace("HPL4", "HPL5") } });
    press("Verify & Save");
    expect(screen.getByRole("alert").textContent).toBe("Recovery key does not match. Please try again.");
    fireEvent.input(screen.getByLabelText("Recovery key"), { target: { value: KEY.toLowerCase() } });
    expect(screen.queryByRole("alert")).toBeNull();
    press("Verify & Save");
    expect(text()).toContain("Recovery key verified and saved");
    // × after the key was typed back reports it verified, as Done does.
    press("Close");
    expect(closed).toEqual([true]);
    [create, revoke, click].forEach((s) => s.mockRestore());
  });

  // The window's Save dialog reports each file it was given; a key that was not written is
  // said so, and the box that says it is saved is cleared, so the flow does not go on as if.
  test("a Save the window could not write shows its reason and clears the saved box; a later save clears the message", async () => {
    const native = install_native({ export_recovery_key: () => ({ recovery_key: KEY }) });
    const app = mount(() => <RecoveryKeyModal is_rotation={false} replaces_key={false} on_close={() => undefined} />);
    subscribe_native_events(app);
    await flush();
    const box = screen.getByRole("checkbox") as HTMLInputElement;
    fireEvent.click(box);
    native.emit("download-finished", { file_name: "other.txt", saved: false, error: "Read-only file system" });
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
    native.emit("download-finished", { file_name: "vaultmere-recovery-key.txt", saved: false, error: "Read-only file system" });
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(
      "The recovery key was not saved: Read-only file system. Choose another folder, or copy the key.",
    );
    expect(box.checked).toBe(false);
    expect(button("I've saved it — Continue").disabled).toBe(true);
    native.emit("download-finished", { file_name: "vaultmere-recovery-key.txt", saved: false, error: null });
    await flush();
    expect(screen.getByRole("alert")).toBeTruthy();
    native.emit("download-finished", { file_name: "vaultmere-recovery-key.txt", saved: true, error: null });
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  // Any other file the window could not save is told over the page; the recovery key's is
  // the dialog's to tell, once.
  test("a failed Save of another file is told in the window, the key's only in its dialog", async () => {
    const native = install_native({ export_recovery_key: () => ({ recovery_key: KEY }) });
    const app = mount(() => (
      <>
        <SaveFailedNotice />
        <RecoveryKeyModal is_rotation={false} replaces_key={false} on_close={() => undefined} />
      </>
    ));
    subscribe_native_events(app);
    await flush();
    native.emit("download-finished", { file_name: "report.csv", saved: false, error: "No space left on device" });
    await flush();
    expect(screen.getByTestId("save-failed").querySelector("span")!.textContent).toBe(
      '"report.csv" was not saved: No space left on device.',
    );
    native.emit("download-finished", { file_name: "vaultmere-recovery-key.txt", saved: false, error: "Read-only file system" });
    await flush();
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual([
      "The recovery key was not saved: Read-only file system. Choose another folder, or copy the key.",
    ]);
  });

  test("a dialog closed with a copy timer pending leaves no timer", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    Object.defineProperty(navigator, "clipboard", { value: { writeText: async () => undefined }, configurable: true });
    install_native({ export_recovery_key: () => ({ recovery_key: KEY }) });
    const { remove } = mount_removable(() => <RecoveryKeyModal is_rotation={false} replaces_key={false} on_close={() => undefined} />);
    await settle();
    // jsdom keeps a timer of its own for the focus the dialog moves in.
    const others = vi.getTimerCount();
    press("Copy to Clipboard");
    expect(vi.getTimerCount()).toBe(others + 1);
    remove();
    expect(vi.getTimerCount()).toBe(others);
  });

  test("biometrics: enabled state read after availability; a refused enable shows the prefixed text", async () => {
    const native = security({
      is_biometric_available: () => ({ is_available: true, biometry_type: "fingerprint" }),
      is_biometric_enabled: () => true,
      disable_biometric_unlock: () => null,
      enable_biometric_unlock: () => error("internal", "Encryption not unlocked."),
    });
    mount(() => <EncryptionSection />);
    await flush();
    expect(screen.getByTestId("biometric-row").textContent).toContain("Enabled");
    press("Disable Biometric Unlock");
    await flush();
    expect(screen.getByTestId("biometric-row").textContent).toContain("Available");
    press("Enable Biometric Unlock");
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Failed to enable: Encryption not unlocked.");
    expect(button("Enable Biometric Unlock").disabled).toBe(false);
    expect(native.called("is_biometric_enabled")).toHaveLength(1);
  });
});

describe("password change", () => {
  const submit = (current: string, next: string, confirm: string) => {
    fireEvent.input(screen.getByLabelText("Current Password"), { target: { value: current } });
    fireEvent.input(screen.getByLabelText("New Password"), { target: { value: next } });
    fireEvent.input(screen.getByLabelText("Confirm New Password"), { target: { value: confirm } });
    fireEvent.submit(screen.getByLabelText("Current Password").closest("form")!);
  };
  test("mismatch, then empty, then too short are refused before anything is sent", async () => {
    const native = install_native({ change_encryption_password: () => null });
    mount(() => <ChangePasswordModal on_close={() => undefined} />);
    for (const [n, c, msg] of [
      ["a", "b", "New passwords do not match."],
      ["", "", "New password cannot be empty."],
      ["a", "a", "Password must be at least 12 characters"],
    ]) {
      submit("old", n, c);
      expect(screen.getByRole("alert").textContent).toBe(msg);
    }
    await flush();
    expect(native.called("change_encryption_password")).toHaveLength(0);
  });

  test("a wrong current password shows the native text and keeps the fields; then success", async () => {
    let reply: Handler = () => error("validation", "Current password is incorrect.");
    const native = install_native({ change_encryption_password: (a) => reply(a) });
    let closed = 0;
    mount(() => <ChangePasswordModal on_close={() => closed++} />);
    submit("wrong", "Harbor-Lantern-7", "Harbor-Lantern-7");
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Current password is incorrect.");
    expect((screen.getByLabelText("New Password") as HTMLInputElement).value).toBe("Harbor-Lantern-7");
    reply = () => null;
    submit("right", "Harbor-Lantern-7", "Harbor-Lantern-7");
    await flush();
    expect(native.called("change_encryption_password")[1]).toEqual({
      request: { current_password: "right", new_password: "Harbor-Lantern-7" },
    });
    expect(text()).toContain("Your encryption password has been updated successfully.");
    press("Done");
    expect(closed).toBe(1);
  });
});

describe("device and account", () => {
  test("this device's facts follow the session", () => {
    install_native({});
    const app = mount(() => <DeviceSecuritySection />, { platform: "linux", machine_id: "0123456789abcdefg" });
    expect(text()).toContain("Linux");
    expect(text()).toContain("0123456789abcdef...");
    expect(text()).toContain("Display name—");
    expect(text()).toContain("RegisteredNo");
    app.patch_session({ device_name: "pc", device_registered: true, machine_id: "0123456789abcdef" });
    expect(text()).toContain("Display namepc");
    expect(text()).toContain("RegisteredYes");
    expect(text()).not.toContain("...");
  });

  test("an empty session shows dashes and no copy button", () => {
    install_native({});
    mount(() => <AccountSection />);
    expect(screen.getAllByText("—")).toHaveLength(3);
    expect(screen.queryByRole("button", { name: "Copy full user ID" })).toBeNull();
  });

  test("Lock locks the window natively; Sign Out leaves the native session, then empties the tray, then the window", async () => {
    const native = install_native({ sign_out: () => null, set_tray_configs: () => null, lock_window: () => null });
    const app = mount(() => <AccountSection />, { name: "Alex", email: "a@x", user_id: A });
    app.set_unlocked(true);
    press("Lock");
    expect(native.calls.map((c) => c.cmd)).toEqual(["lock_window"]);
    native.calls.length = 0;
    expect(app.phase()).toEqual(Phase.auth());
    expect(app.auth_mode()).toBe("Unlock");
    expect(app.unlocked()).toBe(false);
    expect(app.session().name).toBe("Alex");

    const app2 = mount(() => <AccountSection />, { name: "Alex", email: "a@x", user_id: A });
    fireEvent.click(screen.getAllByRole("button", { name: "Sign Out" })[1]);
    await flush();
    expect(native.calls.map((c) => c.cmd)).toEqual(["sign_out", "set_tray_configs"]);
    expect(native.called("set_tray_configs")).toEqual([{ configs: [] }]);
    expect(app2.session().name).toBe("");
    expect(app2.auth_mode()).toBe("Login");
    expect(app2.phase()).toEqual(Phase.auth());
  });
});

describe("retention and clean-up", () => {
  test("a stored 45 selects nothing and is saved back; a failed save keeps it", async () => {
    let reply: Handler = () => error("validation", "Retention must be positive");
    const native = install_native({
      get_retention_settings: () => ({ bin_retention_days: 45 }),
      update_retention_settings: (a) => reply(a),
    });
    mount(() => <RetentionSettingsSection />);
    await flush();
    expect((by_id("retention-days") as unknown as HTMLSelectElement).selectedIndex).toBe(-1);
    press("Save");
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Retention must be positive");
    reply = () => null;
    press("Save");
    await flush();
    expect(native.called("update_retention_settings")).toEqual([{ bin_retention_days: 45 }, { bin_retention_days: 45 }]);
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.change(by_id("retention-days"), { target: { value: "90" } });
    press("Save");
    await flush();
    expect(native.called("update_retention_settings")[2]).toEqual({ bin_retention_days: 90 });
  });

  test("a failed load keeps 30 and shows the error", async () => {
    install_native({ get_retention_settings: () => error("internal", "offline") });
    mount(() => <RetentionSettingsSection />);
    await flush();
    expect((by_id("retention-days") as unknown as HTMLSelectElement).value).toBe("30");
    expect(screen.getByRole("alert").textContent).toBe("offline");
  });

  test("a run's summary, then a failure that clears it", async () => {
    let reply: Handler = () => ({ gc_run_id: A, versions_deleted: 0, chunks_deleted: 1, storage_freed_bytes: 0 });
    install_native({ run_garbage_collection: (a) => reply(a) });
    mount(() => <GarbageCollectionSection />);
    press("Run Garbage Collection Now");
    expect(button("Running Garbage Collection...").disabled).toBe(true);
    await flush();
    expect(screen.getByTestId("gc-result").textContent).toContain("0 versions deleted, 1 chunk removed, 0 B freed");
    reply = () => error("internal", "Encryption not unlocked.");
    press("Run Garbage Collection Now");
    await flush();
    expect(screen.queryByTestId("gc-result")).toBeNull();
    expect(screen.getByRole("alert").textContent).toBe("Encryption not unlocked.");
    expect(button("Run Garbage Collection Now").disabled).toBe(false);
  });

  test("history asks for ten and shows durations; a failure replaces the list", async () => {
    process.env.TZ = "Europe/Berlin";
    const run = (status: string, completed: string | null) => ({
      id: A,
      status,
      versions_deleted: 1,
      chunks_deleted: 2,
      storage_freed_bytes: 4194304,
      error_message: "hidden",
      started_at: "2025-01-14T14:05:00Z",
      completed_at: completed,
    });
    const native = install_native({ list_gc_runs: () => ({ runs: [run("Completed", "2025-01-14T14:06:00Z"), run("Running", null)] }) });
    mount(() => <GcHistorySection />);
    await flush();
    expect(native.called("list_gc_runs")).toEqual([{ limit: 10 }]);
    const rows = screen.getAllByTestId("gc-run");
    expect(rows[0].textContent).toContain("1 version, 2 chunks");
    expect(rows[0].textContent).toContain("2025-01-14 03:05 PM (1m 0s)");
    expect(rows[1].textContent).toMatch(/03:05 PM4\.0 MB/);
    expect(text()).not.toContain("hidden");
  });

  test("a run shows in the history below without the tab being opened again, a failed one too", async () => {
    const run = (status: string) => ({
      id: A,
      status,
      versions_deleted: 3,
      chunks_deleted: 4,
      storage_freed_bytes: 0,
      error_message: null,
      started_at: "2025-01-14T14:05:00Z",
      completed_at: "2025-01-14T14:06:00Z",
    });
    const runs: unknown[] = [];
    let reply: Handler = () => {
      runs.unshift(run("Completed"));
      return { gc_run_id: A, versions_deleted: 3, chunks_deleted: 4, storage_freed_bytes: 0 };
    };
    const native = install_native({
      get_retention_settings: () => ({ bin_retention_days: 30 }),
      run_garbage_collection: (a) => reply(a),
      list_gc_runs: () => ({ runs: [...runs] }),
    });
    mount(() => <DataManagementTab />);
    await flush();
    expect(text()).toContain("No garbage collection runs yet.");
    press("Run Garbage Collection Now");
    await flush();
    const statuses = () => screen.queryAllByTestId("gc-run").map((r) => r.querySelector(".status-badge")?.textContent);
    expect(statuses()).toEqual(["Completed"]);
    reply = () => {
      runs.unshift(run("Failed"));
      return error("internal", "Storage unreachable");
    };
    press("Run Garbage Collection Now");
    await flush();
    expect(statuses()).toEqual(["Failed", "Completed"]);
    expect(native.called("list_gc_runs")).toHaveLength(3);
  });

  test("history failure", async () => {
    install_native({ list_gc_runs: () => error("not_found", "No runs endpoint") });
    mount(() => <GcHistorySection />);
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("No runs endpoint");
    expect(screen.queryByTestId("gc-run")).toBeNull();
  });
});

describe("preferences and updates", () => {
  test("12h by default; pressing it stores nothing; 24h stores true", () => {
    install_native({});
    mount(() => <DateFormatSection />);
    expect(screen.getByRole("button", { name: "12h" }).getAttribute("aria-pressed")).toBe("true");
    press("12h");
    expect(localStorage.getItem("date_format_24h")).toBeNull();
    press("24h");
    expect(localStorage.getItem("date_format_24h")).toBe("true");
  });

  test("an unknown stored density selects neither", () => {
    localStorage.setItem("file_display_density", "cozy");
    install_native({});
    mount(() => <DisplayDensitySection />);
    expect(screen.getAllByRole("button").filter((b) => b.getAttribute("aria-pressed") === "true")).toHaveLength(0);
    press("Compact");
    expect(localStorage.getItem("file_display_density")).toBe("compact");
  });

  test.each([
    ["no update", () => null, "You're up to date."],
    ["an update without notes", () => ({ version: "0.2.0", current_version: "0.1.0", body: null }), "Update available: v0.2.0"],
    ["a failed check", () => error("internal", "manifest unreachable"), "manifest unreachable"],
  ])("check: %s", async (_, reply, shown) => {
    install_native({ check_for_updates: reply as Handler });
    mount(() => <UpdateSection />);
    expect(text()).toContain(`Vaultmere v${__VAULTMERE_VERSION__}`);
    press("Check for updates");
    expect(text()).toContain("Checking for updates...");
    await flush();
    expect(screen.getByTestId("update-status").textContent).toContain(shown);
    expect(document.querySelector(".update-notes")).toBeNull();
  });

  test("Later and Retry go back to the check; a successful install stays on its progress line", async () => {
    let install: Handler = () => error("internal", "Download request failed with status: 404 Not Found");
    install_native({
      check_for_updates: () => ({ version: "0.2.0", current_version: "0.1.5", body: "Notes" }),
      install_update: (a) => install(a),
    });
    mount(() => <UpdateSection />);
    press("Check for updates");
    await flush();
    expect(text()).toContain("Vaultmere v0.1.5");
    expect(document.querySelector(".update-notes")!.textContent).toBe("Notes");
    press("Later");
    expect(screen.getByRole("button", { name: "Check for updates" })).toBeTruthy();
    press("Check for updates");
    await flush();
    press("Install Now");
    await flush();
    expect(text()).toContain("Download request failed with status: 404 Not Found");
    press("Retry");
    expect(screen.getByRole("button", { name: "Check for updates" })).toBeTruthy();
    install = () => null;
    press("Check for updates");
    await flush();
    press("Install Now");
    await flush();
    expect(text()).toContain("Downloading and installing update... The app will restart shortly.");
  });
});

// Every command of a section failing in turn: the section's own text (or nothing), its
// button usable again, nothing written outside it.
describe("each settings command failing", () => {
  const ok: Record<string, Handler> = {
    get_auto_backup_settings: () => ({ enabled: true, interval_minutes: 60 }),
    enable_auto_backup: () => null,
    disable_auto_backup: () => null,
    list_all_backup_configs: () => [cfg(A, "Docs")],
    list_remote_storages: () => ({ list: [storage(STORAGE, "USB")] }),
    list_all_devices: () => ({ devices: [] }),
    get_retention_settings: () => ({ bin_retention_days: 30 }),
    update_retention_settings: () => null,
    list_gc_runs: () => ({ runs: [] }),
    add_local_storage: () => ({ id: B }),
    test_local_connection: () => true,
  };
  const fail = (message: string) => () => error("validation", message);
  test.each([
    [
      "disable_auto_backup",
      () => <AutoBackupSection />,
      () => fireEvent.click(screen.getByRole("switch")),
      "nope",
      () => screen.getByRole("switch"),
    ],
    [
      "enable_auto_backup",
      () => <AutoBackupSection />,
      () => fireEvent.change(by_id("auto-backup-interval"), { target: { value: "15" } }),
      "nope",
      () => by_id("auto-backup-interval"),
    ],
    ["list_all_backup_configs", () => <BackupConfigsSection />, () => undefined, null, () => button("+ Add Config")],
    [
      "rename_backup_config",
      () => <BackupConfigsSection />,
      () => {
        press("Docs");
        fireEvent.submit(screen.getByLabelText("Config name").closest("form")!);
      },
      null,
      () => button("Docs"),
    ],
    [
      "toggle_backup_config",
      () => <BackupConfigsSection />,
      () => {
        press("Disable");
        press("Confirm Disable?");
      },
      null,
      () => button("Disable"),
    ],
    [
      "update_cleanup_type",
      () => <BackupConfigsSection />,
      () => {
        press("Edit cleanup");
        fireEvent.click(screen.getByTestId("cleanup-editor").querySelector("button.btn-primary")!);
      },
      null,
      () => button("Edit cleanup"),
    ],
    ["list_all_devices", () => <DevicesSection />, () => undefined, null, () => screen.getByText("No devices registered yet.")],
    ["list_remote_storages", () => <StorageSection />, () => undefined, null, () => button("+ Add Storage")],
    [
      "add_local_storage",
      () => <StorageSection />,
      () => {
        press("+ Add Storage");
        press("External Folder");
        fireEvent.submit(by_id("settings-local-name").closest("form")!);
      },
      "nope",
      () => button("Add Storage"),
    ],
    [
      "test_local_connection",
      () => <StorageSection />,
      () => {
        press("+ Add Storage");
        press("External Folder");
        press("Test Connection");
      },
      "nope",
      () => button("Test Connection"),
    ],
    ["update_retention_settings", () => <RetentionSettingsSection />, () => press("Save"), "nope", () => button("Save")],
    ["list_gc_runs", () => <GcHistorySection />, () => undefined, "nope", () => screen.getByRole("alert")],
  ] as [string, () => any, () => void, string | null, () => HTMLElement][])("%s", async (cmd, node, act, message, usable) => {
    const native = install_native({ ...ok, [cmd]: fail("nope") });
    const app = mount(node, { device_id: DEVICE });
    const session = JSON.stringify(app.session());
    await flush();
    const scheduler = JSON.stringify(app.scheduler());
    act();
    await flush();
    expect(native.called(cmd).length).toBeGreaterThan(0);
    const shown = [
      ...screen.queryAllByRole("alert").map((a) => a.textContent),
      ...[...document.querySelectorAll(".test-result.failed")].map((e) => e.textContent),
    ];
    if (message === null) expect(shown).toEqual([]);
    else expect(shown).toContain(message);
    expect((usable() as HTMLButtonElement).disabled ?? false).toBe(false);
    // Nothing half-saved: the application's cells are as they were before the failure.
    expect(JSON.stringify(app.session())).toBe(session);
    expect(JSON.stringify(app.scheduler())).toBe(scheduler);
  });
});
