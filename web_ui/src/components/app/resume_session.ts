// A page loaded while the program runs (a reload, or the load after the page's process
// ended) shows the session the native side has, not the sign-in: the account, whether the
// key is unlocked for the window, and the backup or restore this window started that still
// runs. Nothing is signed out by a new page.
import { get_session_state } from "../../bridge/commands";
import type { RunningBackup, RunningRestore, SessionState } from "../../records/session";
import { Phase, default_backup_progress, default_restore_progress, type BackupProgress, type RestoreProgress } from "../../state/app_state";
import type { AppState } from "../../state/context";
import { waiting_phase } from "../../state/folds";
import { post_unlock_navigate } from "../auth/post_unlock";

// The progress cell as the run's records so far would have left it.
export function running_backup_progress(b: RunningBackup): BackupProgress {
  return {
    ...default_backup_progress(),
    phase: b.collection_lock_renewed_at ? waiting_phase(b.collection_lock_renewed_at) : b.total_files > 0 ? "Uploading" : "Starting...",
    is_running: true,
    job_config_id: b.config_id,
    current_file: b.current_file,
    total_files: b.total_files,
    total_bytes: b.total_bytes,
    files_completed: b.files_completed,
    files_failed: b.files_failed,
    entries_skipped: b.entries_skipped,
    finished_uploaded_bytes: b.uploaded_bytes,
    uploaded_bytes: b.uploaded_bytes + b.current_file_bytes,
    deduplicated_bytes: b.deduplicated_bytes,
    finished_file_bytes: b.finished_file_bytes,
    current_file_size: b.current_file_size,
    current_file_bytes: b.current_file_bytes,
  };
}

export function running_restore_progress(r: RunningRestore): RestoreProgress {
  return {
    ...default_restore_progress(),
    phase: r.verifying ? "Verifying chunks" : "Downloading",
    is_running: true,
    current_file: r.current_file,
    total_files: r.total_files,
    files_completed: r.files_completed,
    files_skipped: r.files_skipped,
    files_failed: r.files_failed,
    restored_bytes: r.restored_bytes,
    current_file_size: r.current_file_size,
    current_file_bytes: r.current_file_bytes,
  };
}

// Draws the screen of `s`: the sign-in when signed out, the unlock (or the first set-up step)
// when the key is locked, else the road an unlock takes (device, configurations, dashboard).
export async function show_session(app: AppState, s: SessionState): Promise<void> {
  if (!s.signed_in) return;
  app.patch_session({ user_id: s.user_id, name: s.name ?? "", email: s.email ?? "" });
  if (s.backup) app.set_backup_progress(running_backup_progress(s.backup));
  if (s.restore) app.set_restore_progress(running_restore_progress(s.restore));
  if (!s.unlocked) {
    if (s.encryption_setup_required) app.set_phase(Phase.setup("Encryption"));
    else {
      app.set_auth_mode("Unlock");
      app.set_phase(Phase.auth());
    }
    return;
  }
  // The road failing (the service out of reach) leaves the unlock, where the person can try
  // again.
  await post_unlock_navigate(
    app,
    (e) => {
      if (e === undefined) return;
      console.warn(`Could not reopen the session: ${e}`);
      app.set_auth_mode("Unlock");
      app.set_phase(Phase.auth());
    },
    () => undefined,
  );
}

// Asks once, at the page's start. A person who has already moved on from the first screen
// keeps where they are.
export async function resume_session(app: AppState): Promise<void> {
  const r = await get_session_state();
  if (!r.ok) return;
  const p = app.phase();
  if (p.kind !== "Auth" || app.auth_mode() !== "Login") return;
  await show_session(app, r.value);
}
