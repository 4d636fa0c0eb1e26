// The five-step form that creates a backup configuration: source, storage, exclusions,
// clean-up, review. Its cells belong to the configuration section, so the header's "Cancel"
// and a finished create reset the same cells.
import { For, Index, Match, Show, Switch, createSignal, untrack, type Accessor } from "solid-js";
import {
  create_backup_config,
  get_or_create_device,
  pick_directory,
  preview_backup_exclusions,
  resolve_standard_dir,
} from "../../../bridge/commands";
import { decode, uuid } from "../../../records/codec";
import type { PreviewBackupExclusionsResponse } from "../../../records/backup_config";
import { STORAGE_TYPE_NAMES, type RemoteStorageSummary } from "../../../records/storage";
import type { AppState } from "../../../state/context";
import { ErrorBox } from "../../common/widgets";
import { FORM_PRESET_ORDER, FORM_STEPS, QUICK_DIRS, cleanup_rule, review_label, step_error } from "./config_logic";
import {
  GlobPatterns,
  PresetChecks,
  PreviewBox,
  RuleList,
  create_exclusion_cells,
  form_initial_flags,
  form_label,
} from "./exclusion_editor";
import { ChoiceSelect } from "./settings_widgets";
import { isolated_text } from "../../../helpers/visible_name";
import { VisibleName } from "../../common/visible_name";

export const PREVIEW_SAMPLE_LIMIT = 10;

export function create_config_form(app: AppState, alive: () => boolean, refresh: () => Promise<void>) {
  const [open, set_open] = createSignal(false);
  const [step, set_step] = createSignal(1);
  const [error, set_error] = createSignal<string>();
  const [creating, set_creating] = createSignal(false);
  const [name, set_name] = createSignal("");
  const [source, set_source] = createSignal("");
  const [storage, set_storage] = createSignal("");
  const [cleanup_on, set_cleanup_on] = createSignal(false);
  const [cleanup_days, set_cleanup_days] = createSignal("30");
  const [preview, set_preview] = createSignal<PreviewBackupExclusionsResponse>();
  const [previewing, set_previewing] = createSignal(false);
  const [preview_error, set_preview_error] = createSignal<string>();
  const exclusions = create_exclusion_cells(form_initial_flags);

  const reset = () => {
    set_open(false);
    set_step(1);
    set_name("");
    set_source("");
    set_storage("");
    exclusions.reset();
    set_preview(undefined);
    set_preview_error(undefined);
    set_cleanup_on(false);
    set_cleanup_days("30");
    set_error(undefined);
  };

  const next = () => {
    const s = untrack(step);
    const refused = untrack(() => step_error(s, name(), source(), storage()));
    if (refused) {
      set_error(refused);
      return;
    }
    set_error(undefined);
    set_step(Math.min(s + 1, 5));
  };

  const back = () => set_step((s) => Math.max(1, s - 1));

  const browse = async () => {
    const r = await pick_directory();
    if (alive() && r.ok && r.value !== undefined) set_source(r.value);
  };

  const quick_pick = async (dir: string) => {
    const r = await resolve_standard_dir(dir);
    if (alive() && r.ok) set_source(r.value);
  };

  const run_preview = async () => {
    const folder = untrack(source);
    if (folder === "") return;
    set_previewing(true);
    set_preview_error(undefined);
    const r = await preview_backup_exclusions({
      source_directory: folder,
      exclusions: exclusions.build(),
      sample_limit: PREVIEW_SAMPLE_LIMIT,
    });
    if (!alive()) return;
    if (r.ok) set_preview(r.value);
    else set_preview_error(r.error.user_message());
    set_previewing(false);
  };

  const create = async () => {
    set_creating(true);
    set_error(undefined);
    const stop = (message: string) => {
      set_error(message);
      set_creating(false);
    };
    let device_id = app.session().device_id;
    if (device_id === undefined) {
      const d = await get_or_create_device("");
      if (!alive()) return;
      if (!d.ok) return stop(`Failed to register device: ${d.error.user_message()}`);
      app.patch_session({
        device_name: d.value.display_name,
        device_id: d.value.id,
        machine_id: d.value.physical_device_id,
        device_registered: true,
      });
      device_id = d.value.id;
    }
    const storage_id = decode(uuid, untrack(storage));
    if (!storage_id.ok) return stop("Please select a remote storage.");
    const folder = untrack(source);
    const r = await create_backup_config({
      storage_id: storage_id.value,
      display_name: untrack(name),
      local_device_id: device_id,
      source_directory: folder,
      cleanup_type: untrack(() => cleanup_rule(cleanup_on(), cleanup_days())),
      exclusion_config: exclusions.build(),
    });
    if (!alive()) return;
    if (!r.ok) return stop(r.error.user_message());
    if (app.session().config_id === undefined)
      app.patch_session({ config_id: r.value.id, source_directory: folder, has_backup_config: true });
    reset();
    await refresh();
    if (alive()) set_creating(false);
  };

  return {
    open,
    set_open,
    step,
    error,
    creating,
    name,
    set_name,
    source,
    set_source,
    storage,
    set_storage,
    cleanup_on,
    set_cleanup_on,
    cleanup_days,
    set_cleanup_days,
    preview,
    previewing,
    preview_error,
    exclusions,
    reset,
    next,
    back,
    browse,
    quick_pick,
    run_preview,
    create,
  };
}
export type ConfigFormModel = ReturnType<typeof create_config_form>;

