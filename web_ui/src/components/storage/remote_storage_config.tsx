// The storage step: where the encrypted backups go, in the storage forms the settings' add
// panel shows too. Google Drive's sign-in waits here with a panel of its own.
import { Show, createSignal, onCleanup } from "solid-js";
import { Phase } from "../../state/app_state";
import { use_app } from "../../state/context";
import { ErrorBox, Spinner } from "../common/widgets";
import { add_drive_storage } from "./drive_storage_form";
import { StorageForms, create_storage_fields } from "./storage_forms";
import { ProviderButtons, create_storage_screen, type ProviderKey } from "./storage_screen";

export const STILL_WAITING_MS = 10_000;

export function RemoteStorageConfig() {
  const app = use_app();
  const [provider, set_provider] = createSignal<ProviderKey>("s3");
  const fields = create_storage_fields();
  const [signing_in, set_signing_in] = createSignal(false);
  const [still_waiting, set_still_waiting] = createSignal(false);

  let wait_timer: ReturnType<typeof setTimeout> | undefined;
  onCleanup(() => clearTimeout(wait_timer));

  const to_backup_step = (id: string) => {
    app.patch_session({ storage_id: id });
    app.set_phase(Phase.setup("Backup"));
  };

  const screen = create_storage_screen("wizard", { saved: (_, r) => to_backup_step(r.id) });

  const choose_provider = (key: ProviderKey) => {
    set_provider(key);
    screen.clear();
  };

  const connect_google = (first: boolean) => {
    if (first) {
      screen.set_busy(true);
      screen.set_error(undefined);
      set_signing_in(true);
      set_still_waiting(false);
      clearTimeout(wait_timer);
      wait_timer = setTimeout(() => {
        if (signing_in()) set_still_waiting(true);
      }, STILL_WAITING_MS);
    } else {
      set_still_waiting(false);
    }
    void screen.save(
      "gdrive",
      () => add_drive_storage("gdrive", fields.gdrive_name()),
      () => set_signing_in(false),
    );
  };

  return (
    <div class="step-form">
      <h1 class="form-title">Choose backup storage</h1>
      <p class="form-subtitle">Pick where encrypted backups will be stored</p>
      <p class="label">Storage provider</p>
      <ProviderButtons chosen={provider()} onChoose={choose_provider} />

      <StorageForms
        screen={screen}
        fields={fields}
        kind={provider()}
        sftp_saved={(r) => to_backup_step(r.id)}
        google_submit={() => connect_google(true)}
        google={(form) => (
          <Show when={signing_in()} fallback={form()}>
            <div class="waiting-panel" data-testid="gdrive-waiting">
              <Spinner />
              <Show
                when={still_waiting()}
                fallback={
                  <>
                    <h2>Open Google in your browser</h2>
                    <p>Vaultmere is opening your browser so you can connect Google Drive securely.</p>
                  </>
                }
              >
                <h2>Still waiting for authorization</h2>
                <p>Vaultmere is still waiting for Google to finish connecting this storage.</p>
              </Show>
              <ErrorBox message={screen.error()} />
              <div class="button-row">
                <button type="button" class="btn btn-secondary" onClick={() => connect_google(false)}>
                  Open browser again
                </button>
                <button
                  type="button"
                  class="btn btn-ghost"
                  onClick={() => {
                    set_signing_in(false);
                    set_still_waiting(false);
                    screen.set_busy(false);
                    screen.set_error(undefined);
                  }}
                >
                  Use another storage option
                </button>
              </div>
            </div>
          </Show>
        )}
      />

      <div class="row-center">
        <button
          type="button"
          class="link-button small muted"
          onClick={() => {
            app.set_unlocked(true);
            app.set_phase(Phase.main("Dashboard"));
          }}
        >
          Skip for now
        </button>
      </div>
    </div>
  );
}
