// Every backup configuration of the account: the create form, and per card the rename,
// the enable/disable button with its confirmation click, the clean-up rule and the
// exclusions. Each change refreshes the whole list on success.
import { For, Show, createMemo, createSignal, onMount, untrack } from "solid-js";
import {
  list_all_backup_configs,
  list_remote_storages,
  rename_backup_config,
  toggle_backup_config,
  update_backup_exclusions,
  update_cleanup_type,
} from "../../../bridge/commands";
import { short_path } from "../../../helpers/paths";
import { trim_ws } from "../../../helpers/text";
import type { DecryptedBackupConfigWithRemoteStorage } from "../../../records/backup_config";
import { STORAGE_TYPE_NAMES, type RemoteStorageSummary } from "../../../records/storage";
import { use_app } from "../../../state/context";
import { cleanup_label, cleanup_rule, device_label, no_presets, sort_configs, summary_label, PRESETS } from "./config_logic";
import { ConfigForm, create_config_form } from "./config_form";
import {
  GlobPatterns,
  PresetChecks,
  RuleList,
  card_label,
  create_exclusion_cells,
  load_exclusion_cells,
} from "./exclusion_editor";
import { use_alive, use_timers } from "./settings_helpers";
import { FolderIcon, storage_type_icon } from "./settings_icons";
import { Pill, SettingsCard } from "./settings_widgets";

export const TOGGLE_CONFIRM_MS = 3000;
const CARD_PRESET_ORDER = PRESETS.map((p) => p.preset);

type Config = DecryptedBackupConfigWithRemoteStorage;