const storage_text = (s: RemoteStorageSummary) => `${isolated_text(s.name)} (${STORAGE_TYPE_NAMES[s.storage_type]})`;

export function ConfigForm(props: { form: ConfigFormModel; storages: Accessor<RemoteStorageSummary[]> }) {
  const f = props.form;
  const chosen_storage = () => props.storages().find((s) => s.id === f.storage());
  return (
    <div class="config-form" data-testid="config-form">
      <ol class="form-steps" aria-label="Steps">
        <Index each={FORM_STEPS}>
          {(label, i) => (
            <li classList={{ current: i + 1 === f.step(), done: i + 1 < f.step() }} aria-current={i + 1 === f.step() ? "step" : undefined}>
              {i + 1} · {label()}
            </li>
          )}
        </Index>
      </ol>

      <Switch>
        <Match when={f.step() === 1}>
          <div class="field">
            <label for="config-name">Config Name</label>
            <input
              id="config-name"
              type="text"
              placeholder="My Backup Config"
              value={f.name()}
              onInput={(e) => f.set_name(e.currentTarget.value)}
            />
          </div>
          <div class="field">
            <label for="config-source">Folder to protect</label>
            <div class="input-row">
              <input
                id="config-source"
                type="text"
                class="mono"
                placeholder="/Users/you/Documents"
                value={f.source()}
                onInput={(e) => f.set_source(e.currentTarget.value)}
              />
              <button type="button" class="btn btn-secondary" onClick={() => void f.browse()}>
                Browse
              </button>
            </div>
            <div class="quick-picks" role="group" aria-label="Common folders">
              <For each={QUICK_DIRS}>
                {(dir) => (
                  <button type="button" class="chip" onClick={() => void f.quick_pick(dir)}>
                    {dir}
                  </button>
                )}
              </For>
            </div>
          </div>
        </Match>

        <Match when={f.step() === 2}>
          <div class="field">
            <label for="config-storage">Remote Storage</label>
            <Show
              when={props.storages().length > 0}
              fallback={<p class="muted">No storages configured. Add a remote storage in the section above first.</p>}
            >
              <ChoiceSelect
                id="config-storage"
                label="Remote Storage"
                value={f.storage()}
                choices={[
                  { value: "", label: "Select a storage...", disabled: true },
                  ...props.storages().map((s) => ({ value: s.id, label: storage_text(s) })),
                ]}
                onChange={f.set_storage}
              />
            </Show>
          </div>
        </Match>

        <Match when={f.step() === 3}>
          <div class="field">
            <span class="label">Preset exclusions</span>
            <PresetChecks cells={f.exclusions} order={FORM_PRESET_ORDER} label={form_label} />
          </div>
          <RuleList cells={f.exclusions} empty="No custom rules." />
          <GlobPatterns cells={f.exclusions} />
          <div class="preview-actions">
            <button
              type="button"
              class="btn btn-secondary"
              disabled={f.previewing() || f.source() === ""}
              onClick={() => void f.run_preview()}
            >
              {f.previewing() ? "Previewing\u2026" : "Preview exclusions"}
            </button>
            <Show when={f.preview_error()}>
              <p class="hint hint-error" role="alert">
                {f.preview_error()}
              </p>
            </Show>
            <Show when={f.preview()}>{(p) => <PreviewBox preview={p()} />}</Show>
          </div>
        </Match>

        <Match when={f.step() === 4}>
          <div class="field">
            <span class="label">Local File Cleanup</span>
            <label class="check">
              <input type="checkbox" checked={f.cleanup_on()} onChange={(e) => f.set_cleanup_on(e.currentTarget.checked)} />
              Delete local files after backup
            </label>
            <Show when={f.cleanup_on()}>
              <div class="inline-number">
                <input
                  type="number"
                  aria-label="Cleanup days"
                  min={1}
                  max={3650}
                  placeholder="30"
                  value={f.cleanup_days()}
                  onInput={(e) => f.set_cleanup_days(e.currentTarget.value)}
                />
                <span>days after backup</span>
              </div>
            </Show>
            <p class="hint">Files are only deleted once they have been safely backed up for the configured number of days.</p>
          </div>
        </Match>

        <Match when={f.step() === 5}>
          <dl class="review" data-testid="config-review">
            <dt>Name:</dt>
            <dd>
              <VisibleName name={f.name()} />
            </dd>
            <dt>Source:</dt>
            <dd class="mono">
              <VisibleName name={f.source()} />
            </dd>
            <dt>Storage:</dt>
            <dd>{chosen_storage() ? storage_text(chosen_storage()!) : "—"}</dd>
            <dt>Exclusions:</dt>
            <dd>{review_label(f.exclusions.flags(), f.exclusions.rules())}</dd>
            <dt>Cleanup:</dt>
            <dd>{f.cleanup_on() ? `Delete after ${f.cleanup_days()} days` : "No cleanup"}</dd>
          </dl>
        </Match>
      </Switch>

      <ErrorBox message={f.error()} />
      <div class="form-buttons">
        <Show when={f.step() > 1}>
          <button type="button" class="btn btn-ghost" onClick={f.back}>
            Back
          </button>
        </Show>
        <Show
          when={f.step() < 5}
          fallback={
            <button type="button" class="btn btn-primary" disabled={f.creating()} onClick={() => void f.create()}>
              {f.creating() ? "Creating\u2026" : "Create Config"}
            </button>
          }
        >
          <button type="button" class="btn btn-primary" onClick={f.next}>
            Continue
          </button>
        </Show>
      </div>
    </div>
  );
}
