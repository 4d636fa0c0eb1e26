// Has the native side generate a recovery key, shows it once, offers copy and download, and
// counts it as saved only when the user types it back. The key lives in this dialog alone.
import { Match, Show, Switch, createEffect, createSignal, on, onCleanup, onMount } from "solid-js";
import { export_recovery_key, rotate_recovery_key } from "../../../bridge/commands";
import { download_text_file } from "../../../helpers/local_storage";
import { use_app_if_any } from "../../../state/context";
import { Dialog } from "../../common/dialog";
import { claim_download } from "../../common/save_notice";
import { ErrorBox, Spinner } from "../../common/widgets";
import { rk_matches } from "./security_logic";
import { copy_to_clipboard, use_alive, use_timers } from "./settings_helpers";
import { CheckCircleIcon, CopyIcon, DownloadIcon, WarningIcon } from "./settings_icons";

export type RecoveryKeyPhase = "Generating" | "ShowKey" | "Verify" | "Done";
export const COPIED_MS = 2000;
export const RECOVERY_KEY_FILE = "vaultmere-recovery-key.txt";

// Shown before "Show Recovery Key" makes anything: no key is ever shown a second time.
export const SHOW_KEY_WARNING =
  "A recovery key can't be shown again. This makes a new recovery key, and the key you saved before will stop working.";