export function BackupConfigsSection() {
  const app = use_app();
  const alive = use_alive();
  const after = use_timers();
  const [configs, set_configs] = createSignal<Config[]>([]);
  const [storages, set_storages] = createSignal<RemoteStorageSummary[]>([]);
  const [loading, set_loading] = createSignal(true);

  const [renaming_id, set_renaming_id] = createSignal<string>();
  const [rename_text, set_rename_text] = createSignal("");
  const [renaming, set_renaming] = createSignal(false);
  const [confirm_id, set_confirm_id] = createSignal<string>();
  const [cleanup_edit_id, set_cleanup_edit_id] = createSignal<string>();
  const [cleanup_edit_on, set_cleanup_edit_on] = createSignal(false);
  const [cleanup_edit_days, set_cleanup_edit_days] = createSignal("");
  const [cleanup_saving, set_cleanup_saving] = createSignal(false);
  const [editing_id, set_editing_id] = createSignal<string>();
  const [excl_saving, set_excl_saving] = createSignal(false);
  const [excl_error, set_excl_error] = createSignal<string>();
  const editor = create_exclusion_cells(no_presets);

  // A failed refresh leaves the list as it was; the last reply to arrive wins.
  const refresh = async () => {
    const r = await list_all_backup_configs();
    if (alive() && r.ok) set_configs(r.value);
  };
  const load_storages = async () => {
    const r = await list_remote_storages();
    if (alive() && r.ok) set_storages(r.value.list);
  };

  const form = create_config_form(app, alive, refresh);

  onMount(async () => {
    await refresh();
    await load_storages();
    if (alive()) set_loading(false);
  });

  const sorted = createMemo(() => sort_configs(configs(), app.session().machine_id));

  const open_form = () => {
    form.set_open(true);
    void load_storages();
  };

  // ---- per-card actions

  const start_rename = (c: Config) => {
    set_rename_text(c.display_name);
    set_renaming_id(c.config_id);
  };
  const submit_rename = async (e: SubmitEvent, id: string) => {
    e.preventDefault();
    const name = untrack(rename_text);
    if (trim_ws(name) === "") return;
    set_renaming(true);
    const r = await rename_backup_config({ id, display_name: name });
    if (!alive()) return;
    if (r.ok) await refresh();
    set_renaming(false);
    set_renaming_id(undefined);
  };

  const press_toggle = (c: Config) => {
    if (untrack(confirm_id) === c.config_id) {
      set_confirm_id(undefined);
      void (async () => {
        const r = await toggle_backup_config({ id: c.config_id, is_active: !c.is_active });
        if (r.ok) await refresh();
      })();
      return;
    }
    set_confirm_id(c.config_id);
    // Each click arms its own timer, which clears only the confirmation it armed.
    after(() => {
      if (untrack(confirm_id) === c.config_id) set_confirm_id(undefined);
    }, TOGGLE_CONFIRM_MS);
  };

  const start_cleanup_edit = (c: Config) => {
    if (c.cleanup_type.kind === "DaysAfterLastBackup") {
      set_cleanup_edit_on(true);
      set_cleanup_edit_days(String(c.cleanup_type.days));
    } else {
      set_cleanup_edit_on(false);
      set_cleanup_edit_days("30");
    }
    set_cleanup_edit_id(c.config_id);
  };
  const save_cleanup = async (id: string) => {
    const rule = untrack(() => cleanup_rule(cleanup_edit_on(), cleanup_edit_days()));
    set_cleanup_saving(true);
    const r = await update_cleanup_type({ id, cleanup_type: rule });
    if (!alive()) return;
    if (r.ok) await refresh();
    set_cleanup_saving(false);
    set_cleanup_edit_id(undefined);
  };

  const start_exclusion_edit = (c: Config) => {
    editor.load(load_exclusion_cells(c.exclusion_config));
    set_excl_error(undefined);
    set_editing_id(c.config_id);
  };
  const save_exclusions = async (id: string) => {
    const config = editor.build();
    set_excl_saving(true);
    set_excl_error(undefined);
    const r = await update_backup_exclusions({ id, exclusion_config: config });
    if (!alive()) return;
    if (r.ok) {
      await refresh();
      set_editing_id(undefined);
    } else {
      set_excl_error(r.error.user_message());
    }
    set_excl_saving(false);
  };

  const Card = (props: { c: Config }) => {
    const c = () => props.c;
    const id = () => props.c.config_id;
    return (
      <article class="config-card" classList={{ inactive: !c().is_active }} data-testid="config-card">
        <span class="row-icon">{storage_type_icon(c().storage_type)}</span>
        <div class="config-card-body">
          <div class="config-title-row">
            <Show
              when={renaming_id() === id()}
              fallback={
                <button type="button" class="config-name" title="Click to rename" onClick={() => start_rename(c())}>
                  {c().display_name}
                </button>
              }
            >
              <form class="inline-form" onSubmit={(e) => void submit_rename(e, id())}>
                <input
                  ref={(el) => queueMicrotask(() => el.focus())}
                  type="text"
                  aria-label="Config name"
                  value={rename_text()}
                  onInput={(e) => set_rename_text(e.currentTarget.value)}
                />
                <button type="submit" class="btn btn-primary btn-small" disabled={renaming()}>
                  {renaming() ? "..." : "Save"}
                </button>
                <button type="button" class="btn btn-ghost btn-small" onClick={() => set_renaming_id(undefined)}>
                  Cancel
                </button>
              </form>
            </Show>
            <Pill tone={c().is_active ? "on" : "error"}>{c().is_active ? "Active" : "Disabled"}</Pill>
          </div>
          <p class="config-line">
            Source: <span class="mono wide-only-inline">{c().source_directory}</span>
            <span class="mono narrow-only-inline">{short_path(c().source_directory)}</span>
          </p>
          <p class="config-facts">
            <span>Storage: {STORAGE_TYPE_NAMES[c().storage_type]}</span>
            <span aria-hidden="true">·</span>
            <span>Device: {device_label(c().physical_device_id)}</span>
            <span aria-hidden="true">·</span>
            <span>Encryption: AES-256-GCM</span>
          </p>

          <Show
            when={cleanup_edit_id() === id()}
            fallback={
              <div class="config-line config-setting">
                <span>Cleanup: {cleanup_label(c().cleanup_type)}</span>
                <button
                  type="button"
                  class="link-button small"
                  aria-label="Edit cleanup"
                  onClick={() => start_cleanup_edit(c())}
                >
                  Edit
                </button>
              </div>
            }
          >
            <div class="config-line config-setting editing" data-testid="cleanup-editor">
              <label class="check">
                <input
                  type="checkbox"
                  checked={cleanup_edit_on()}
                  onChange={(e) => set_cleanup_edit_on(e.currentTarget.checked)}
                />
                Delete after
              </label>
              <Show when={cleanup_edit_on()}>
                <input
                  type="number"
                  class="days-input"
                  aria-label="Cleanup days"
                  min={1}
                  max={3650}
                  value={cleanup_edit_days()}
                  onInput={(e) => set_cleanup_edit_days(e.currentTarget.value)}
                />
                <span>days</span>
              </Show>
              <button
                type="button"
                class="btn btn-primary btn-small"
                disabled={cleanup_saving()}
                onClick={() => void save_cleanup(id())}
              >
                {cleanup_saving() ? "..." : "Save"}
              </button>
              <button type="button" class="btn btn-ghost btn-small" onClick={() => set_cleanup_edit_id(undefined)}>
                Cancel
              </button>
            </div>
          </Show>

          <Show
            when={editing_id() === id()}
            fallback={
              <div class="config-line config-setting">
                <span>Exclusions: {summary_label(c().exclusion_config)}</span>
                <button
                  type="button"
                  class="link-button small"
                  aria-label="Edit exclusions"
                  onClick={() => start_exclusion_edit(c())}
                >
                  Edit
                </button>
              </div>
            }
          >
            <div class="exclusion-editor" data-testid="exclusion-editor">
              <h3 class="editor-title">Edit Exclusions</h3>
              <div class="field">
                <span class="label">Presets</span>
                <PresetChecks cells={editor} order={CARD_PRESET_ORDER} label={card_label} />
              </div>
              <RuleList cells={editor} empty="No custom rules" empty_italic />
              <GlobPatterns cells={editor} />
              <Show when={excl_error()}>
                <p class="hint hint-error" role="alert">
                  {excl_error()}
                </p>
              </Show>
              <div class="button-row">
                <button
                  type="button"
                  class="btn btn-primary btn-small"
                  disabled={excl_saving()}
                  onClick={() => void save_exclusions(id())}
                >
                  {excl_saving() ? "Saving\u2026" : "Save"}
                </button>
                <button
                  type="button"
                  class="btn btn-ghost btn-small"
                  onClick={() => {
                    set_editing_id(undefined);
                    set_excl_error(undefined);
                  }}
                >
                  Cancel
                </button>
              </div>
            </div>
          </Show>

          <footer class="config-footer">
            <button
              type="button"
              class="btn btn-small toggle-button"
              classList={{
                "toggle-disable": c().is_active,
                "toggle-enable": !c().is_active,
                confirming: confirm_id() === id(),
              }}
              onClick={() => press_toggle(c())}
              onBlur={() => set_confirm_id(undefined)}
            >
              {confirm_id() === id()
                ? c().is_active
                  ? "Confirm Disable?"
                  : "Confirm Enable?"
                : c().is_active
                  ? "Disable"
                  : "Enable"}
            </button>
          </footer>
        </div>
      </article>
    );
  };

  return (
    <SettingsCard
      title="Backup Configs"
      subtitle="The folders each of your devices protects"
      icon={<FolderIcon />}
      testid="backup-configs-section"
      actions={
        <Show
          when={form.open()}
          fallback={
            <button type="button" class="btn btn-secondary btn-small" onClick={open_form}>
              + Add Config
            </button>
          }
        >
          <button type="button" class="btn btn-ghost btn-small" onClick={form.reset}>
            Cancel
          </button>
        </Show>
      }
    >
      <Show when={form.open()}>
        <ConfigForm form={form} storages={storages} />
      </Show>
      <Show
        when={!loading()}
        fallback={
          <div class="config-list" aria-busy="true">
            <div class="placeholder-card" />
            <div class="placeholder-card" />
          </div>
        }
      >
        <Show when={sorted().length > 0} fallback={<p class="muted">No backup configs yet.</p>}>
          <div class="config-list">
            <For each={sorted()}>{(c) => <Card c={c} />}</For>
          </div>
        </Show>
      </Show>
    </SettingsCard>
  );
}
