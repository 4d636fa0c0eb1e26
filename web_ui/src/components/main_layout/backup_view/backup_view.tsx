// The backup page: one card per configuration with its start button and the live progress
// panel (Backups tab), and the job history (Reports tab).
import { For, Match, Show, Switch, createSignal, type Accessor } from "solid-js";
import { get_resumable_job_for_config, list_all_backup_configs, start_backup_command } from "../../../bridge/commands";
import { is_this_computer } from "../../../helpers/devices";
import { short_path } from "../../../helpers/paths";
import type { DecryptedBackupConfigWithRemoteStorage } from "../../../records/backup_config";
import { STORAGE_TYPE_NAMES } from "../../../records/storage";
import { Phase, type SessionInfo } from "../../../state/app_state";
import { use_app } from "../../../state/context";
import { WarningIcon } from "../../common/icons";
import { ErrorBox } from "../../common/widgets";
import { when_unlocked } from "../loading";
import { backup_started } from "../progress";
import { BackupProgressCard, Pill, StorageIcon, ViewHeader } from "../view_widgets";
import { ReportsTab } from "./reports_tab";
import { device_label, sort_backup_configs } from "./reports";
import { visible_text } from "../../../helpers/visible_name";
import { VisibleName } from "../../common/visible_name";

type Config = DecryptedBackupConfigWithRemoteStorage;
export type BackupTab = "backups" | "reports";

export function BackupView(props: { initial_tab: BackupTab }) {
  const app = use_app();
  const [tab, set_tab] = createSignal<BackupTab>(props.initial_tab);
  const [configs, set_configs] = createSignal<Config[]>([]);
  const [loading, set_loading] = createSignal(true);
  when_unlocked(app, async () => {
    const r = await list_all_backup_configs();
    if (r.ok) set_configs(r.value);
    else console.warn(`BackupView: failed to load configs: ${r.error}`);
    set_loading(false);
  });
  const tabs: { key: BackupTab; label: string }[] = [
    { key: "backups", label: "Backups" },
    { key: "reports", label: "Reports" },
  ];
  return (
    <section class="view" data-testid="view-backup">
      <ViewHeader title="Backup" subtitle="Run backups and review backup history" />
      <div class="tab-bar" role="tablist">
        <For each={tabs}>
          {(t) => (
            <button
              type="button"
              role="tab"
              class="tab"
              classList={{ active: tab() === t.key }}
              aria-selected={tab() === t.key}
              onClick={() => set_tab(t.key)}
            >
              {t.label}
            </button>
          )}
        </For>
      </div>
      <Show when={tab() === "reports"} fallback={<BackupsTab configs={configs} loading={loading} session={app.session} />}>
        <ReportsTab configs={configs()} />
      </Show>
    </section>
  );
}

export function BackupsTab(props: { configs: Accessor<Config[]>; loading: Accessor<boolean>; session: Accessor<SessionInfo> }) {
  const app = use_app();
  const sorted = () => sort_backup_configs(props.configs(), props.session().machine_id);
  const panel_shown = () => app.backup_progress().is_running || app.backup_progress().phase === "Completed";
  return (
    <div class="stack">
      <Show when={panel_shown()}>
        <BackupProgressPanel />
      </Show>
      <Switch>
        <Match when={props.loading()}>
          <For each={[0, 1]}>
            {() => (
              <div class="card backup-card skeleton-card" aria-hidden="true">
                <span class="skeleton-box big" />
                <div class="skeleton-lines">
                  <span class="skeleton-bar" />
                  <span class="skeleton-bar short" />
                  <span class="skeleton-bar shorter" />
                </div>
              </div>
            )}
          </For>
        </Match>
        <Match when={props.configs().length === 0}>
          <div class="card empty-card">
            <p>No folders are being protected yet.</p>
            <button type="button" class="btn btn-primary" onClick={() => app.set_phase(Phase.main("Settings"))}>
              Add Folder to Protect
            </button>
          </div>
        </Match>
        <Match when={true}>
          <div class="backup-card-grid">
            <For each={sorted()}>
              {(c) => <BackupConfigCard config={c} is_current_device={is_this_computer(c, props.session().machine_id)} />}
            </For>
          </div>
        </Match>
      </Switch>
    </div>
  );
}

