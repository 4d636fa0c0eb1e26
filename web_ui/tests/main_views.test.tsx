// The main layout, Lock and Sign Out, the dashboard, the backup page, the reports, the job
// details and the restore dialog against a scripted native side.
import { fireEvent, render, screen, within } from "@solidjs/testing-library";
import { afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { App, subscribe_native_events } from "../src/components/app/app";
import { BackupConfigCard, BackupView } from "../src/components/main_layout/backup_view/backup_view";
import { BackupJobDetailView, REFRESH_MS, RestoreJobDetailView } from "../src/components/main_layout/backup_view/job_details";
import { Dashboard, stat_values } from "../src/components/main_layout/dashboard/dashboard";
import { restore_started } from "../src/components/main_layout/progress";
import { SecurityStatusSummary } from "../src/components/main_layout/dashboard/security_summary";
import { RestoreModal } from "../src/components/main_layout/file_browser/restore_modal";
import { MainLayout } from "../src/components/main_layout/main_layout";
import { decode } from "../src/records/codec";
import { DecryptedBackupConfigWithRemoteStorage } from "../src/records/backup_config";
import { GetDashboardStatsResponse } from "../src/records/maintenance";
import {
  Phase,
  default_backup_progress,
  default_restore_progress,
  type AppPhase,
  type MainView,
  type SessionInfo,
} from "../src/state/app_state";
import { AppProvider, create_app_state, type AppState } from "../src/state/context";
import { MACHINE, USER, config, deferred, job, job_detail, restore_detail, storage, uid } from "./main_fixtures";
import { error, flush, install_native, type Handler } from "./native_double";

beforeAll(() => {
  process.env.TZ = "Europe/Berlin";
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function mount(node: () => any, init: { session?: Partial<SessionInfo>; unlocked?: boolean; phase?: AppPhase } = {}): AppState {
  const app = create_app_state({
    session: { user_id: USER, machine_id: MACHINE, ...init.session },
    phase: init.phase ?? Phase.main("Dashboard"),
  });
  app.set_unlocked(init.unlocked ?? true);
  render(() => <AppProvider state={app}>{node()}</AppProvider>);
  return app;
}
const press = (name: string, root: HTMLElement = document.body) => fireEvent.click(within(root).getByRole("button", { name }));
const text = () => document.body.textContent ?? "";
const stat_cards = () => [...document.querySelectorAll(".stat-value")].map((v) => v.textContent);
const read_config = (c: unknown) => {
  const r = decode(DecryptedBackupConfigWithRemoteStorage, c);
  if (!r.ok) throw new Error(r.error);
  return r.value;
};
const STATS = {
  total_files_protected: 1234,
  total_original_bytes: 1000,
  total_uploaded_bytes: 250,
  total_deduplicated_bytes: 0,
  active_backup_configs: 2,
  total_backup_jobs: 3,
  total_restore_jobs: 1,
};
const dashboard_native = (over: Record<string, Handler> = {}) =>
  install_native({
    get_latest_backup_job: () => ({ job: null }),
    get_latest_restore_job: () => ({ job: null }),
    get_dashboard_stats: () => STATS,
    list_all_backup_configs: () => [],
    ...over,
  });

describe("main layout", () => {
  test.each<[MainView, string]>([
    ["Reports", "Backup"],
    ["Backup", "Backup"],
    ["Dashboard", "Dashboard"],
    ["Settings", "Settings"],
  ])("%s marks exactly %s, in both layouts", (view, active) => {
    install_native({});
    // Locked: the views load nothing, only the navigation is looked at.
    mount(() => <MainLayout active_view={view} />, { unlocked: false });
    for (const nav of [screen.getByTestId("side-panel"), screen.getByTestId("bottom-bar")]) {
      const on = [...nav.querySelectorAll("button.active")].map((b) => b.textContent);
      expect(on).toEqual([active]);
    }
  });

  test("an entry sets the phase anew, also the active one", () => {
    install_native({});
    const app = mount(() => <MainLayout active_view="Files" />, { unlocked: false, phase: Phase.main("Files") });
    const before = app.phase();
    press("Files", screen.getByTestId("side-panel"));
    expect(app.phase()).toEqual(Phase.main("Files"));
    expect(app.phase()).not.toBe(before);
  });

  test("the status line follows the progress cells", () => {
    install_native({});
    const app = mount(() => <MainLayout active_view="Settings" />, { unlocked: false });
    const line = () => screen.getByTestId("status-line").textContent;
    expect(line()).toBe("Ready");
    app.set_backup_progress({ ...default_backup_progress(), phase: "Failed: disk full" });
    expect(line()).toBe("Action needed");
    app.set_restore_progress({ ...default_restore_progress(), is_running: true });
    expect(line()).toBe("Restore running");
    app.set_session((s) => ({ ...s, user_id: undefined }));
    expect(line()).toBe("Restore running");
  });
});

describe("Lock and Sign Out", () => {
  test("Lock covers the window and locks the key for it natively; the session and progress stay", async () => {
    const native = install_native({ lock_window: () => null });
    const app = mount(() => <MainLayout active_view="Settings" />);
    app.set_backup_progress({ ...default_backup_progress(), phase: "Failed: x" });
    await flush();
    // What the settings page loads for itself does not count.
    const before = native.calls.length;
    fireEvent.click(screen.getAllByRole("button", { name: "Lock application" })[0]);
    await flush();
    expect(native.calls.slice(before)).toEqual([{ cmd: "lock_window", args: {} }]);
    expect([app.unlocked(), app.auth_mode(), app.phase()]).toEqual([false, "Unlock", Phase.auth()]);
    expect(app.session().user_id).toBe(USER);
    expect(app.backup_progress().phase).toBe("Failed: x");
  });

  test.each([
    ["both commands answer", false],
    ["the native sign-out fails", true],
  ])("Sign Out signs out natively, empties the tray, then resets the window: %s", async (_, fails) => {
    const native = install_native({ sign_out: () => (fails ? error("internal", "token store") : null), set_tray_configs: () => null });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const app = mount(() => <MainLayout active_view="Settings" />, {
      session: { name: "Alex", device_registered: true, machine_id: "phys-1", platform: "linux" },
    });
    app.set_backup_progress({ ...default_backup_progress(), phase: "Failed: x" });
    await flush();
    const before = native.calls.length;
    fireEvent.click(screen.getAllByRole("button", { name: "Sign out" })[0]);
    await flush();
    expect(native.calls.slice(before)).toEqual([
      { cmd: "sign_out", args: {} },
      { cmd: "set_tray_configs", args: { configs: [] } },
    ]);
    expect(app.session().user_id).toBeUndefined();
    expect(app.session().device_registered).toBe(false);
    // This computer stays what it is for the next account.
    expect([app.session().machine_id, app.session().platform]).toEqual(["phys-1", "linux"]);
    expect([app.unlocked(), app.auth_mode(), app.phase()]).toEqual([false, "Login", Phase.auth()]);
    expect(app.backup_progress().phase).toBe("Failed: x");
    expect(warn.mock.calls.length > 0).toBe(fails);
  });
});

describe("dashboard", () => {
  test("loads only while unlocked, and again each time it becomes unlocked", async () => {
    const native = dashboard_native();
    const app = mount(() => <Dashboard />, { unlocked: false });
    await flush();
    expect(native.calls).toEqual([]);
    app.set_unlocked(true);
    await flush();
    expect(native.called("get_dashboard_stats")).toHaveLength(2);
    app.set_unlocked(false);
    app.set_unlocked(true);
    await flush();
    expect(native.called("get_dashboard_stats")).toHaveLength(4);
    expect(text()).toContain("1234 files protected across 2 active configs");
  });

  test("the totals and the latest jobs load again when a backup or restore run ends", async () => {
    const fresh = { ...STATS, total_files_protected: 0, total_original_bytes: 0, total_uploaded_bytes: 0, active_backup_configs: 1 };
    let stats = fresh;
    let latest_backup: unknown = null;
    let latest_restore: unknown = null;
    const native = dashboard_native({
      get_dashboard_stats: () => stats,
      get_latest_backup_job: () => ({ job: latest_backup }),
      get_latest_restore_job: () => ({ job: latest_restore }),
      set_tray_status: () => null,
    });
    const app = mount(() => <Dashboard />);
    subscribe_native_events(app);
    await flush();
    expect(text()).toContain("Your first backup is ready to start");
    expect(text()).toContain("No activity yet.");
    expect(stat_cards()).toEqual(["0 files protected", "Not available yet", "Not available yet", "1"]);

    // A backup of 52 files ends: the service has its job and the new totals by then.
    stats = { ...fresh, total_files_protected: 52, total_original_bytes: 4000, total_uploaded_bytes: 1000 };
    latest_backup = job(1, { total_files: 52, completed_at: new Date().toISOString() });
    native.emit("backup-progress", { Completed: { total_files: 52, total_bytes: 4000, uploaded_bytes: 1000, deduplicated_bytes: 0 } });
    await flush();
    expect(text()).toContain("52 files protected across 1 active configs");
    expect(text()).toContain("Last backup: just now");
    expect(stat_cards()).toEqual(["52", "1000 B", "75.0%", "1"]);
    expect(screen.getByTestId("recent-activity").textContent).toContain("52 files · 250 B uploaded");

    // A restore that ends, and a backup that fails, load them again too.
    const { total_files_succeeded, total_files_failed, error_message, files, ...restore } = restore_detail(1, { total_files: 52 });
    latest_restore = restore;
    native.emit("restore-progress", { Completed: { total_files: 52, total_bytes: 4000 } });
    await flush();
    expect(screen.getByTestId("recent-activity").textContent).toContain("Restore Completed52 files, 10 B");
    latest_backup = job(2, { status: "failed", total_files: 3 });
    native.emit("backup-progress", { Failed: { reason: "Storage unreachable" } });
    await flush();
    expect(screen.getByTestId("recent-activity").textContent).toContain("Backup Failed3 files");
    // Two statistics widgets and one call each for the latest jobs per load; events that end
    // no run load nothing.
    native.emit("backup-progress", { CandidatesFound: { total_files: 1, total_bytes: 1 } });
    await flush();
    expect(native.called("get_dashboard_stats")).toHaveLength(8);
    expect(native.called("get_latest_backup_job")).toHaveLength(4);
    expect(native.called("get_latest_restore_job")).toHaveLength(4);
    // A status of more than one word reads as the reports write it, not as the service's name.
    latest_restore = { ...restore, status: "completed_with_errors" };
    native.emit("restore-progress", { Completed: { total_files: 51, total_bytes: 4000 } });
    await flush();
    expect(screen.getByTestId("recent-activity").textContent).toContain("Restore Completed with errors52 files, 10 B");
    expect(native.called("list_all_backup_configs")).toHaveLength(1);
  });

  test.each([
    ["BackupCompleted", { type: "BackupCompleted", config_id: uid(1) }, true, ["set_tray_status"]],
    ["BackupFailed", { type: "BackupFailed", config_id: uid(1), reason: "Backup failed" }, true, []],
    ["BackupSkipped", { type: "BackupSkipped", config_id: uid(1), reason: "Already running" }, false, []],
    ["BackupStarting", { type: "BackupStarting", config_id: uid(1), config_name: "Docs" }, false, []],
  ])("a scheduled or tray run's %s: dashboard loads again %s, tray calls %j", async (_, event, loads, tray) => {
    let latest_backup: unknown = null;
    const native = dashboard_native({ get_latest_backup_job: () => ({ job: latest_backup }), set_tray_status: () => null });
    const app = mount(() => <Dashboard />);
    subscribe_native_events(app);
    await flush();
    expect(screen.getByTestId("recent-activity").textContent).toContain("No activity yet.");
    latest_backup = job(1, { total_files: 9, completed_at: new Date().toISOString() });
    const before = native.calls.length;
    native.emit("scheduler-event", event);
    await flush();
    const after = native.calls.slice(before).map((c) => c.cmd);
    expect(after.filter((c) => c === "set_tray_status")).toEqual(tray);
    expect(after.includes("get_latest_backup_job")).toBe(loads);
    expect(screen.getByTestId("recent-activity").textContent?.includes("9 files")).toBe(loads);
  });

  test("a run that ends while locked loads nothing, and a slow earlier reply never lands over a newer one", async () => {
    const slow = deferred();
    let answers = [() => slow.promise, () => ({ job: job(2, { total_files: 52 }) })];
    const native = dashboard_native({ get_latest_backup_job: () => answers.shift()!(), set_tray_status: () => null });
    const app = mount(() => <Dashboard />);
    subscribe_native_events(app);
    await flush();
    native.emit("restore-progress", { Completed: { total_files: 1, total_bytes: 1 } });
    await flush();
    slow.resolve({ job: job(1, { total_files: 7 }) });
    await flush();
    const activity = () => screen.getByTestId("recent-activity").textContent;
    expect(activity()).toContain("52 files");
    expect(activity()).not.toContain("7 files");

    app.set_unlocked(false);
    const before = native.calls.length;
    native.emit("backup-progress", { Completed: { total_files: 1, total_bytes: 1, uploaded_bytes: 1, deduplicated_bytes: 0 } });
    await flush();
    expect(native.calls.slice(before).map((c) => c.cmd)).toEqual(["set_tray_status"]);
  });

  test.each([
    ["nothing yet", undefined, ["--", "--", "--", "--"]],
    [
      "a fresh account",
      { ...STATS, total_files_protected: 0, total_uploaded_bytes: 0, total_original_bytes: 0 },
      ["0 files protected", "Not available yet", "Not available yet", "2"],
    ],
    ["1,000 against 250", STATS, ["1234", "250 B", "75.0%", "2"]],
    ["more stored than the original", { ...STATS, total_uploaded_bytes: 1500 }, ["1234", "1.5 KB", "0.0%", "2"]],
    ["a third saved", { ...STATS, total_original_bytes: 3, total_uploaded_bytes: 2 }, ["1234", "2 B", "33.3%", "2"]],
  ])("stat cards: %s", (_, stats, values) => {
    const read = stats && decode(GetDashboardStatsResponse, stats);
    expect(stat_values(read && read.ok ? read.value : undefined)).toEqual(values);
  });

  test.each([
    ["completed", true],
    ["running", false],
  ])("the last backup line for a %s job: %s", async (status, shown) => {
    dashboard_native({
      get_latest_backup_job: () => ({ job: job(1, { status, completed_at: status === "running" ? null : "2025-01-14T21:01:01Z" }) }),
    });
    mount(() => <Dashboard />);
    await flush();
    expect(text().includes("Last backup:")).toBe(shown);
    expect(screen.getByTestId("recent-activity").querySelector(`.activity-icon.tone-${shown ? "success" : "warning"}`)).not.toBeNull();
  });

  test("quick backup: this computer's active configurations only, and a start zeroes the last job's counters", async () => {
    const configs = [
      config(1),
      config(2, { is_active: false }),
      config(3, { physical_device_id: "another-computer" }),
      config(4, { physical_device_id: null }),
    ];
    const native = dashboard_native({ list_all_backup_configs: () => configs, start_backup_command: () => null });
    const app = mount(() => <Dashboard />);
    app.set_backup_progress({ ...default_backup_progress(), phase: "Completed", total_files: 9, files_failed: 3 });
    await flush();
    const buttons = screen.getAllByTestId("quick-backup-button");
    expect(buttons).toHaveLength(1);
    fireEvent.click(buttons[0]);
    await flush();
    expect(native.called("start_backup_command")).toEqual([{ request: { config_id: uid(1, "c0000000") } }]);
    expect(app.backup_progress()).toMatchObject({ is_running: true, phase: "Starting...", total_files: 0, files_failed: 0 });
    expect(buttons[0].textContent).toContain("Running...");
    expect((buttons[0] as HTMLButtonElement).disabled).toBe(true);
  });

  test("a backup that waits for a collection says so, with the lock's last renewal on this computer's clock", async () => {
    vi.useFakeTimers({ now: new Date("2026-01-15T10:00:00Z"), toFake: ["Date"] });
    const native = dashboard_native({ list_all_backup_configs: () => [config(1)], start_backup_command: () => null });
    const app = mount(() => <Dashboard />);
    subscribe_native_events(app);
    await flush();
    fireEvent.click(screen.getByTestId("quick-backup-button"));
    await flush();
    native.emit("backup-progress", { CandidatesFound: { total_files: 3, total_bytes: 30 } });
    native.emit("backup-progress", { WaitingForCollection: { lock_renewed_at: "2026-01-15T09:57:12.345Z" } });
    await flush();
    const title = () => screen.getByTestId("backup-progress").querySelector(".card-title")?.textContent;
    expect(title()).toBe("Waiting for a garbage collection on this storage to finish (its lock was last renewed at 2026-01-15 10:57 AM)");
    expect(app.backup_progress().is_running).toBe(true);
    // The wait ends with the first file, or with the run's end.
    native.emit("backup-progress", { FileStarted: { file_path: "/a", file_size: 10, version: 1 } });
    await flush();
    expect(title()).toBe("Uploading");
  });

  test("a failed quick backup shows the command's own message", async () => {
    dashboard_native({
      list_all_backup_configs: () => [config(1)],
      start_backup_command: () => error("internal", "Device not registered. Please complete setup first."),
    });
    const app = mount(() => <Dashboard />);
    await flush();
    fireEvent.click(screen.getByTestId("quick-backup-button"));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Device not registered. Please complete setup first.");
    expect(app.backup_progress().is_running).toBe(false);
  });

  test("no configuration of this computer: the prompt to set one up", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    dashboard_native({ list_all_backup_configs: () => error("internal", "Encryption not unlocked.") });
    const app = mount(() => <Dashboard />);
    await flush();
    expect(warn).toHaveBeenCalledWith("Dashboard: failed to load configs: Encryption not unlocked.");
    press("Go to Settings");
    expect(app.phase()).toEqual(Phase.main("Settings"));
  });

  test("an expired storage sign-in swaps the bar for the reconnect prompt", async () => {
    dashboard_native();
    const app = mount(() => <Dashboard />);
    app.set_backup_progress({ ...default_backup_progress(), phase: "Failed: Auth token expired for storage", total_files: 4 });
    await flush();
    const card = screen.getByTestId("backup-progress");
    expect(card.textContent).toContain("Your storage authorization has expired. Reconnect it in Settings to resume backups.");
    expect(card.querySelector('[role="progressbar"]')).toBeNull();
    expect(card.textContent).not.toContain("Uploaded so far");
    press("Reconnect Storage", card);
    expect([app.settings_tab(), app.phase()]).toEqual(["infrastructure", Phase.main("Settings")]);
  });

  test("the progress bar: unrounded width, truncated label", async () => {
    dashboard_native();
    const app = mount(() => <Dashboard />);
    app.set_backup_progress({ ...default_backup_progress(), is_running: true, phase: "Uploading", files_completed: 2, total_files: 3 });
    const bar = screen.getByRole("progressbar");
    expect(bar.getAttribute("aria-label")).toBe("66% complete");
    expect((bar.firstElementChild as HTMLElement).style.width).toBe("66.66666666666666%");
  });
});

describe("security summary", () => {
  test.each([
    [false, false, "3/5 verified", ["Not configured", "Not registered"]],
    [false, true, "4/5 verified", ["Not configured", "Registered"]],
    [true, true, "Backup ready", ["Configured", "Registered"]],
  ])("storage %s, device %s", (has_backup_config, device_registered, verdict, details) => {
    mount(() => <SecurityStatusSummary />, { session: { has_backup_config, device_registered } });
    expect(screen.getByText(verdict)).toBeTruthy();
    const rows = [...document.querySelectorAll(".security-detail")].map((d) => d.textContent);
    expect(rows.slice(3)).toEqual(details);
    expect(document.querySelectorAll(".security-row.unverified")).toHaveLength(5 - (verdict === "Backup ready" ? 5 : Number(verdict[0])));
  });

  test("the header says whether the rows are open", () => {
    mount(() => <SecurityStatusSummary />);
    const header = screen.getByRole("button", { name: /Protection Status/ });
    expect(header.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(header);
    expect(header.getAttribute("aria-expanded")).toBe("true");
    fireEvent.click(header);
    expect(header.getAttribute("aria-expanded")).toBe("false");
  });
});

describe("backups tab", () => {
  test("cards in order, with what each may do", async () => {
    install_native({
      list_all_backup_configs: () => [
        config(1, { physical_device_id: "other", display_name: "Other" }),
        config(2, { is_active: false, display_name: "Off" }),
        config(3, { display_name: "Mine", physical_device_id: MACHINE }),
      ],
      get_resumable_job_for_config: () => ({
        job: { job: job(1, { status: "interrupted", completed_at: null }), completed_blind_indexes: [] },
      }),
    });
    mount(() => <BackupView initial_tab="backups" />);
    await flush();
    const cards = screen.getAllByTestId("backup-config-card");
    expect(cards.map((c) => c.querySelector("h2")!.textContent)).toEqual(["Mine", "Off", "Other"]);
    expect(cards[0].textContent).toContain("Last backup was interrupted");
    expect(within(cards[0]).getByTestId("backup-run-now").textContent).toBe("Resume");
    expect(cards[1].textContent).toContain("Config disabled");
    expect(cards[2].textContent).toContain("Not this device");
    expect(cards[0].textContent).toContain(`Device: ${MACHINE.slice(0, 12)}`);
  });

  test("only an active configuration of this computer looks for an interrupted backup", async () => {
    const native = install_native({
      list_all_backup_configs: () => [config(1), config(2, { is_active: false }), config(3, { physical_device_id: null })],
      get_resumable_job_for_config: () => ({ job: null }),
    });
    mount(() => <BackupView initial_tab="backups" />);
    await flush();
    expect(native.called("get_resumable_job_for_config")).toEqual([{ request: { backup_config_id: uid(1, "c0000000") } }]);
  });

  test("Run Now: a start zeroes every counter; the other cards wait while it runs", async () => {
    const native = install_native({ start_backup_command: () => null, get_resumable_job_for_config: () => ({ job: null }) });
    const a = read_config(config(1));
    const b = read_config(config(2));
    const app = mount(() => (
      <>
        <BackupConfigCard config={a} is_current_device />
        <BackupConfigCard config={b} is_current_device />
      </>
    ));
    app.set_backup_progress({
      ...default_backup_progress(),
      phase: "Completed",
      total_files: 5,
      files_completed: 4,
      files_failed: 1,
      total_bytes: 9,
      uploaded_bytes: 8,
      deduplicated_bytes: 7,
      finished_uploaded_bytes: 6,
      finished_file_bytes: 5,
      current_file_size: 4,
      current_file_bytes: 3,
      current_file: "/x",
    });
    const [run_a] = screen.getAllByTestId("backup-run-now");
    fireEvent.submit(run_a.closest("form")!);
    expect(run_a.textContent).toBe("Starting...");
    await flush();
    expect(native.called("start_backup_command")).toEqual([{ request: { config_id: a.config_id } }]);
    expect(app.backup_progress()).toEqual({
      ...default_backup_progress(),
      is_running: true,
      job_config_id: a.config_id,
      phase: "Starting...",
    });
    expect(screen.getByTestId("running-pill")).toBeTruthy();
    const rest = screen.getAllByTestId("backup-run-now");
    expect(rest).toHaveLength(1);
    expect((rest[0] as HTMLButtonElement).disabled).toBe(true);
  });

  test("a refused start shows its message and leaves the progress alone", async () => {
    install_native({
      start_backup_command: () => error("internal", "Derived keys not available. Please unlock encryption first."),
      get_resumable_job_for_config: () => ({ job: null }),
    });
    const app = mount(() => <BackupConfigCard config={read_config(config(1))} is_current_device />);
    fireEvent.submit(screen.getByTestId("backup-run-now").closest("form")!);
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Derived keys not available. Please unlock encryption first.");
    expect(app.backup_progress()).toEqual(default_backup_progress());
    expect((screen.getByTestId("backup-run-now") as HTMLButtonElement).disabled).toBe(false);
  });

  test("the finished backup that found nothing", () => {
    install_native({ list_all_backup_configs: () => [] });
    const app = mount(() => <BackupView initial_tab="backups" />);
    app.set_backup_progress({ ...default_backup_progress(), phase: "Completed" });
    expect(screen.getByTestId("backup-up-to-date").textContent).toContain("All files are up to date");
    app.set_backup_progress({ ...default_backup_progress(), phase: "Failed: x" });
    expect(screen.queryByTestId("backup-progress")).toBeNull();
  });
});

describe("reports", () => {
  const jobs = (n: number, from = 0, over: Record<string, unknown> = {}) => Array.from({ length: n }, (_, i) => job(from + i, over));

  test("paging: ten a page, and the search and filter narrow the shown page only", async () => {
    const native = install_native({
      list_all_backup_configs: () => [config(1)],
      list_backup_jobs: ({ request }) => ({
        jobs:
          request.page === 3
            ? [job(21, { status: "completed_with_errors" }), job(22, { status: "interrupted" }), job(23)]
            : jobs(10, request.page * 10),
        total_count: 23,
      }),
    });
    mount(() => <BackupView initial_tab="reports" />);
    await flush();
    expect(native.called("list_backup_jobs")).toEqual([{ request: { page: 1, page_size: 10 } }]);
    const prev = () => screen.getByRole("button", { name: "Prev" }) as HTMLButtonElement;
    const next = () => screen.getByRole("button", { name: "Next" }) as HTMLButtonElement;
    expect(prev().disabled).toBe(true);
    fireEvent.click(next());
    await flush();
    fireEvent.click(next());
    await flush();
    expect(text()).toContain("Showing 21–23 of 23");
    expect(next().disabled).toBe(true);
    const rows = () => document.querySelectorAll('tr[data-testid="backup-report-row"]').length;
    fireEvent.input(screen.getByLabelText("Search backup reports"), { target: { value: "COMPLETED_WITH" } });
    expect(rows()).toBe(1);
    press("Failed");
    expect(text()).toContain("No backup reports match the current filters.");
    press("Clear search");
    expect(rows()).toBe(1);
    expect(native.called("list_backup_jobs")).toHaveLength(3);
  });

  test("a page that arrives after a later one is dropped", async () => {
    const first = deferred<unknown>();
    install_native({
      list_all_backup_configs: () => [],
      list_backup_jobs: ({ request }) =>
        request.page === 1
          ? { jobs: jobs(10), total_count: 30 }
          : request.page === 2
            ? first.promise
            : { jobs: jobs(10, 200), total_count: 30 },
    });
    mount(() => <BackupView initial_tab="reports" />);
    await flush();
    press("Next");
    await flush();
    // Page 2 is still on its way when the user moves on to page 3.
    const list = document.querySelector('[data-testid="backup-reports"]');
    expect(list).toBeNull();
    first.resolve({ jobs: jobs(10, 100), total_count: 30 });
    await flush();
    expect(text()).toContain("Showing 11–20 of 30");
  });

  test.each([
    ["queued", "Unknown", "Running"],
    ["interrupted", "Interrupted", "Failed"],
  ])("a %s job reads %s and passes the %s filter", async (status, label, filter) => {
    install_native({ list_all_backup_configs: () => [], list_backup_jobs: () => ({ jobs: [job(1, { status }), job(2)], total_count: 2 }) });
    mount(() => <BackupView initial_tab="reports" />);
    await flush();
    press(filter);
    const rows = document.querySelectorAll('tr[data-testid="backup-report-row"]');
    expect(rows).toHaveLength(1);
    expect(rows[0].textContent).toContain(label);
    expect(rows[0].textContent).toContain("Unknown backup");
  });

  test("a live row shows the running backup's figures", async () => {
    install_native({
      list_all_backup_configs: () => [],
      list_backup_jobs: () => ({ jobs: [job(1, { status: "running", uploaded_bytes: 0, completed_at: null })], total_count: 1 }),
    });
    const app = mount(() => <BackupView initial_tab="reports" />);
    app.set_backup_progress({
      ...default_backup_progress(),
      is_running: true,
      total_files: 77,
      uploaded_bytes: 300,
      finished_file_bytes: 400,
    });
    await flush();
    const row = document.querySelector('tr[data-testid="backup-report-row"]')!;
    expect(row.textContent).toContain("77");
    expect(row.textContent).toContain("300 B");
    expect(row.textContent).toContain("25.0% saved");
    expect(row.textContent).toContain("In progress");
  });

  test("a failed list shows the empty list and warns", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    install_native({ list_all_backup_configs: () => [], list_restore_jobs: () => error("internal", "service down") });
    mount(() => <BackupView initial_tab="reports" />);
    press("Restore reports");
    await flush();
    expect(text()).toContain("No restore jobs found.");
    expect(warn).toHaveBeenCalledWith("Failed to list restore jobs: service down");
  });
});

describe("backup job detail", () => {
  function detail_native(status: () => string, over: Record<string, Handler> = {}) {
    return install_native({ get_backup_job_detail: () => ({ job: job_detail(1, { status: status(), completed_at: null }) }), ...over });
  }

  test("while the job and a backup run it fetches every 5 s; the end of the backup fetches once more, then it stops", async () => {
    vi.useFakeTimers();
    let status = "running";
    const native = detail_native(() => status);
    const app = mount(() => <BackupJobDetailView job_id={uid(1, "b0000000")} configs={[]} on_back={() => undefined} />);
    app.set_backup_progress({ ...default_backup_progress(), is_running: true, phase: "Uploading", total_files: 40, files_completed: 12 });
    await vi.advanceTimersByTimeAsync(0);
    expect(native.called("get_backup_job_detail")).toEqual([{ request: { id: uid(1, "b0000000") } }]);
    expect(text()).toContain("In progress");
    await vi.advanceTimersByTimeAsync(REFRESH_MS - 1);
    expect(native.called("get_backup_job_detail")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(native.called("get_backup_job_detail")).toHaveLength(2);
    status = "completed";
    app.set_backup_progress((p) => ({ ...p, is_running: false, phase: "Completed" }));
    await vi.advanceTimersByTimeAsync(0);
    expect(native.called("get_backup_job_detail")).toHaveLength(3);
    // Completed again, and progress after the end: nothing more.
    app.set_backup_progress((p) => ({ ...p, phase: "Completed" }));
    app.set_backup_progress((p) => ({ ...p, files_failed: p.files_failed + 1 }));
    await vi.advanceTimersByTimeAsync(3 * REFRESH_MS);
    expect(native.called("get_backup_job_detail")).toHaveLength(3);
  });

  test("a closed view leaves no timer behind", async () => {
    vi.useFakeTimers();
    const native = detail_native(() => "running");
    const app = create_app_state({ session: { machine_id: MACHINE } });
    app.set_backup_progress({ ...default_backup_progress(), is_running: true });
    const view = render(() => (
      <AppProvider state={app}>
        <BackupJobDetailView job_id={uid(1, "b0000000")} configs={[]} on_back={() => undefined} />
      </AppProvider>
    ));
    await vi.advanceTimersByTimeAsync(0);
    view.unmount();
    await vi.advanceTimersByTimeAsync(3 * REFRESH_MS);
    expect(native.called("get_backup_job_detail")).toHaveLength(1);
  });

  test("a queued job while nothing runs: shown once, no polling", async () => {
    vi.useFakeTimers();
    const native = install_native({
      get_backup_job_detail: () => ({ job: job_detail(1, { status: "queued", completed_at: null, uploaded_bytes: 0, original_bytes: 0 }) }),
    });
    mount(() => <BackupJobDetailView job_id={uid(1, "b0000000")} configs={[]} on_back={() => undefined} />);
    await vi.advanceTimersByTimeAsync(3 * REFRESH_MS);
    expect(native.called("get_backup_job_detail")).toHaveLength(1);
    expect(text()).toContain("Calculating...");
  });

  test("a later fetch that fails keeps the job and ends the polling", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    let calls = 0;
    const native = install_native({
      get_backup_job_detail: () =>
        ++calls === 1 ? { job: job_detail(1, { status: "running", completed_at: null }) } : error("internal", "gone"),
    });
    const app = mount(() => <BackupJobDetailView job_id={uid(1, "b0000000")} configs={[]} on_back={() => undefined} />);
    app.set_backup_progress({ ...default_backup_progress(), is_running: true });
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(4 * REFRESH_MS);
    expect(native.called("get_backup_job_detail")).toHaveLength(2);
    expect(text()).toContain("Backup report");
  });

  test.each([
    ["the first fetch fails", () => error("internal", "nope"), "Job not found."],
    ["an undecodable reply", () => ({ job: { id: "x" } }), "Job not found."],
  ])("%s", async (_, reply, shown) => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    install_native({ get_backup_job_detail: reply as Handler });
    mount(() => <BackupJobDetailView job_id={uid(1, "b0000000")} configs={[]} on_back={() => undefined} />);
    await flush();
    expect(text()).toContain(shown);
  });

  test("system files are hidden and counted until asked for", async () => {
    const f = (n: number, file_path: string, status = "completed") => ({
      id: uid(n),
      file_path,
      original_size: 10,
      uploaded_size: 5,
      deduplicated_size: 0,
      total_chunks: 1,
      deduplicated_chunks: 0,
      status,
      error_message: null,
    });
    install_native({
      get_backup_job_detail: () => ({
        job: job_detail(1, {
          files: [f(1, "/p/.DS_Store"), f(2, "/p/node_modules/a.js"), f(3, "/p/.git/HEAD"), f(4, "/p/a.txt", "uploading")],
        }),
      }),
    });
    mount(() => <BackupJobDetailView job_id={uid(1, "b0000000")} configs={[]} on_back={() => undefined} />);
    await flush();
    expect(text()).toContain("Files (1)");
    expect(text()).toContain("3 hidden");
    press("In progress");
    expect(text()).toContain("Files (0)");
    press("All");
    press("System files");
    expect(text()).toContain("Files (4)");
    expect(text()).not.toContain("hidden");
    expect(text()).toContain("Uploading");
  });
  // Entries the scan skipped are the job's failed files: each listed with its reason, and a
  // name that is not UTF-8 drawn from its bytes, so that two such names never look alike.
  test("skipped entries are listed with their reasons and names that never draw alike", async () => {
    const skipped = (n: number, bytes: number[], reason: string) => ({
      id: uid(n),
      file_path: "/p/caf\uFFFD.txt",
      original_size: 0,
      uploaded_size: 0,
      deduplicated_size: 0,
      total_chunks: 0,
      deduplicated_chunks: 0,
      status: "failed",
      error_message: reason,
      file_path_bytes: bytes,
    });
    const name = (tail: number[]) => [...new TextEncoder().encode("/p/caf"), ...tail, ...new TextEncoder().encode(".txt")];
    install_native({
      get_backup_job_detail: () => ({
        job: job_detail(1, {
          status: "completed_with_errors",
          files: [
            skipped(1, name([0xe9]), "Name is not valid UTF-8; skipped"),
            skipped(2, name([0xff]), "Name is not valid UTF-8; skipped"),
            {
              ...skipped(3, [], "Error reading metadata: No such file or directory (os error 2)"),
              file_path: "/p/gone",
              file_path_bytes: null,
            },
          ],
        }),
      }),
    });
    mount(() => <BackupJobDetailView job_id={uid(1, "b0000000")} configs={[]} on_back={() => undefined} />);
    await flush();
    const rows = screen.getAllByTestId("job-file-row").map((r) => r.textContent);
    expect(rows[0]).toContain("caf⟨U+DCE9⟩.txt");
    expect(rows[1]).toContain("caf⟨U+DCFF⟩.txt");
    expect(screen.getAllByTestId("job-file-reason").map((r) => r.textContent)).toEqual([
      "Name is not valid UTF-8; skipped",
      "Name is not valid UTF-8; skipped",
      "Error reading metadata: No such file or directory (os error 2)",
    ]);
    expect(rows[2]).toContain("gone");
  });
});

describe("a backup that left entries out", () => {
  test.each([
    ["files failed", { files_failed: 2, entries_skipped: 0, files_completed: 3 }, "3 files backed up, 2 not backed up."],
    [
      "entries skipped, nothing else to do",
      { files_failed: 0, entries_skipped: 2, files_completed: 0, total_files: 0 },
      "0 files backed up, 2 not backed up.",
    ],
  ])("ends on the warning card, never as a success: %s", async (_, counts, line) => {
    install_native({});
    const app = mount(() => <BackupView initial_tab="backups" />);
    app.set_backup_progress({ ...default_backup_progress(), phase: "Completed", total_files: 5, ...counts });
    await flush();
    const card = screen.getByTestId("backup-progress");
    expect(card.classList.contains("warning")).toBe(true);
    expect(card.textContent).toContain("Completed with errors");
    expect(screen.getByTestId("backup-not-backed-up").textContent).toContain(line);
    expect(screen.queryByTestId("backup-up-to-date")).toBeNull();
  });
});

describe("restore job detail", () => {
  test("Open: the stored destination, else the fallback; an absent storage id is left out", async () => {
    const rfile = (n: number, destination_path: string | null) => ({
      id: uid(n),
      file_path: `C:\\Data\\sub\\f${n}.txt`,
      destination_path,
      original_size: 10,
      restored_size: 10,
      total_chunks: 1,
      chunks_completed: 1,
      status: "completed",
      error_message: null,
    });
    const native = install_native({
      get_restore_job_detail: () => ({ job: restore_detail(1, { files: [rfile(1, null), rfile(2, "restored/u1/kept.txt")] }) }),
      open_restored_file: () => error("internal", "Opening restored files is not supported for this storage provider yet."),
    });
    mount(() => (
      <RestoreJobDetailView
        job_id={uid(1, "a0000000")}
        configs={[read_config(config(1, { source_directory: "C:\\Data" }))]}
        on_back={() => undefined}
      />
    ));
    await flush();
    for (const b of screen.getAllByRole("button", { name: "Open" })) fireEvent.click(b);
    await flush();
    expect(native.called("open_restored_file")).toEqual([
      { destination_type: "configured_storage", destination_path: "restored/u1/sub/f1.txt" },
      { destination_type: "configured_storage", destination_path: "restored/u1/kept.txt" },
    ]);
    // A failed open says why.
    expect(screen.getByRole("alert").textContent).toBe("Opening restored files is not supported for this storage provider yet.");
  });

  test("Open in a folder restore: the path the file was written to; a failure shows until the next open succeeds", async () => {
    let reply: Handler = () => error("internal", "Cannot open restored file: No application is registered for this file");
    const written = "/home/alex/Restored/sub/f1 (1).txt";
    const native = install_native({
      get_restore_job_detail: () => ({
        job: restore_detail(1, {
          destination_type: "custom_path",
          destination_prefix: "/home/alex/Restored",
          files: [
            {
              id: uid(1),
              file_path: "/home/alex/Docs/sub/f1.txt",
              destination_path: written,
              original_size: 10,
              restored_size: 10,
              total_chunks: 1,
              chunks_completed: 1,
              status: "completed",
              error_message: null,
            },
          ],
        }),
      }),
      open_restored_file: (a) => reply(a),
    });
    mount(() => (
      <RestoreJobDetailView
        job_id={uid(1, "a0000000")}
        configs={[read_config(config(1, { source_directory: "/home/alex/Docs" }))]}
        on_back={() => undefined}
      />
    ));
    await flush();
    press("Open");
    await flush();
    expect(native.called("open_restored_file")).toEqual([
      { destination_type: "custom_path", destination_path: written, destination_prefix: "/home/alex/Restored" },
    ]);
    expect(screen.getByRole("alert").textContent).toBe("Cannot open restored file: No application is registered for this file");
    reply = () => null;
    press("Open");
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("the dashboard's restore card", () => {
  test("a run with a failed and a skipped file ends as a warning with every count, a file failure leaves it running", async () => {
    const native = dashboard_native();
    const app = mount(() => <Dashboard />);
    subscribe_native_events(app);
    await flush();
    app.set_restore_progress(restore_started(default_restore_progress()));
    const card = () => screen.getByTestId("restore-progress");
    const emit = (e: unknown) => native.emit("restore-progress", e);
    emit({ VerifyingChunks: { total_files: 3, total_chunks: 3 } });
    emit({ FileCompleted: { file_path: "/a", total_chunks: 1, restored_bytes: 1 } });
    emit({ Failed: { reason: "Permission denied (os error 13)", file_path: "/b" } });
    await flush();
    expect(card().textContent).toContain("2 / 3 files");
    expect(card().classList.contains("failed")).toBe(false);
    emit({ FileSkipped: { file_path: "/c" } });
    emit({ Completed: { total_files: 2, total_bytes: 1 } });
    await flush();
    expect(card().textContent).toContain("Restore completed with errors — 1 restored, 1 skipped, 1 failed");
    // The native total at the end leaves the failed file out; the card counts it.
    expect(card().textContent).toContain("3 / 3 files");
    expect(card().classList.contains("warning")).toBe(true);
  });
});

describe("restore job detail: how each file ended", () => {
  test("restored, skipped and failed files are counted apart; a skipped file reads Skipped, a failed one its reason", async () => {
    const file = (n: number, status: string, error_message: string | null = null) => ({
      id: uid(n),
      file_path: `/home/alex/f${n}.txt`,
      destination_path: `/tmp/out/f${n}.txt`,
      original_size: 10,
      restored_size: status === "completed" ? 10 : 0,
      total_chunks: 1,
      chunks_completed: status === "completed" ? 1 : 0,
      status,
      error_message,
    });
    const files = [file(1, "completed"), file(2, "skipped"), file(3, "failed", "Internal error: Encryption failed"), file(4, "completed")];
    // The service's own figures may count the skipped file as succeeded; the rows decide.
    install_native({
      get_restore_job_detail: () => ({
        job: restore_detail(1, { status: "completed_with_errors", total_files: 4, total_files_succeeded: 3, total_files_failed: 1, files }),
      }),
    });
    mount(() => <RestoreJobDetailView job_id={uid(1, "a0000000")} configs={[read_config(config(1))]} on_back={() => undefined} />);
    await flush();
    const figure = (label: string) => screen.getByText(label).nextElementSibling?.textContent;
    expect([figure("Files restored"), figure("Files skipped"), figure("Files failed")]).toEqual(["2", "1", "1"]);
    const rows = screen.getAllByTestId("restore-file-row");
    expect(rows[1].textContent).toContain("Skipped");
    expect(rows[1].textContent).not.toContain("Unknown");
    expect(within(rows[1]).queryByRole("button", { name: "Open" })).toBeNull();
    expect(within(rows[2]).getByTestId("restore-file-reason").textContent).toBe("Internal error: Encryption failed");
    expect(screen.getAllByTestId("restore-file-reason")).toHaveLength(1);
  });
});

describe("restore dialog", () => {
  const SELECTIONS = [
    { version_id: uid(1, "e0000000"), file_path: "/home/alex/Documents/taxes/2024.pdf", size: 1024, version: 3 },
    { version_id: uid(2, "e0000000"), file_path: "/home/alex/Documents/notes.txt", size: 512, version: 1 },
  ];
  function open(is_current_device: boolean, over: Record<string, Handler> = {}, selections = SELECTIONS) {
    const native = install_native({
      list_remote_storages: () => ({
        list: [
          storage(1, "Active", "Offsite"),
          storage(2, "AuthTokenExpired", "Drive", "GoogleDrive"),
          storage(3, "Active", "Disk", "LocalFilesystem"),
        ],
      }),
      start_restore_command: () => null,
      pick_directory: () => null,
      ...over,
    });
    const on_close = vi.fn();
    const app = mount(() => (
      <RestoreModal config_id={uid(1, "c0000000")} selections={selections} is_current_device={is_current_device} on_close={on_close} />
    ));
    return { native, on_close, app };
  }
  const choose = (label: string) => fireEvent.change(screen.getByLabelText(label), { target: { checked: true } });
  const checked = () => (document.querySelector('input[name="destination"]:checked') as HTMLInputElement).value;
  const request = (native: ReturnType<typeof install_native>) => native.called("start_restore_command")[0].request;

  test("another computer's files: no original location, downloads chosen", async () => {
    open(false, {}, SELECTIONS.slice(0, 1));
    await flush();
    expect(screen.queryByLabelText("Original location")).toBeNull();
    expect(checked()).toBe("download");
    expect(text()).toContain("1 file, 1.0 KB");
    expect(text()).toContain("Existing files at the destination will be overwritten. This cannot be undone.");
  });

  test("only active storages are offered, the first one chosen; the request names it and never the path", async () => {
    const { native } = open(true);
    await flush();
    choose("Configured storage");
    const select = screen.getByLabelText("Restore storage") as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(["Offsite (AWS S3)", "Disk (Local Filesystem)"]);
    expect(select.value).toBe(uid(1, "50000000"));
    press("Review & Restore");
    expect(text()).toContain("Offsite / vaultmere-restored");
    fireEvent.submit(screen.getByRole("button", { name: "Confirm & Restore" }).closest("form")!);
    await flush();
    expect(request(native).destination).toEqual({ RemoteStorage: { storage_id: uid(1, "50000000") } });
  });

  test("no storage to choose: the first step says so", async () => {
    open(true, { list_remote_storages: () => error("internal", "down") });
    await flush();
    choose("Configured storage");
    press("Review & Restore");
    expect(screen.getByRole("alert").textContent).toBe("Please select a configured storage destination.");
  });

  test("a custom path is taken when committed, kept across choices and sent as typed", async () => {
    const { native, on_close, app } = open(true);
    await flush();
    choose("Custom path");
    press("Review & Restore");
    expect(screen.getByRole("alert").textContent).toBe("Please select a custom destination path.");
    const field = () => screen.getByLabelText("Custom restore path") as HTMLInputElement;
    // Typing alone commits nothing; the change on leaving the field does.
    fireEvent.input(field(), { target: { value: "/tmp/out " } });
    fireEvent.change(field(), { target: { value: "/tmp/out " } });
    choose("Downloads folder");
    choose("Custom path");
    expect(field().value).toBe("/tmp/out ");
    press("Browse");
    await flush();
    expect(field().value).toBe("/tmp/out ");
    // The warning goes, and its room stays.
    choose("Keep both (rename new)");
    expect(screen.getByTestId("overwrite-warning").classList.contains("kept-room")).toBe(true);
    expect(screen.getByTestId("overwrite-warning").getAttribute("aria-hidden")).toBe("true");
    press("Review & Restore");
    fireEvent.submit(screen.getByRole("button", { name: "Confirm & Restore" }).closest("form")!);
    await flush();
    expect(request(native)).toEqual({
      config_id: uid(1, "c0000000"),
      file_selections: SELECTIONS,
      destination: { CustomPath: "/tmp/out " },
      overwrite_behavior: "KeepBoth",
    });
    expect(on_close).toHaveBeenCalledWith(true);
    expect(app.restore_progress()).toMatchObject({ is_running: true, phase: "Starting...", files_completed: 0, restored_bytes: 0 });
  });

  test("a refused start shows the command's own message and stays on the confirming step", async () => {
    const { on_close } = open(true, {
      start_restore_command: () => error("internal", "Encryption not unlocked. Please enter your encryption password first."),
    });
    await flush();
    choose("Skip existing");
    press("Review & Restore");
    const confirm = screen.getByRole("button", { name: "Confirm & Restore" });
    fireEvent.submit(confirm.closest("form")!);
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Encryption not unlocked. Please enter your encryption password first.");
    expect(text()).toContain("Confirm Restore");
    press("Back");
    expect(screen.getByRole("alert").textContent).toContain("Encryption not unlocked");
    expect(on_close).not.toHaveBeenCalled();
  });

  test("the original location ignores a typed path", async () => {
    const { native } = open(true);
    await flush();
    choose("Custom path");
    fireEvent.change(screen.getByLabelText("Custom restore path"), { target: { value: "/somewhere" } });
    choose("Original location");
    press("Review & Restore");
    fireEvent.submit(screen.getByRole("button", { name: "Confirm & Restore" }).closest("form")!);
    await flush();
    expect(request(native)).toMatchObject({ destination: "OriginalPath", overwrite_behavior: "Overwrite" });
  });

  // A click beside the panel closes it only while nothing was chosen: once a choice is made
  // (or the review is on screen) it takes Cancel, × or Esc.
  test.each([
    { what: "untouched", act: () => {}, closes: true },
    { what: "a choice made", act: () => choose("Skip existing"), closes: false },
    {
      what: "a path typed",
      act: () => (choose("Custom path"), fireEvent.change(screen.getByLabelText("Custom restore path"), { target: { value: "/x" } })),
      closes: false,
    },
    { what: "on the review", act: () => press("Review & Restore"), closes: false },
  ])("the backdrop of a dialog $what", async ({ act, closes }) => {
    const { on_close } = open(true);
    await flush();
    act();
    const dialog = screen.getByTestId("restore-modal");
    dialog.getBoundingClientRect = () => new DOMRect(100, 50, 520, 400);
    fireEvent.click(dialog, { clientX: 300, clientY: 200 });
    expect(on_close).not.toHaveBeenCalled();
    fireEvent.click(dialog, { clientX: 40, clientY: 200 });
    expect(on_close.mock.calls).toEqual(closes ? [[false]] : []);
    press("Close");
    expect(on_close).toHaveBeenLastCalledWith(false);
  });
});

describe("the root with the main views", () => {
  // What the root and the main views ask for on the way, with the given handlers on top.
  const root_native = (extra: Record<string, Handler> = {}) =>
    install_native({
      check_for_updates: () => null,
      get_machine_id: () => MACHINE,
      get_platform: () => "linux",
      list_all_backup_configs: () => [config(1), config(2)],
      list_backed_up_files: () => ({ files: [], has_more: false, next_cursor: null, total_files: 0 }),
      list_bin_versions: () => ({ files: [] }),
      get_latest_backup_job: () => ({ job: null }),
      get_latest_restore_job: () => ({ job: null }),
      get_dashboard_stats: () => STATS,
      ...extra,
    });

  test("a tray navigation while unlocked opens the named configuration in the Files view", async () => {
    const native = root_native();
    const app = create_app_state({ phase: Phase.main("Dashboard"), session: { user_id: USER } });
    app.set_unlocked(true);
    render(() => <App state={app} />);
    await flush();
    native.emit("navigate-to-config", { config_id: uid(2, "c0000000") });
    await flush(10);
    expect(app.phase()).toEqual(Phase.main("Files"));
    expect(native.called("list_backed_up_files")).toEqual([{ backup_config_id: uid(2, "c0000000"), limit: 50 }]);
    expect(app.pending_config_id()).toBeUndefined();
    expect(screen.getByText("Folder 2")).toBeTruthy();
  });

  // The service's recovery copy is replaced as soon as the key is generated: a tray
  // navigation that rebuilt the screen then would throw away the only copy of the new key.
  test.each([
    ["verified", ["I've saved it — Continue", "Verify & Save"]],
    ["closed with ×", ["Close"]],
  ])("a tray navigation waits for the recovery-key dialog to be %s", async (_end, presses) => {
    const KEY = "TQRW-7MXQ-2K9D-HPL4-ZNB3-WT6C";
    const generated = deferred<unknown>();
    const native = root_native({
      has_recovery_key: () => false,
      is_biometric_available: () => ({ is_available: false, biometry_type: "none" }),
      export_recovery_key: () => generated.promise,
    });
    const app = create_app_state({ phase: Phase.main("Settings"), session: { user_id: USER } });
    app.set_unlocked(true);
    app.set_settings_tab("security");
    render(() => <App state={app} />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Save Recovery Key" }));
    await flush();
    expect(native.called("export_recovery_key")).toHaveLength(1);

    native.emit("navigate-to-config", { config_id: uid(2, "c0000000") });
    await flush(10);
    expect(app.phase()).toEqual(Phase.main("Settings"));
    generated.resolve({ recovery_key: KEY });
    await flush();
    expect(screen.getByTestId("recovery-key-text").textContent).toBe(KEY);
    native.emit("navigate-to-config", { config_id: uid(2, "c0000000") });
    await flush(10);
    expect(screen.getByTestId("recovery-key-text").textContent).toBe(KEY);

    fireEvent.click(screen.getByLabelText("I understand that Vaultmere cannot recover this key for me."));
    for (const name of presses) {
      if (name === "Verify & Save") fireEvent.input(screen.getByLabelText("Recovery key"), { target: { value: KEY } });
      fireEvent.click(screen.getByRole("button", { name }));
    }
    await flush(10);
    expect(app.phase()).toEqual(Phase.main("Files"));
    expect(native.called("list_backed_up_files")).toEqual([{ backup_config_id: uid(2, "c0000000"), limit: 50 }]);
  });
});
