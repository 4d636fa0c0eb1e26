// The last step: the first folder to protect, backed up to the storage of the previous step.
import { createSignal } from "solid-js";
import { create_backup_config, pick_directory } from "../../bridge/commands";
import { Phase } from "../../state/app_state";
import { use_app } from "../../state/context";
import { refresh_tray_configs } from "../auth/post_unlock";
import { ErrorBox } from "../common/widgets";

export const FIRST_CONFIG_NAME = "Default Backup";

export function BackupConfigSetup() {
  const app = use_app();
  const [folder, set_folder] = createSignal("");
  const [error, set_error] = createSignal<string>();
  const [loading, set_loading] = createSignal(false);

  const choose = async () => {
    const r = await pick_directory();
    if (r.ok && r.value !== undefined) set_folder(r.value);
  };

  const later = () => {
    app.set_unlocked(true);
    app.set_phase(Phase.main("Dashboard"));
  };

  const submit = async (e: SubmitEvent) => {
    e.preventDefault();
    set_loading(true);
    set_error(undefined);
    const { storage_id, device_id } = app.session();
    if (!storage_id) {
      set_error("No storage configured. Please go back.");
      set_loading(false);
      return;
    }
    if (!device_id) {
      set_error("No device registered. Please go back.");
      set_loading(false);
      return;
    }
    const r = await create_backup_config({
      storage_id,
      display_name: FIRST_CONFIG_NAME,
      local_device_id: device_id,
      source_directory: folder(),
      cleanup_type: { kind: "NoCleanup" },
      exclusion_config: { entries: [] },
    });
    if (!r.ok) {
      set_error(r.error.toString());
      set_loading(false);
      return;
    }
    app.patch_session({ config_id: r.value.id, has_backup_config: true });
    // The tray was filled at unlock, before this configuration existed.
    const machine_id = app.session().machine_id;
    if (machine_id) await refresh_tray_configs(machine_id);
    app.set_unlocked(true);
    app.set_phase(Phase.main("Dashboard"));
  };

  return (
    <form class="step-form" onSubmit={submit}>
      <h1 class="form-title">Choose what to protect</h1>
      <p class="form-subtitle">Choose the folder Vaultmere should protect first. You can add more folders later.</p>
      <div class="field">
        <label for="source-directory">Folder to protect</label>
        <div class="input-row">
          <input
            id="source-directory"
            aria-label="Folder to protect"
            data-testid="source-directory-input"
            placeholder="No folder selected"
            readOnly
            value={folder()}
          />
          <button type="button" class="btn btn-secondary" onClick={choose}>
            Choose Folder
          </button>
        </div>
      </div>
      <ErrorBox message={error()} />
      <button type="submit" class="btn btn-primary btn-block" disabled={loading() || folder() === ""}>
        {loading() ? "Setting up..." : "Complete Setup"}
      </button>
      <div class="row-center column">
        <button type="button" class="link-button small" onClick={later}>
          Set up later
        </button>
        <p class="note">You can finish setup without choosing a folder, but backup will not start until one is selected.</p>
      </div>
    </form>
  );
}