// The figures whatever the phase: reconnecting a storage is offered on the dashboard.
function BackupProgressPanel() {
  return <BackupProgressCard reconnect={false} />;
}

export function BackupConfigCard(props: { config: Config; is_current_device: boolean }) {
  const app = use_app();
  const [start_error, set_start_error] = createSignal<string>();
  const [starting, set_starting] = createSignal(false);
  const [resumable, set_resumable] = createSignal(false);
  const c = props.config;
  if (props.is_current_device && c.is_active) {
    when_unlocked(app, async () => {
      const r = await get_resumable_job_for_config({ backup_config_id: c.config_id });
      if (r.ok && r.value.job?.job.status === "interrupted") set_resumable(true);
    });
  }
  const start = async (e: SubmitEvent) => {
    e.preventDefault();
    set_starting(true);
    set_start_error(undefined);
    const r = await start_backup_command({ config_id: c.config_id });
    if (r.ok) app.set_backup_progress((p) => backup_started(p, c.config_id));
    else set_start_error(r.error.message);
    set_starting(false);
  };
  const running_here = () => app.backup_progress().job_config_id === c.config_id;
  return (
    <article class="card backup-card" classList={{ inactive: !c.is_active }} data-testid="backup-config-card">
      <Show when={resumable()}>
        <div class="strip strip-warning">
          <WarningIcon />
          Last backup was interrupted
        </div>
      </Show>
      <div class="backup-card-head">
        <StorageIcon type={c.storage_type} />
        <div class="backup-card-text">
          <div class="backup-card-title">
            <h2 class="card-title">
              <VisibleName name={c.display_name} />
            </h2>
            <Pill tone={c.is_active ? "success" : "error"} dot>
              {c.is_active ? "Active" : "Disabled"}
            </Pill>
          </div>
          <p class="backup-card-source" title={visible_text(c.source_directory)}>
            Source:{" "}
            <span class="narrow-only-inline">
              <VisibleName name={short_path(c.source_directory)} />
            </span>
            <span class="wide-only-inline">
              <VisibleName name={c.source_directory} />
            </span>
          </p>
          <p class="backup-card-meta">
            <span>Storage: {STORAGE_TYPE_NAMES[c.storage_type]}</span>
            <span class="sep" aria-hidden="true">
              ·
            </span>
            <span title={c.physical_device_id}>Device: {device_label(c.physical_device_id)}</span>
            <span class="sep" aria-hidden="true">
              ·
            </span>
            <span>Encryption: AES-256-GCM</span>
          </p>
        </div>
      </div>
      <footer class="backup-card-foot">
        <div class="backup-card-start">
          <Switch>
            <Match when={props.is_current_device && c.is_active}>
              <ErrorBox message={start_error()} />
              <Show
                when={running_here()}
                fallback={
                  <form onSubmit={start}>
                    <button
                      type="submit"
                      class="btn btn-primary"
                      data-testid="backup-run-now"
                      disabled={starting() || app.backup_progress().is_running}
                    >
                      {starting() ? "Starting..." : resumable() ? "Resume" : "Run Now"}
                    </button>
                  </form>
                }
              >
                <div class="running-row">
                  <Pill tone="warning" dot pulse testid="running-pill">
                    Running
                  </Pill>
                  <button type="button" class="btn btn-secondary btn-small" onClick={() => app.set_phase(Phase.main("Reports"))}>
                    View Report
                  </button>
                </div>
              </Show>
            </Match>
            <Match when={!c.is_active}>
              <span class="note italic">Config disabled</span>
            </Match>
            <Match when={true}>
              <span class="note italic">Not this device</span>
            </Match>
          </Switch>
        </div>
        <button type="button" class="link-button" onClick={() => app.set_phase(Phase.main("Reports"))}>
          See Reports →
        </button>
      </footer>
    </article>
  );
}
