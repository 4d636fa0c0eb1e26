// The unlock form: the encryption password, the recovery key followed by a new password, or
// biometrics where the platform offers them. The typed secrets live only in this form's cells
// and are emptied once the command that used them succeeded.
import { Match, Show, Switch, createEffect, createSignal, onMount } from "solid-js";
import {
  biometric_unlock,
  change_password_after_recovery,
  is_biometric_available,
  is_biometric_enabled,
  unlock_encryption,
  unlock_with_recovery_key,
} from "../../bridge/commands";
import type { IpcClientError } from "../../bridge/ipc";
import { scalar_length } from "../../helpers/text";
import { Phase } from "../../state/app_state";
import { use_app } from "../../state/context";
import { FingerprintIcon } from "../common/icons";
import { ErrorBox, SecretInput } from "../common/widgets";
import { post_unlock_navigate } from "./post_unlock";

type UnlockMode = "Password" | "RecoveryKey" | "NewPassword";

export const RECOVERY_MIN_LENGTH = 8;

export const WRONG_PASSWORD_TEXT = "Incorrect encryption password. Please try again.";
export const WRONG_RECOVERY_KEY_TEXT = "Incorrect recovery key. Please try again.";

// A key that does not unwrap fails inside the cipher ("Encryption failed"), which the generic
// text would present as a connection fault: here it can only mean the secret was mistyped.
export function unlock_failure_text(e: IpcClientError, wrong_secret: string): string {
  return e.kind === "Internal" && e.message === "Encryption failed" ? wrong_secret : e.user_message();
}

