// The first view: whether files are protected, the running backup or restore, one-click
// backups of this computer's configurations, the account's totals, the latest jobs and this
// device. Every widget loads on its own while the window is unlocked; the totals and the
// latest jobs load again whenever a backup or restore run ends.
import { For, Show, createSignal, type Accessor, type JSX } from "solid-js";
import {
  get_dashboard_stats,
  get_latest_backup_job,
  get_latest_restore_job,
  list_all_backup_configs,
  start_backup_command,
} from "../../../bridge/commands";
import { format_local_datetime, format_relative_time } from "../../../helpers/dates";
import { is_this_computer } from "../../../helpers/devices";
import { format_bytes } from "../../../helpers/format";
import { format_int } from "../../../helpers/numbers";
import { abbrev_home_path } from "../../../helpers/paths";
import type { DecryptedBackupConfigWithRemoteStorage } from "../../../records/backup_config";
import type { BackupJobSummary } from "../../../records/jobs";
import type { GetDashboardStatsResponse } from "../../../records/maintenance";
import type { RestoreJobSummary } from "../../../records/restores";
import { Phase, type SessionInfo } from "../../../state/app_state";
import { use_app } from "../../../state/context";
import {
  CheckCircleIcon,
  ClockIcon,
  CloudUpIcon,
  DatabaseIcon,
  DownloadIcon,
  LaptopIcon,
  PageIcon,
  ShieldIcon,
  WarningIcon,
} from "../../common/icons";
import { ErrorBox } from "../../common/widgets";
import { display_job_status } from "../backup_view/reports";
import { when_unlocked, when_unlocked_and_after_runs } from "../loading";
import {
  auth_expired,
  backup_started,
  is_failed_phase,
  percent_of,
  progress_visible,
  restore_file_counts,
  restore_outcome,
  saved_percent,
} from "../progress";
import { BackupProgressCard, CurrentFile, ProgressBar, ReconnectStorage, SkeletonRows, ViewHeader } from "../view_widgets";
import { SecurityStatusSummary } from "./security_summary";
import { visible_text } from "../../../helpers/visible_name";
import { VisibleName } from "../../common/visible_name";

// "Space Saved": what the stored bytes saved against the original, one decimal.
export function space_saved_text(s: GetDashboardStatsResponse): string {
  if (s.total_original_bytes <= 0) return "Not available yet";
  return `${saved_percent(s.total_original_bytes, s.total_uploaded_bytes)}%`;
}

export function stat_values(s: GetDashboardStatsResponse | undefined): string[] {
  if (!s) return ["--", "--", "--", "--"];
  return [
    s.total_files_protected === 0 ? "0 files protected" : format_int(s.total_files_protected),
    s.total_uploaded_bytes === 0 ? "Not available yet" : format_bytes(s.total_uploaded_bytes),
    space_saved_text(s),
    format_int(s.active_backup_configs),
  ];
}

function ProtectionStatusBar(props: { latest_backup: Accessor<BackupJobSummary | undefined>; latest_backup_loaded: Accessor<boolean> }) {
  const app = use_app();
  const [stats, set_stats] = createSignal<GetDashboardStatsResponse>();
  when_unlocked_and_after_runs(app, async (latest) => {
    const r = await get_dashboard_stats();
    if (r.ok && latest()) set_stats(r.value);
  });
  const last = () => {
    const job = props.latest_backup();
    if (!props.latest_backup_loaded() || !job || job.status !== "completed") return undefined;
    return job.completed_at ?? job.started_at;
  };
  return (
    <Show when={stats()}>
      {(s) => (
        <Show
          when={s().total_files_protected > 0}
          fallback={
            <section class="notice notice-primary" data-testid="protection-status">
              <span class="notice-icon">
                <ShieldIcon size={20} />
              </span>
              <div>
                <p class="strong">Your first backup is ready to start</p>
                <p class="muted">Setup is complete. Start your first backup to protect files on this device.</p>
              </div>
            </section>
          }
        >
          <section class="notice notice-success" data-testid="protection-status">
            <span class="notice-icon">
              <ShieldIcon size={20} />
            </span>
            <div>
              <p class="strong">
                {format_int(s().total_files_protected)} files protected across {format_int(s().active_backup_configs)} active configs
              </p>
              <Show when={last()}>
                {(t) => (
                  <p class="last-backup" title={format_local_datetime(t())}>
                    <ClockIcon />
                    Last backup: {format_relative_time(t())}
                  </p>
                )}
              </Show>
            </div>
          </section>
        </Show>
      )}
    </Show>
  );
}

function BackupProgressWidget() {
  const app = use_app();
  return (
    <Show when={progress_visible(app.backup_progress())}>
      <BackupProgressCard reconnect />
    </Show>
  );
}

