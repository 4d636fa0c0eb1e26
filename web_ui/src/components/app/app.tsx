// The root: creates the application state, follows the native events, asks for this
// computer's identifier, platform and an offered update, and shows the screen of the phase.
import { Show, createSignal, onMount } from "solid-js";
import { check_for_updates, get_machine_id, get_platform, set_tray_status } from "../../bridge/commands";
import { ipc_listen_event } from "../../bridge/ipc";
import { tray_status_label } from "../../helpers/dates";
import { NavigateToConfigPayload } from "../../records/account";
import { BackupResult, DownloadOutcome, RestoreResult, SchedulerEvent } from "../../records/events";
import { SessionState } from "../../records/session";
import { Phase, default_session, type AppPhase } from "../../state/app_state";
import { AppProvider, create_app_state, type AppState } from "../../state/context";
import { fold_backup, fold_restore, fold_scheduler } from "../../state/folds";
import { AuthPage } from "../auth/auth_page";
import { EmailVerification } from "../auth/email_verification";
import { PolicyAcceptance } from "../auth/policy_acceptance";
import { MainLayout } from "../main_layout/main_layout";
import { SetupWizard } from "../setup/setup_wizard";
import { SaveFailedNotice } from "../common/save_notice";
import { resume_session } from "./resume_session";

export function subscribe_native_events(app: AppState): void {
  ipc_listen_event("backup-progress", BackupResult, (e) => {
    app.set_backup_progress((p) => fold_backup(p, e));
    if (e.kind === "Completed") void set_tray_status({ label: tray_status_label() });
    if (e.kind === "Completed" || e.kind === "Failed") app.note_run_ended();
  });
  ipc_listen_event("restore-progress", RestoreResult, (e) => {
    app.set_restore_progress((p) => fold_restore(p, e));
    // A Failed that names a file is one failed file of a run that goes on.
    if (e.kind === "Completed" || (e.kind === "Failed" && (e.file_path === undefined || e.file_path === null))) app.note_run_ended();
  });
  ipc_listen_event("download-finished", DownloadOutcome, (o) => app.set_last_download(o));
  // The scheduler's passes and the tray's "Backup Now" report their runs here only: they end
  // a run for the dashboard and the tray's status line as a window run does.
  ipc_listen_event("scheduler-event", SchedulerEvent, (e) => {
    app.set_scheduler((s) => fold_scheduler(s, e));
    if (e.kind === "BackupCompleted") void set_tray_status({ label: tray_status_label() });
    if (e.kind === "BackupCompleted" || e.kind === "BackupFailed") app.note_run_ended();
  });
  // The native side ended a session the service would not renew: its jobs have ended, and
  // the window signs out with it, saying why.
  ipc_listen_event("session-ended", SessionState, () => {
    app.set_unlocked(false);
    app.set_session({ ...default_session(), machine_id: app.session().machine_id, platform: app.session().platform });
    app.set_auth_notice("Your session has expired. Please sign in again.");
    app.set_auth_mode("Login");
    app.set_phase(Phase.auth());
  });
  // Only an unlocked window moves to the Files view; a locked one keeps the configuration
  // for the next time the Files view is shown. A dialog holding a new recovery key is never
  // swept away: the move waits for it to close.
  ipc_listen_event("navigate-to-config", NavigateToConfigPayload, (e) => {
    app.set_pending_config_id(e.config_id);
    app.navigate_when_free(() => {
      if (app.unlocked()) app.set_phase(Phase.main("Files"));
    });
  });
}

function UpdateBanner(props: { app: AppState; version: () => string | undefined; dismissed: () => boolean; dismiss: () => void }) {
  const open_settings = () => {
    props.app.set_settings_tab("preferences");
    if (props.app.unlocked()) props.app.set_phase(Phase.main("Settings"));
  };
  return (
    <Show when={props.version() !== undefined && !props.dismissed()} fallback={<span />}>
      <div class="update-banner" role="status">
        <span>
          {"Vaultmere v"}
          {props.version()}
          {" is available. "}
        </span>
        <button type="button" class="banner-link" onClick={open_settings}>
          Update in Settings
        </button>
        <button type="button" class="banner-dismiss" aria-label="Dismiss" onClick={props.dismiss}>
          ✕
        </button>
      </div>
    </Show>
  );
}

export function PhaseScreen(props: { phase: AppPhase }) {
  // Keyed by the root: every phase write builds the screen anew.
  const p = props.phase;
  switch (p.kind) {
    case "Auth":
      return <AuthPage />;
    case "EmailVerification":
      return <EmailVerification />;
    case "Setup":
      return <SetupWizard step={p.step} />;
    case "PolicyAcceptance":
      return <PolicyAcceptance />;
    case "Main":
      return <MainLayout active_view={p.view} />;
  }
}

export function App(props: { state?: AppState }) {
  const app = props.state ?? create_app_state();
  const [update_version, set_update_version] = createSignal<string>();
  const [banner_dismissed, set_banner_dismissed] = createSignal(false);

  void check_for_updates().then((r) => {
    if (r.ok && r.value) set_update_version(r.value.version);
  });
  subscribe_native_events(app);
  void (async () => {
    const id = await get_machine_id();
    if (id.ok) app.patch_session({ machine_id: id.value });
    const platform = await get_platform();
    if (platform.ok) app.patch_session({ platform: platform.value });
    // After the machine id: the road to the dashboard needs it.
    await resume_session(app);
  })();
  onMount(() => {
    try {
      document.body.setAttribute("data-app-ready", "true");
    } catch {
      // no document
    }
  });

  return (
    <AppProvider state={app}>
      <UpdateBanner app={app} version={update_version} dismissed={banner_dismissed} dismiss={() => set_banner_dismissed(true)} />
      <SaveFailedNotice />
      <Show when={app.phase()} keyed>
        {(phase) => <PhaseScreen phase={phase} />}
      </Show>
    </AppProvider>
  );
}