export function RecoveryKeyModal(props: {
  is_rotation: boolean;
  // False only when it is known that no recovery key exists yet: then nothing is lost and
  // the key is made at once.
  replaces_key?: boolean;
  // The command is about to run: from here on a new key may exist.
  on_new_key?: () => void;
  on_close: (verified: boolean) => void;
}) {
  const alive = use_alive();
  const after = use_timers();
  const [phase, set_phase] = createSignal<RecoveryKeyPhase>("Generating");
  const [key, set_key] = createSignal("");
  const [gen_error, set_gen_error] = createSignal<string>();
  const [generating, set_generating] = createSignal(false);
  const [typed, set_typed] = createSignal("");
  const [verify_error, set_verify_error] = createSignal<string>();
  const [copied, set_copied] = createSignal(false);
  const [acknowledged, set_acknowledged] = createSignal(false);
  const [save_error, set_save_error] = createSignal<string>();
  const [confirm_pending, set_confirm_pending] = createSignal(props.is_rotation || props.replaces_key !== false);

  // Once the command runs the service's copy is replaced: the dialog cannot be closed until
  // the new key is on screen, so it is never lost. Nor may a native event (the tray's
  // "open configuration") rebuild the screen under it before the key is confirmed.
  const app = use_app_if_any();
  claim_download(RECOVERY_KEY_FILE);
  let release_hold: (() => void) | undefined;
  const release = () => {
    release_hold?.();
    release_hold = undefined;
  };
  onCleanup(release);

  // The window's Save dialog tells how the file ended: one that was not written is said so,
  // and the box that says the key is saved is cleared again.
  if (app)
    createEffect(
      on(
        app.last_download,
        (o) => {
          if (!o || o.file_name !== RECOVERY_KEY_FILE) return;
          if (o.saved) set_save_error(undefined);
          else if (o.error) {
            set_save_error(`The recovery key was not saved: ${o.error}. Choose another folder, or copy the key.`);
            set_acknowledged(false);
          }
        },
        { defer: true },
      ),
    );

  const generate = async () => {
    set_gen_error(undefined);
    set_generating(true);
    release_hold ??= app?.hold_navigation();
    props.on_new_key?.();
    const r = props.is_rotation ? await rotate_recovery_key() : await export_recovery_key();
    if (!alive()) return;
    set_generating(false);
    if (r.ok) {
      set_key(r.value.recovery_key);
      set_phase("ShowKey");
    } else {
      set_gen_error(r.error.toString());
      release();
    }
  };

  onMount(() => {
    if (!confirm_pending()) void generate();
  });

  const copy = () => {
    void copy_to_clipboard(key());
    set_copied(true);
    after(() => set_copied(false), COPIED_MS);
  };

  const verify = () => {
    if (rk_matches(typed(), key())) {
      set_phase("Done");
      release();
    } else set_verify_error("Recovery key does not match. Please try again.");
  };

  return (
    <Dialog
      title={props.is_rotation ? "Rotate Recovery Key" : "Save Recovery Key"}
      testid="recovery-key-modal"
      class="modal"
      close_disabled={generating()}
      on_close={() => props.on_close(phase() === "Done")}
    >
      <Switch>
        <Match when={confirm_pending()}>
          <form
            class="modal-form"
            onSubmit={(e) => {
              e.preventDefault();
              set_confirm_pending(false);
              void generate();
            }}
          >
            <div class="alert alert-warning with-icon">
              <WarningIcon />
              <span>
                {props.is_rotation
                  ? "This will invalidate your current recovery key. You will need to save a new one. Your existing backups will not be affected."
                  : SHOW_KEY_WARNING}
              </span>
            </div>
            {/* Confirming replaces the saved key: the focus starts on Cancel. */}
            <div class="modal-buttons">
              <button type="button" class="btn btn-ghost" autofocus onClick={() => props.on_close(false)}>
                Cancel
              </button>
              <button type="submit" class="btn btn-primary">
                {props.is_rotation ? "Continue" : "Make New Key"}
              </button>
            </div>
          </form>
        </Match>

        <Match when={phase() === "Generating"}>
          <ErrorBox message={gen_error()} />
          <Show when={generating() || !gen_error()}>
            <div class="waiting-panel">
              <Spinner />
              <p>Generating recovery key...</p>
            </div>
          </Show>
        </Match>

        <Match when={phase() === "ShowKey"}>
          <p>Write down or save this recovery key somewhere safe. You will need to confirm it in the next step.</p>
          <div class="key-block mono" data-testid="recovery-key-text">
            {key()}
          </div>
          <div class="key-actions">
            <button type="button" class="btn btn-secondary" classList={{ "btn-copied": copied() }} onClick={copy}>
              <CopyIcon />
              {copied() ? "Copied — paste it somewhere safe" : "Copy to Clipboard"}
            </button>
            <button
              type="button"
              class="btn btn-secondary"
              aria-label="Download recovery key as text file"
              onClick={() => {
                set_save_error(undefined);
                download_text_file(RECOVERY_KEY_FILE, key());
              }}
            >
              <DownloadIcon />
              Download .txt
            </button>
          </div>
          <ErrorBox message={save_error()} />
          <div class="alert alert-warning with-icon">
            <WarningIcon />
            <span>You must remember this password. If you lose it and do not have your recovery key, your backup cannot be decrypted.</span>
          </div>
          <label class="check">
            <input type="checkbox" checked={acknowledged()} onChange={(e) => set_acknowledged(e.currentTarget.checked)} />
            {"I understand that Vaultmere cannot recover this key for me."}
          </label>
          <div class="modal-buttons">
            <button
              type="button"
              class="btn btn-primary"
              disabled={!acknowledged()}
              onClick={() => {
                set_typed("");
                set_verify_error(undefined);
                set_phase("Verify");
              }}
            >
              I've saved it — Continue
            </button>
          </div>
        </Match>

        <Match when={phase() === "Verify"}>
          <form
            class="modal-form"
            onSubmit={(e) => {
              e.preventDefault();
              verify();
            }}
          >
            <p>Enter your recovery key below to confirm you've saved it correctly.</p>
            <input
              type="text"
              class="mono"
              aria-label="Recovery key"
              placeholder="TQRW-XXXX-XXXX-..."
              autocomplete="off"
              spellcheck={false}
              autofocus
              value={typed()}
              onInput={(e) => {
                set_typed(e.currentTarget.value);
                set_verify_error(undefined);
              }}
            />
            <ErrorBox message={verify_error()} />
            <div class="modal-buttons">
              <button type="button" class="btn btn-ghost" onClick={() => set_phase("ShowKey")}>
                Back
              </button>
              <button type="submit" class="btn btn-primary">
                {"Verify & Save"}
              </button>
            </div>
          </form>
        </Match>

        <Match when={phase() === "Done"}>
          <div class="done-panel">
            <span class="done-icon">
              <CheckCircleIcon size={40} />
            </span>
            <h3>Recovery key verified and saved</h3>
            <p class="muted">You can use this key to recover your data if you forget your password.</p>
          </div>
          <div class="modal-buttons">
            <button type="button" class="btn btn-primary" onClick={() => props.on_close(true)}>
              Done
            </button>
          </div>
        </Match>
      </Switch>
    </Dialog>
  );
}
