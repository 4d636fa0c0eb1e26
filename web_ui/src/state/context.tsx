// The application-wide cells, created once by App and handed to every screen through the
// component context.
import { createContext, createSignal, useContext, type Accessor, type JSX, type Setter } from "solid-js";
import {
  default_backup_progress,
  default_restore_progress,
  default_scheduler,
  default_session,
  Phase,
  type AppPhase,
  type AuthMode,
  type BackupProgress,
  type RestoreProgress,
  type SchedulerState,
  type SessionInfo,
} from "./app_state";
import type { DownloadOutcome } from "../records/events";

export interface AppState {
  phase: Accessor<AppPhase>;
  set_phase: Setter<AppPhase>;
  auth_mode: Accessor<AuthMode>;
  set_auth_mode: Setter<AuthMode>;
  // Why the sign-in screen is shown, when the person did not ask for it.
  auth_notice: Accessor<string | undefined>;
  set_auth_notice: Setter<string | undefined>;
  backup_progress: Accessor<BackupProgress>;
  set_backup_progress: Setter<BackupProgress>;
  restore_progress: Accessor<RestoreProgress>;
  set_restore_progress: Setter<RestoreProgress>;
  session: Accessor<SessionInfo>;
  set_session: Setter<SessionInfo>;
  scheduler: Accessor<SchedulerState>;
  set_scheduler: Setter<SchedulerState>;
  settings_tab: Accessor<string>;
  set_settings_tab: Setter<string>;
  pending_config_id: Accessor<string | undefined>;
  set_pending_config_id: Setter<string | undefined>;
  unlocked: Accessor<boolean>;
  set_unlocked: Setter<boolean>;
  // Counts the backup and restore runs that ended (completed or failed) since the page
  // started: what the service totals changes then.
  runs_ended: Accessor<number>;
  note_run_ended(): void;
  // The outcome of the last file saved through the window's Save dialog.
  last_download: Accessor<DownloadOutcome | undefined>;
  set_last_download: Setter<DownloadOutcome | undefined>;
  // Writes the named fields of the session, leaving the others as they are.
  patch_session(patch: Partial<SessionInfo>): void;
  // A dialog holding something the user must not lose (a recovery key just made) keeps
  // native events from rebuilding the screen under it: their moves wait until every hold is
  // released, and the last one asked for is made then. Returns the release (idempotent).
  hold_navigation(): () => void;
  // Runs a move asked for from outside the screen now, or once no dialog holds the screen.
  navigate_when_free(move: () => void): void;
}

export function create_app_state(initial?: { phase?: AppPhase; auth_mode?: AuthMode; session?: Partial<SessionInfo> }): AppState {
  const [phase, set_phase] = createSignal<AppPhase>(initial?.phase ?? Phase.auth());
  const [auth_mode, set_auth_mode] = createSignal<AuthMode>(initial?.auth_mode ?? "Login");
  const [auth_notice, set_auth_notice] = createSignal<string | undefined>(undefined);
  const [backup_progress, set_backup_progress] = createSignal(default_backup_progress());
  const [restore_progress, set_restore_progress] = createSignal(default_restore_progress());
  const [session, set_session] = createSignal<SessionInfo>({ ...default_session(), ...initial?.session });
  const [scheduler, set_scheduler] = createSignal(default_scheduler());
  const [settings_tab, set_settings_tab] = createSignal("system");
  const [pending_config_id, set_pending_config_id] = createSignal<string | undefined>(undefined);
  const [unlocked, set_unlocked] = createSignal(false);
  const [runs_ended, set_runs_ended] = createSignal(0);
  const [last_download, set_last_download] = createSignal<DownloadOutcome | undefined>(undefined, { equals: false });
  let holds = 0;
  let waiting_move: (() => void) | undefined;
  return {
    phase,
    set_phase,
    auth_mode,
    set_auth_mode,
    auth_notice,
    set_auth_notice,
    backup_progress,
    set_backup_progress,
    restore_progress,
    set_restore_progress,
    session,
    set_session,
    scheduler,
    set_scheduler,
    settings_tab,
    set_settings_tab,
    pending_config_id,
    set_pending_config_id,
    unlocked,
    set_unlocked,
    runs_ended,
    note_run_ended: () => set_runs_ended((n) => n + 1),
    last_download,
    set_last_download,
    patch_session: (patch) => set_session((s) => ({ ...s, ...patch })),
    hold_navigation: () => {
      holds += 1;
      let released = false;
      return () => {
        if (released) return;
        released = true;
        holds -= 1;
        if (holds === 0 && waiting_move) {
          const move = waiting_move;
          waiting_move = undefined;
          move();
        }
      };
    },
    navigate_when_free: (move) => {
      if (holds > 0) waiting_move = move;
      else move();
    },
  };
}

const AppContext = createContext<AppState>();

export function AppProvider(props: { state: AppState; children: JSX.Element }) {
  return <AppContext.Provider value={props.state}>{props.children}</AppContext.Provider>;
}

// The state where a screen may also be shown on its own (a dialog in a test).
export function use_app_if_any(): AppState | undefined {
  return useContext(AppContext);
}

export function use_app(): AppState {
  const state = useContext(AppContext);
  if (!state) throw new Error("use_app outside AppProvider");
  return state;
}
