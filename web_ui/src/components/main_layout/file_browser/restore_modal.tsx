// Where chosen versions are restored to and what happens to files already there: a choice,
// a confirming step, then the start of the restore job. Its progress is then followed by the
// views that watch the restore progress.
import { For, Show, createSignal, onMount } from "solid-js";
import { list_remote_storages, pick_directory, start_restore_command } from "../../../bridge/commands";
import { format_bytes } from "../../../helpers/format";
import type { OverwriteBehavior, RestoreDestination } from "../../../records/restores";
import { STORAGE_TYPE_NAMES } from "../../../records/storage";
import type { ValueOf } from "../../../records/codec";
import type { RemoteStorageSummary } from "../../../records/storage";
import { use_app } from "../../../state/context";
import { Dialog } from "../../common/dialog";
import { WarningIcon } from "../../common/icons";
import { ErrorBox } from "../../common/widgets";
import { restore_started } from "../progress";
import type { RestoreSelection } from "./file_logic";
import { isolated_text, visible_text } from "../../../helpers/visible_name";
import { VisibleName } from "../../common/visible_name";

type Storage = ValueOf<typeof RemoteStorageSummary>;
export type DestinationChoice = "original" | "download" | "custom" | "configured_storage";
export type OverwriteChoice = "overwrite" | "keep_both" | "skip";

export const OVERWRITE_WARNING = "Existing files at the destination will be overwritten. This cannot be undone.";

export function destination_of(choice: DestinationChoice, custom_path: string, storage_id: string): RestoreDestination {
  switch (choice) {
    case "download":
      return { kind: "DownloadFolder" };
    case "custom":
      return { kind: "CustomPath", path: custom_path };
    case "configured_storage":
      return { kind: "RemoteStorage", storage_id };
    default:
      return { kind: "OriginalPath" };
  }
}

export function overwrite_of(choice: OverwriteChoice): OverwriteBehavior {
  return choice === "keep_both" ? "KeepBoth" : choice === "skip" ? "SkipIfExists" : "Overwrite";
}

export function destination_label(choice: DestinationChoice, custom_path: string, storages: Storage[], storage_id: string): string {
  switch (choice) {
    case "download":
      return "Downloads folder";
    case "custom":
      return custom_path === "" ? "Custom path" : custom_path;
    case "configured_storage": {
      const s = storages.find((x) => x.id === storage_id);
      return s ? `${s.name} / vaultmere-restored` : "Configured storage / vaultmere-restored";
    }
    default:
      return "Original location";
  }
}

const plural = (n: number) => (n === 1 ? "" : "s");
const OVERWRITE_LABELS: Record<OverwriteChoice, string> = {
  overwrite: "Overwrite",
  keep_both: "Keep both (rename new)",
  skip: "Skip existing",
};

// On the first step the warning keeps its room when it is not shown, so that another choice
// moves nothing under the pointer.
function OverwriteWarning(props: { shown: boolean; keep_room?: boolean }) {
  return (
    <Show when={props.shown || props.keep_room}>
      <div
        class="alert alert-warning inline-alert"
        classList={{ "kept-room": !props.shown }}
        aria-hidden={props.shown ? undefined : "true"}
        data-testid="overwrite-warning"
      >
        <WarningIcon />
        {OVERWRITE_WARNING}
      </div>
    </Show>
  );
}

