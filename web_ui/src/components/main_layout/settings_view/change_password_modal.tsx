// Changes the encryption password: the current one unwraps the key, the new one wraps it.
import { Show, createSignal } from "solid-js";
import { change_encryption_password } from "../../../bridge/commands";
import { Dialog } from "../../common/dialog";
import { ErrorBox, SecretInput } from "../../common/widgets";
import { password_change_error } from "./security_logic";
import { use_alive } from "./settings_helpers";
import { CheckCircleIcon } from "./settings_icons";

export function ChangePasswordModal(props: { on_close: () => void }) {
  const alive = use_alive();
  const [current, set_current] = createSignal("");
  const [next, set_next] = createSignal("");
  const [confirmation, set_confirmation] = createSignal("");
  const [error, set_error] = createSignal<string>();
  const [saving, set_saving] = createSignal(false);
  const [succeeded, set_succeeded] = createSignal(false);
  const [show_current, set_show_current] = createSignal(false);
  const [show_new, set_show_new] = createSignal(false);
  // A refusal is about what was typed: it goes once the fields change.
  const edited = (set: (v: string) => void) => (v: string) => {
    set_error(undefined);
    set(v);
  };

  const submit = async (e: SubmitEvent) => {
    e.preventDefault();
    set_error(undefined);
    const refused = password_change_error(next(), confirmation());
    if (refused) {
      set_error(refused);
      return;
    }
    set_saving(true);
    const r = await change_encryption_password({ current_password: current(), new_password: next() });
    if (!alive()) return;
    if (r.ok) set_succeeded(true);
    else set_error(r.error.toString());
    set_saving(false);
  };

  return (
    <Dialog title="Change Encryption Password" testid="change-password-modal" class="modal" on_close={props.on_close}>
      <Show
        when={!succeeded()}
        fallback={
          <>
            <div class="done-panel">
              <span class="done-icon">
                <CheckCircleIcon size={40} />
              </span>
              <h3>Password changed</h3>
              <p class="muted">Your encryption password has been updated successfully.</p>
            </div>
            <div class="modal-buttons">
              <button type="button" class="btn btn-primary" onClick={props.on_close}>
                Done
              </button>
            </div>
          </>
        }
      >
        <form class="modal-form" onSubmit={submit}>
          <p class="muted">Enter your current password and choose a new one. Your recovery key (if exported) will remain valid.</p>
          <div class="field">
            <label for="current-password">Current Password</label>
            <SecretInput
              id="current-password"
              aria_label="Current Password"
              placeholder="Enter current password"
              visible={show_current()}
              on_toggle={() => set_show_current(!show_current())}
              on_input={edited(set_current)}
              value={current()}
            />
          </div>
          <div class="field">
            <label for="new-password">New Password</label>
            <SecretInput
              id="new-password"
              aria_label="New Password"
              placeholder="Enter new password"
              visible={show_new()}
              on_toggle={() => set_show_new(!show_new())}
              on_input={edited(set_next)}
              value={next()}
            />
          </div>
          <div class="field">
            <label for="confirm-new-password">Confirm New Password</label>
            <input
              id="confirm-new-password"
              aria-label="Confirm New Password"
              type={show_new() ? "text" : "password"}
              placeholder="Confirm new password"
              autocomplete="off"
              required
              value={confirmation()}
              onInput={(e) => edited(set_confirmation)(e.currentTarget.value)}
            />
          </div>
          <ErrorBox message={error()} />
          <div class="modal-buttons">
            <button type="button" class="btn btn-ghost" onClick={props.on_close}>
              Cancel
            </button>
            <button type="submit" class="btn btn-primary" disabled={saving()}>
              {saving() ? "Changing..." : "Change Password"}
            </button>
          </div>
        </form>
      </Show>
    </Dialog>
  );
}
