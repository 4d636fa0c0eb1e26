// The two ways out of the main phase. The sidebar and the settings' account card both use
// these, so a change to either road happens in one place.
import { set_tray_configs, sign_out } from "../../bridge/commands";
import { default_session, Phase } from "../../state/app_state";
import type { AppState } from "../../state/context";

// Lock covers the window only: the native side keeps its session and keys.
export function lock_app(app: AppState): void {
  app.set_unlocked(false);
  app.set_auth_mode("Unlock");
  app.set_phase(Phase.auth());
}

// Signs out natively (tokens, keys, device id, scheduler), empties the tray's configuration
// entries, then resets the window's session. The progress cells stay as they are.
export async function sign_out_app(app: AppState): Promise<void> {
  const r = await sign_out();
  if (!r.ok) console.warn(`Sign out failed: ${r.error}`);
  const tray = await set_tray_configs({ configs: [] });
  if (!tray.ok) console.warn(`Failed to clear the tray's configurations: ${tray.error}`);
  app.set_unlocked(false);
  app.set_session(default_session());
  app.set_auth_mode("Login");
  app.set_phase(Phase.auth());
}