export function RestoreModal(props: {
  config_id: string;
  selections: RestoreSelection[];
  is_current_device: boolean;
  on_close: (started: boolean) => void;
}) {
  const app = use_app();
  const [error, set_error] = createSignal<string>();
  const [submitting, set_submitting] = createSignal(false);
  const [confirming, set_confirming] = createSignal(false);
  const [destination, set_destination] = createSignal<DestinationChoice>(props.is_current_device ? "original" : "download");
  const [custom_path, set_custom_path] = createSignal("");
  const [storages, set_storages] = createSignal<Storage[]>([]);
  const [storage_id, set_storage_id] = createSignal("");
  const [overwrite, set_overwrite] = createSignal<OverwriteChoice>("overwrite");
  // Once a choice is made, a stray click beside the panel must not throw it away.
  const [touched, set_touched] = createSignal(false);
  const choose =
    <T,>(set: (v: T) => void) =>
    (v: T) => {
      set_touched(true);
      set(v);
    };

  const n = props.selections.length;
  const total = format_bytes(props.selections.reduce((sum, s) => sum + s.size, 0));
  // Each selection's full path goes out as it came in, never a shortened form.
  const file_selections = props.selections.map((s) => ({
    version_id: s.version_id,
    file_path: s.file_path,
    size: s.size,
    version: s.version,
    ...(s.file_updated_at ? { file_updated_at: s.file_updated_at } : {}),
  }));

  onMount(async () => {
    const r = await list_remote_storages();
    if (!r.ok) return;
    // A storage whose sign-in expired cannot take files.
    const active = r.value.list.filter((s) => s.status === "Active");
    if (storage_id() === "" && active.length > 0) set_storage_id(active[0].id);
    set_storages(active);
  });

  const browse = async () => {
    const r = await pick_directory();
    if (r.ok && r.value !== undefined) set_custom_path(r.value);
  };

  // Enter on a choice goes on as it does in a text field: on to the review.
  const enter_submits = (e: KeyboardEvent) => {
    const t = e.target;
    if (e.key !== "Enter" || e.defaultPrevented || !(t instanceof HTMLInputElement) || t.type !== "radio") return;
    e.preventDefault();
    t.form?.requestSubmit();
  };

  const review = (e: SubmitEvent) => {
    e.preventDefault();
    if (destination() === "custom" && custom_path() === "") return set_error("Please select a custom destination path.");
    if (destination() === "configured_storage" && storage_id() === "") return set_error("Please select a configured storage destination.");
    set_error(undefined);
    set_confirming(true);
  };

  const confirm = async (e: SubmitEvent) => {
    e.preventDefault();
    if (submitting()) return;
    set_submitting(true);
    set_error(undefined);
    const r = await start_restore_command({
      config_id: props.config_id,
      file_selections,
      destination: destination_of(destination(), custom_path(), storage_id()),
      overwrite_behavior: overwrite_of(overwrite()),
    });
    set_submitting(false);
    if (r.ok) {
      app.set_restore_progress(restore_started);
      props.on_close(true);
    } else set_error(r.error.message);
  };

  const destinations = (): { label: string; value: DestinationChoice }[] => [
    ...(props.is_current_device ? [{ label: "Original location", value: "original" as const }] : []),
    { label: "Downloads folder", value: "download" },
    { label: "Custom path", value: "custom" },
    { label: "Configured storage", value: "configured_storage" },
  ];

  // A start in flight holds the dialog: its reply is what shows the restore running.
  return (
    <Dialog
      title={confirming() ? "Confirm Restore" : "Restore Files"}
      title_class="card-title"
      testid="restore-modal"
      class="restore-dialog"
      close_disabled={submitting()}
      on_close={() => props.on_close(false)}
      on_backdrop={() => !submitting() && !touched() && !confirming() && props.on_close(false)}
    >
      <Show
        when={confirming()}
        fallback={
          <form class="dialog-body" onSubmit={review} onKeyDown={enter_submits}>
            <div class="summary-box">
              <span class="muted">Selected</span>
              <span class="strong">{`${n} file${plural(n)}, ${total}`}</span>
            </div>
            <fieldset class="choice-group">
              <legend>Destination</legend>
              <div class="choice-grid">
                <For each={destinations()}>
                  {(d) => (
                    <label class="choice">
                      <input
                        type="radio"
                        name="destination"
                        value={d.value}
                        checked={destination() === d.value}
                        onChange={() => choose(set_destination)(d.value)}
                      />
                      {d.label}
                    </label>
                  )}
                </For>
              </div>
              {/* Both kinds of extra fields take the same room, shown or not. */}
              <div class="choice-extra">
                <div
                  class="input-row"
                  classList={{ "kept-room": destination() !== "custom" }}
                  inert={destination() !== "custom" || undefined}
                >
                  <input
                    type="text"
                    aria-label="Custom restore path"
                    placeholder="/path/to/restore"
                    value={custom_path()}
                    onChange={(e) => choose(set_custom_path)(e.currentTarget.value)}
                  />
                  <button type="button" class="btn btn-secondary" onClick={browse}>
                    Browse
                  </button>
                </div>
                <div
                  class="storage-choice"
                  classList={{ "kept-room": destination() !== "configured_storage" }}
                  inert={destination() !== "configured_storage" || undefined}
                >
                  <select aria-label="Restore storage" value={storage_id()} onChange={(e) => choose(set_storage_id)(e.currentTarget.value)}>
                    <For each={storages()}>
                      {(s) => <option value={s.id}>{`${isolated_text(s.name)} (${STORAGE_TYPE_NAMES[s.storage_type]})`}</option>}
                    </For>
                  </select>
                  <p class="note">Restored files will be written as normal files under vaultmere-restored.</p>
                </div>
              </div>
            </fieldset>
            <fieldset class="choice-group">
              <legend>If file exists</legend>
              <div class="choice-grid three">
                <For each={Object.keys(OVERWRITE_LABELS) as OverwriteChoice[]}>
                  {(o) => (
                    <label class="choice">
                      <input
                        type="radio"
                        name="overwrite"
                        value={o}
                        checked={overwrite() === o}
                        onChange={() => choose(set_overwrite)(o)}
                      />
                      {OVERWRITE_LABELS[o]}
                    </label>
                  )}
                </For>
              </div>
              <OverwriteWarning shown={overwrite() === "overwrite"} keep_room />
            </fieldset>
            <ErrorBox message={error()} />
            <footer class="dialog-foot">
              <button type="button" class="btn btn-secondary" onClick={() => props.on_close(false)}>
                Cancel
              </button>
              <button type="submit" class="btn btn-primary">
                Review & Restore
              </button>
            </footer>
          </form>
        }
      >
        <form class="dialog-body" onSubmit={confirm}>
          <dl class="confirm-rows">
            <dt>Files</dt>
            <dd>{`${n} file${plural(n)}`}</dd>
            <dt>Total size</dt>
            <dd>{total}</dd>
            <dt>Destination</dt>
            <dd class="ellipsis" title={visible_text(destination_label(destination(), custom_path(), storages(), storage_id()))}>
              <VisibleName name={destination_label(destination(), custom_path(), storages(), storage_id())} />
            </dd>
            <dt>If file exists</dt>
            <dd>{OVERWRITE_LABELS[overwrite()]}</dd>
          </dl>
          <OverwriteWarning shown={overwrite() === "overwrite"} />
          <Show when={destination() === "configured_storage"}>
            <div class="info-box">
              Restored files will be written as normal files to the selected storage under vaultmere-restored. Vaultmere decrypts locally;
              the Vaultmere server cannot read the files.
            </div>
          </Show>
          <ErrorBox message={error()} />
          <footer class="dialog-foot">
            {/* Overwriting destroys files: the focus starts on Back then. */}
            <button type="button" class="btn btn-secondary" autofocus={overwrite() === "overwrite"} onClick={() => set_confirming(false)}>
              Back
            </button>
            <button type="submit" class="btn btn-primary" autofocus={overwrite() !== "overwrite"} disabled={submitting()}>
              {submitting() ? "Restoring..." : "Confirm & Restore"}
            </button>
          </footer>
        </form>
      </Show>
    </Dialog>
  );
}