function RestoreProgressWidget() {
  const app = use_app();
  const p = () => app.restore_progress();
  const failed = () => is_failed_phase(p().phase);
  return (
    <Show when={progress_visible(p())}>
      <section
        class="card progress-card"
        classList={{ failed: failed(), warning: restore_outcome(p()).tone === "warning" }}
        data-testid="restore-progress"
      >
        <div class="progress-head">
          <span class="card-icon" classList={{ "hue-error": failed(), "hue-primary": !failed() }}>
            <DownloadIcon size={20} />
          </span>
          <h2 class="card-title">{p().phase === "Completed" ? restore_outcome(p()).text : `Restore: ${p().phase}`}</h2>
          <span class="progress-count">
            {restore_file_counts(p()).done} / {restore_file_counts(p()).total} files
          </span>
        </div>
        <Show
          when={!auth_expired(p().phase)}
          fallback={<ReconnectStorage text="Your storage authorization has expired. Reconnect it in Settings to resume restores." />}
        >
          <Show when={!failed()}>
            <p class="progress-text">Overall</p>
            <ProgressBar percent={percent_of(restore_file_counts(p()).done, restore_file_counts(p()).total)} />
          </Show>
        </Show>
        <CurrentFile running={p().is_running} path={p().current_file} percent={percent_of(p().current_file_bytes, p().current_file_size)} />
        <Show when={!auth_expired(p().phase)}>
          <div class="progress-foot">
            <span>{format_bytes(p().restored_bytes)} restored</span>
            <span>{format_bytes(p().total_bytes)} total</span>
          </div>
        </Show>
      </section>
    </Show>
  );
}

function QuickBackupButton(props: { config: DecryptedBackupConfigWithRemoteStorage }) {
  const app = use_app();
  const [error, set_error] = createSignal<string>();
  const [starting, set_starting] = createSignal(false);
  const running_here = () => app.backup_progress().is_running && app.backup_progress().job_config_id === props.config.config_id;
  const start = async () => {
    set_starting(true);
    set_error(undefined);
    const r = await start_backup_command({ config_id: props.config.config_id });
    if (r.ok) app.set_backup_progress((p) => backup_started(p, props.config.config_id));
    else set_error(r.error.message);
    set_starting(false);
  };
  return (
    <li class="quick-row">
      <div class="quick-main">
        <div class="quick-text">
          <VisibleName class="strong" name={props.config.display_name} />
          <span class="muted small" title={visible_text(props.config.source_directory)}>
            <VisibleName name={abbrev_home_path(props.config.source_directory)} />
          </span>
        </div>
        <button
          type="button"
          class="btn btn-primary btn-small"
          data-testid="quick-backup-button"
          disabled={starting() || app.backup_progress().is_running}
          onClick={start}
        >
          <CloudUpIcon size={16} />
          {running_here() ? "Running..." : starting() ? "Starting..." : "Backup"}
        </button>
      </div>
      <ErrorBox message={error()} />
    </li>
  );
}

function QuickActionsWidget(props: { session: Accessor<SessionInfo> }) {
  const app = use_app();
  const [configs, set_configs] = createSignal<DecryptedBackupConfigWithRemoteStorage[]>([]);
  const [loading, set_loading] = createSignal(true);
  when_unlocked(app, async () => {
    const r = await list_all_backup_configs();
    if (r.ok) set_configs(r.value);
    else console.warn(`Dashboard: failed to load configs: ${r.error}`);
    set_loading(false);
  });
  const mine = () => configs().filter((c) => c.is_active && is_this_computer(c, props.session().machine_id));
  return (
    <section class="card section-card" data-testid="quick-actions">
      <header class="section-head">
        <div>
          <p class="eyebrow">Quick Actions</p>
          <h2 class="card-title">Start Backup</h2>
        </div>
      </header>
      <Show when={!loading()} fallback={<p class="muted">Loading configs...</p>}>
        <Show
          when={mine().length > 0}
          fallback={
            <div class="empty-inline">
              <p class="muted">Set up your first backup configuration to get started.</p>
              <button type="button" class="btn btn-secondary btn-small" onClick={() => app.set_phase(Phase.main("Settings"))}>
                Go to Settings
              </button>
            </div>
          }
        >
          <ul class="quick-list">
            <For each={mine()}>{(c) => <QuickBackupButton config={c} />}</For>
          </ul>
          <button type="button" class="link-button" onClick={() => app.set_phase(Phase.main("Reports"))}>
            Backup History
          </button>
        </Show>
      </Show>
    </section>
  );
}

function StatCard(props: { icon: JSX.Element; label: string; value: string; color: string }) {
  return (
    <div class="card stat-card">
      <span class={`stat-icon ${props.color}`}>{props.icon}</span>
      <span class="stat-value" classList={{ wordy: props.value.length > 8 }}>
        {props.value}
      </span>
      <span class="stat-label">{props.label}</span>
    </div>
  );
}

