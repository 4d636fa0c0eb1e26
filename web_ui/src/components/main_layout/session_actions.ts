// The two actions that leave the main phase, shared by every screen that offers them.
import { set_tray_configs, sign_out } from "../../bridge/commands";
import { Phase, default_session } from "../../state/app_state";
import type { AppState } from "../../state/context";

// Back to the unlock form; the native side and the session stay as they are.
export function lock_session(app: AppState): void {
  app.set_unlocked(false);
  app.set_auth_mode("Unlock");
  app.set_phase(Phase.auth());
}

// The native side forgets the tokens, keys and device first, then the tray drops the
// account's configurations; the window signs out whatever either answers.
export async function sign_out_session(app: AppState): Promise<void> {
  await sign_out();
  await set_tray_configs({ configs: [] });
  app.set_unlocked(false);
  app.set_session(default_session());
  app.set_auth_mode("Login");
  app.set_phase(Phase.auth());
}
