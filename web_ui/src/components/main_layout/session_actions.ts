// The two actions that leave the main phase, shared by every screen that offers them (the
// sidebar, the top bar and the settings' account card).
import { lock_window, set_tray_configs, sign_out } from "../../bridge/commands";
import { Phase, default_session } from "../../state/app_state";
import type { AppState } from "../../state/context";

// Back to the unlock form. The native side keeps the key for the jobs and the scheduler but
// lets the window use it no more, so a reload still shows the unlock form.
export function lock_session(app: AppState): void {
  app.set_unlocked(false);
  app.set_auth_mode("Unlock");
  app.set_phase(Phase.auth());
  void lock_window().then((r) => {
    if (!r.ok) console.warn(`Failed to lock the window: ${r.error}`);
  });
}

// The native side ends the running jobs at the service, then forgets the tokens, keys and
// device; then the tray drops the account's configurations; the window signs out whatever
// either answers. The progress cells stay as they are.
export async function sign_out_session(app: AppState): Promise<void> {
  const r = await sign_out();
  if (!r.ok) console.warn(`Sign out failed: ${r.error}`);
  const tray = await set_tray_configs({ configs: [] });
  if (!tray.ok) console.warn(`Failed to clear the tray's configurations: ${tray.error}`);
  app.set_unlocked(false);
  // This computer's identifier and platform are no part of the account.
  const s = app.session();
  app.set_session({ ...default_session(), machine_id: s.machine_id, platform: s.platform });
  app.set_auth_mode("Login");
  app.set_phase(Phase.auth());
}