function StatsRow() {
  const app = use_app();
  const [stats, set_stats] = createSignal<GetDashboardStatsResponse>();
  const [loaded, set_loaded] = createSignal(false);
  when_unlocked_and_after_runs(app, async (latest) => {
    const r = await get_dashboard_stats();
    if (!r.ok) console.warn(`Failed to fetch dashboard stats: ${r.error}`);
    if (!latest()) return;
    if (r.ok) set_stats(r.value);
    set_loaded(true);
  });
  const cards = [
    { label: "Files Protected", color: "stat-primary", icon: () => <PageIcon size={18} /> },
    { label: "Storage Used", color: "stat-blue", icon: () => <DatabaseIcon /> },
    { label: "Space Saved", color: "stat-green", icon: () => <CheckCircleIcon size={18} /> },
    { label: "Active Configs", color: "stat-purple", icon: () => <ShieldIcon size={18} /> },
  ];
  return (
    <Show when={loaded()} fallback={<div class="stats-row placeholder" aria-hidden="true" />}>
      <div class="stats-row" data-testid="stats-row">
        <For each={cards}>{(c, i) => <StatCard icon={c.icon()} label={c.label} color={c.color} value={stat_values(stats())[i()]} />}</For>
      </div>
    </Show>
  );
}

const activity_tone = (status: string) => (status === "completed" ? "success" : status === "failed" ? "error" : "warning");

function ActivityRow(props: { status: string; title: string; detail: string; when: string; icon: JSX.Element }) {
  return (
    <li class="activity-row">
      <span class={`activity-icon tone-${activity_tone(props.status)}`}>{props.icon}</span>
      <div class="activity-text">
        <span class="strong">
          {props.title} <span>{display_job_status(props.status)}</span>
        </span>
        <span class="muted small">{props.detail}</span>
      </div>
      <span class="muted small nowrap">{props.when}</span>
    </li>
  );
}

function RecentActivitySection(props: { latest_backup: Accessor<BackupJobSummary | undefined> }) {
  const app = use_app();
  const [latest_restore, set_latest_restore] = createSignal<RestoreJobSummary>();
  const [loaded, set_loaded] = createSignal(false);
  when_unlocked_and_after_runs(app, async (latest) => {
    const r = await get_latest_restore_job();
    if (!latest()) return;
    if (r.ok) set_latest_restore(r.value.job);
    set_loaded(true);
  });
  return (
    <section class="card section-card" data-testid="recent-activity">
      <header class="section-head">
        <h2 class="card-title">Recent Activity</h2>
        <button type="button" class="link-button" onClick={() => app.set_phase(Phase.main("Reports"))}>
          View All →
        </button>
      </header>
      <Show when={loaded()} fallback={<SkeletonRows count={2} />}>
        <Show
          when={props.latest_backup() || latest_restore()}
          fallback={<p class="muted">No activity yet. Run your first backup to see it here.</p>}
        >
          <ul class="activity-list">
            <Show when={props.latest_backup()}>
              {(b) => (
                <ActivityRow
                  status={b().status}
                  title="Backup"
                  detail={`${b().total_files} files · ${format_bytes(b().uploaded_bytes)} uploaded`}
                  when={format_local_datetime(b().started_at)}
                  icon={
                    b().status === "completed" ? (
                      <CheckCircleIcon size={18} />
                    ) : b().status === "failed" ? (
                      <WarningIcon size={18} />
                    ) : (
                      <CloudUpIcon size={18} />
                    )
                  }
                />
              )}
            </Show>
            <Show when={latest_restore()}>
              {(r) => (
                <ActivityRow
                  status={r().status}
                  title="Restore"
                  detail={`${r().total_files} files, ${format_bytes(r().restored_bytes)}`}
                  when={format_local_datetime(r().started_at)}
                  icon={<DownloadIcon size={18} />}
                />
              )}
            </Show>
          </ul>
        </Show>
      </Show>
    </section>
  );
}

function LocalDeviceWidget(props: { session: Accessor<SessionInfo> }) {
  return (
    <section class="card section-card device-card" data-testid="this-device">
      <span class="card-icon hue-primary">
        <LaptopIcon />
      </span>
      <div>
        <h2 class="card-title">This Device</h2>
        <p class="strong">
          <VisibleName name={props.session().device_name ?? "Unknown"} />
        </p>
        <p class="muted small">Platform: {props.session().platform || "Unknown"}</p>
      </div>
    </section>
  );
}

export function Dashboard() {
  const app = use_app();
  const [latest_backup, set_latest_backup] = createSignal<BackupJobSummary>();
  const [latest_backup_loaded, set_latest_backup_loaded] = createSignal(false);
  when_unlocked_and_after_runs(app, async (latest) => {
    const r = await get_latest_backup_job();
    if (!latest()) return;
    if (r.ok) set_latest_backup(r.value.job);
    set_latest_backup_loaded(true);
  });
  return (
    <section class="view dashboard" data-testid="view-dashboard">
      <ViewHeader title="Dashboard" subtitle="Your backup status at a glance" />
      <SecurityStatusSummary />
      <ProtectionStatusBar latest_backup={latest_backup} latest_backup_loaded={latest_backup_loaded} />
      <BackupProgressWidget />
      <RestoreProgressWidget />
      <QuickActionsWidget session={app.session} />
      <StatsRow />
      <div class="dashboard-grid">
        <RecentActivitySection latest_backup={latest_backup} />
        <LocalDeviceWidget session={app.session} />
      </div>
    </section>
  );
}