export function UnlockForm() {
  const app = use_app();
  const [mode, set_mode] = createSignal<UnlockMode>("Password");
  const [password, set_password] = createSignal("");
  const [recovery_key, set_recovery_key] = createSignal("");
  const [new_password, set_new_password] = createSignal("");
  const [confirm_password, set_confirm_password] = createSignal("");
  const [error, set_error] = createSignal<string>();
  const [loading, set_loading] = createSignal(false);
  const [show_password, set_show_password] = createSignal(false);
  const [biometric_ready, set_biometric_ready] = createSignal(false);
  const [biometric_loading, set_biometric_loading] = createSignal(false);
  let password_input: HTMLInputElement | undefined;

  createEffect(() => {
    if (mode() === "Password") queueMicrotask(() => password_input?.focus());
  });

  onMount(async () => {
    const available = await is_biometric_available();
    if (!available.ok || !available.value.is_available) return;
    const enabled = await is_biometric_enabled();
    set_biometric_ready(enabled.ok && enabled.value);
  });

  const submit_password = async (e: SubmitEvent) => {
    e.preventDefault();
    set_loading(true);
    set_error(undefined);
    const r = await unlock_encryption({ password: password() });
    if (r.ok) {
      set_password("");
      await post_unlock_navigate(app, set_error, set_loading);
      return;
    }
    if (r.error.kind === "NotFound") {
      app.set_phase(Phase.setup("Encryption"));
      return;
    }
    set_error(unlock_failure_text(r.error, WRONG_PASSWORD_TEXT));
    set_loading(false);
  };

  const submit_biometric = async () => {
    set_biometric_loading(true);
    set_error(undefined);
    const r = await biometric_unlock();
    if (r.ok) {
      await post_unlock_navigate(app, set_error, set_loading);
    } else {
      set_error(r.error.user_message());
    }
    set_biometric_loading(false);
  };

  const submit_recovery = async (e: SubmitEvent) => {
    e.preventDefault();
    set_loading(true);
    set_error(undefined);
    const r = await unlock_with_recovery_key({ recovery_key: recovery_key() });
    set_loading(false);
    if (r.ok) {
      set_recovery_key("");
      set_mode("NewPassword");
    } else {
      set_error(unlock_failure_text(r.error, WRONG_RECOVERY_KEY_TEXT));
    }
  };

  const submit_new_password = async (e: SubmitEvent) => {
    e.preventDefault();
    if (new_password() !== confirm_password()) {
      set_error("Passwords do not match.");
      return;
    }
    if (scalar_length(new_password()) < RECOVERY_MIN_LENGTH) {
      set_error(`Password must be at least ${RECOVERY_MIN_LENGTH} characters.`);
      return;
    }
    set_loading(true);
    set_error(undefined);
    const r = await change_password_after_recovery({ new_password: new_password() });
    if (r.ok) {
      set_new_password("");
      set_confirm_password("");
      await post_unlock_navigate(app, set_error, set_loading);
      return;
    }
    set_error(r.error.user_message());
    set_loading(false);
  };

  // One visibility flag for all three password inputs.
  const flip_visible = () => set_show_password(!show_password());

  return (
    <Switch>
      <Match when={mode() === "Password"}>
        <form class="auth-form" onSubmit={submit_password}>
          <h1 class="form-title">Unlock Encryption</h1>
          <p class="form-subtitle">Enter your encryption password to access your data</p>
          <Show when={biometric_ready()}>
            <button type="button" class="btn btn-outline btn-block" disabled={biometric_loading()} onClick={submit_biometric}>
              <FingerprintIcon />
              {biometric_loading() ? "Authenticating..." : "Unlock with Biometrics"}
            </button>
            <div class="divider">
              <span>or</span>
            </div>
          </Show>
          <div class="field">
            <label for="unlock-password">Encryption Password</label>
            <SecretInput
              ref={(el) => (password_input = el)}
              id="unlock-password"
              testid="unlock-password-input"
              aria_label="Unlock Password"
              placeholder="Enter your encryption password"
              value={password()}
              on_input={set_password}
              visible={show_password()}
              on_toggle={flip_visible}
            />
          </div>
          <ErrorBox message={error()} />
          <button type="submit" class="btn btn-primary btn-block" data-testid="unlock-submit-button" disabled={loading()}>
            {loading() ? "Unlocking..." : "Unlock"}
          </button>
          <div class="row-center">
            <button
              type="button"
              class="link-button small"
              onClick={() => {
                set_error(undefined);
                set_mode("RecoveryKey");
              }}
            >
              Forgot password? Use Recovery Key
            </button>
          </div>
        </form>
      </Match>
      <Match when={mode() === "RecoveryKey"}>
        <form class="auth-form" onSubmit={submit_recovery}>
          <h1 class="form-title">Recovery Key</h1>
          <p class="form-subtitle">Enter your recovery key to unlock your encryption</p>
          <div class="field">
            <label for="recovery-key">Recovery Key</label>
            <textarea
              id="recovery-key"
              aria-label="Recovery Key"
              placeholder="TQRW-XXXX-XXXX-XXXX-..."
              rows={3}
              class="mono no-resize"
              autocomplete="off"
              spellcheck={false}
              required
              value={recovery_key()}
              onInput={(e) => set_recovery_key(e.currentTarget.value)}
            />
          </div>
          <ErrorBox message={error()} />
          <button type="submit" class="btn btn-primary btn-block" disabled={loading()}>
            {loading() ? "Recovering..." : "Recover"}
          </button>
          <div class="row-center">
            <button
              type="button"
              class="link-button small"
              onClick={() => {
                set_error(undefined);
                set_mode("Password");
              }}
            >
              Back to password unlock
            </button>
          </div>
        </form>
      </Match>
      <Match when={mode() === "NewPassword"}>
        <form class="auth-form" onSubmit={submit_new_password}>
          <h1 class="form-title">Set New Password</h1>
          <p class="form-subtitle">Recovery successful. Please set a new encryption password.</p>
          <div class="field">
            <label for="new-password">New Password</label>
            <SecretInput
              id="new-password"
              aria_label="New Password"
              placeholder="Enter new encryption password"
              value={new_password()}
              on_input={(v) => {
                set_error(undefined);
                set_new_password(v);
              }}
              visible={show_password()}
              on_toggle={flip_visible}
            />
          </div>
          <div class="field">
            <label for="confirm-password">Confirm Password</label>
            <input
              id="confirm-password"
              aria-label="Confirm Password"
              placeholder="Confirm new encryption password"
              type={show_password() ? "text" : "password"}
              autocomplete="off"
              required
              value={confirm_password()}
              onInput={(e) => {
                set_error(undefined);
                set_confirm_password(e.currentTarget.value);
              }}
            />
          </div>
          <ErrorBox message={error()} />
          <button type="submit" class="btn btn-primary btn-block" disabled={loading()}>
            {loading() ? "Setting password..." : "Set Password & Continue"}
          </button>
        </form>
      </Match>
    </Switch>
  );
}
