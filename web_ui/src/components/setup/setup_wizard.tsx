// The first-run wizard: a step indicator over the current step's screen. Each step moves the
// wizard on itself by writing the next phase when its own work succeeded.
import { For, Match, Show, Switch, createSignal } from "solid-js";
import { setup_encryption } from "../../bridge/commands";
import { SETUP_STEPS, Phase, type SetupStep } from "../../state/app_state";
import { use_app } from "../../state/context";
import { CheckIcon, CrossIcon } from "../common/icons";
import { CenteredPage, ErrorBox, SecretInput } from "../common/widgets";
import { RemoteStorageConfig } from "../storage/remote_storage_config";
import { BackupConfigSetup } from "./backup_config_setup";
import { DeviceRegistration } from "./device_registration";
import { MIN_ENCRYPTION_PASSWORD, encryption_password_error, password_checklist } from "./password_rules";
import { scalar_length } from "../../helpers/text";

export const step_index = (s: SetupStep) => SETUP_STEPS.indexOf(s);

export function StepIndicator(props: { step: SetupStep }) {
  const current = () => step_index(props.step);
  return (
    <>
      <p class="step-line narrow-only" data-testid="step-line">
        Step {current() + 1} of {SETUP_STEPS.length} — {props.step}
      </p>
      <ol class="steps" aria-label="Set-up progress">
        <For each={SETUP_STEPS}>
          {(label, i) => (
            <>
              <li
                class="step"
                classList={{ current: i() === current(), done: i() < current(), todo: i() > current() }}
                aria-current={i() === current() ? "step" : undefined}
              >
                <span class="step-marker">{i() < current() ? "✓" : i() + 1}</span>
                <span class="step-label wide-only">{label}</span>
              </li>
              <Show when={i() < SETUP_STEPS.length - 1}>
                <li class="step-connector" aria-hidden="true" />
              </Show>
            </>
          )}
        </For>
      </ol>
    </>
  );
}

export function SetupWizard(props: { step: SetupStep }) {
  return (
    <CenteredPage wide>
      <div class="card wizard-card" data-testid="setup-wizard">
        <StepIndicator step={props.step} />
        <Switch>
          <Match when={props.step === "Encryption"}>
            <EncryptionSetup />
          </Match>
          <Match when={props.step === "Device"}>
            <DeviceRegistration />
          </Match>
          <Match when={props.step === "Storage"}>
            <RemoteStorageConfig />
          </Match>
          <Match when={props.step === "Backup"}>
            <BackupConfigSetup />
          </Match>
        </Switch>
      </div>
    </CenteredPage>
  );
}

export function EncryptionSetup() {
  const app = use_app();
  const [password, set_password] = createSignal("");
  const [confirmation, set_confirmation] = createSignal("");
  const [error, set_error] = createSignal<string>();
  const [loading, set_loading] = createSignal(false);
  const [password_visible, set_password_visible] = createSignal(false);
  const [confirmation_visible, set_confirmation_visible] = createSignal(false);
  const [explained, set_explained] = createSignal(false);
  // A refusal is about what was typed: it goes once the fields change.
  const edited = (set: (v: string) => void) => (v: string) => {
    set_error(undefined);
    set(v);
  };

  const submit = async (e: SubmitEvent) => {
    e.preventDefault();
    const refusal = encryption_password_error(password(), confirmation());
    if (refusal) {
      set_error(refusal);
      return;
    }
    set_loading(true);
    set_error(undefined);
    const r = await setup_encryption({ password: password() });
    if (r.ok) {
      app.patch_session({ encryption_ready: true });
      app.set_phase(Phase.setup("Device"));
      return;
    }
    set_error(r.error.toString());
    set_loading(false);
  };

  return (
    <form class="step-form" onSubmit={submit}>
      <h1 class="form-title">Set Encryption Password</h1>
      <p class="form-subtitle">This password is never sent to Vaultmere and cannot be recovered by support.</p>
      <p class="form-subtitle">Your files are encrypted client-side before leaving this device.</p>
      <button type="button" class="link-button small" onClick={() => set_explained(!explained())}>
        {explained() ? "▲ Hide recovery explanation" : "▼ Learn how recovery works"}
      </button>
      <Show when={explained()}>
        <div class="info-box">
          <strong>How recovery works</strong>
          <p>Your account password signs you in to Vaultmere.</p>
          <p>This encryption password unlocks your files on this device. Vaultmere never receives it.</p>
          <p>After setup, save a recovery key in Settings &gt; Security. It can unlock your backup if you forget this password.</p>
        </div>
      </Show>
      <div class="field">
        <label for="setup-encryption-password">Encryption Password</label>
        <SecretInput
          id="setup-encryption-password"
          aria_label="Setup Encryption Password"
          placeholder={`At least ${MIN_ENCRYPTION_PASSWORD} characters`}
          autocomplete="new-password"
          value={password()}
          on_input={edited(set_password)}
          visible={password_visible()}
          on_toggle={() => set_password_visible(!password_visible())}
        />
        <Show when={password() !== ""}>
          <ul class="checklist" data-testid="password-checklist">
            <For each={password_checklist(password())}>
              {(row) => (
                <li classList={{ met: row.met, unmet: !row.met }}>
                  {row.met ? <CheckIcon /> : <CrossIcon />}
                  <span>{row.text}</span>
                </li>
              )}
            </For>
          </ul>
        </Show>
      </div>
      <div class="field">
        <label for="setup-confirm-password">Confirm Password</label>
        <SecretInput
          id="setup-confirm-password"
          aria_label="Setup Confirm Password"
          placeholder="Re-enter your password"
          autocomplete="new-password"
          value={confirmation()}
          on_input={edited(set_confirmation)}
          visible={confirmation_visible()}
          on_toggle={() => set_confirmation_visible(!confirmation_visible())}
        />
        <Show when={confirmation() !== "" && confirmation() !== password()}>
          <p class="hint hint-error">Passwords do not match.</p>
        </Show>
        <Show when={confirmation() !== "" && confirmation() === password() && scalar_length(password()) >= MIN_ENCRYPTION_PASSWORD}>
          <p class="hint hint-success">Passwords match</p>
        </Show>
      </div>
      <ErrorBox message={error()} />
      <button type="submit" class="btn btn-primary btn-block" disabled={loading()}>
        {loading() ? "Securing..." : "Continue"}
      </button>
    </form>
  );
}
