// One backup configuration's card: the rename, the enable/disable button with its confirmation
// click, the clean-up rule and the exclusions. The card holds its editors' texts, cells and saves;
// which card has an editor of a kind open is the list's (one at a time, see `create_card_list`).
import { Show, createSelector, createSignal, untrack } from "solid-js";
import { rename_backup_config, toggle_backup_config, update_backup_exclusions, update_cleanup_type } from "../../../bridge/commands";
import { refuse_held_press, track_input } from "../../../helpers/keyboard";
import { short_path } from "../../../helpers/paths";
import { trim_ws } from "../../../helpers/text";
import type { DecryptedBackupConfigWithRemoteStorage } from "../../../records/backup_config";
import { STORAGE_TYPE_NAMES } from "../../../records/storage";
import { cleanup_label, cleanup_rule, device_label, no_presets, summary_label, PRESETS } from "./config_logic";
import { GlobPatterns, PresetChecks, RuleList, card_label, create_exclusion_cells, load_exclusion_cells } from "./exclusion_editor";
import { use_alive, use_timers } from "./settings_helpers";
import { storage_type_icon } from "./settings_icons";
import { Pill } from "./settings_widgets";
import { VisibleName } from "../../common/visible_name";

export const TOGGLE_CONFIRM_MS = 3000;
const CARD_PRESET_ORDER = PRESETS.map((p) => p.preset);

type Config = DecryptedBackupConfigWithRemoteStorage;

// An editor that one card of the list has open at a time: a card that opens it closes it on the
// card that had it. A card closes it only while it still holds it, so its late reply leaves
// another card's editor alone.
function create_card_slot() {
  const [holder, set_holder] = createSignal<string>();
  const holds = createSelector(holder);
  return (id: string) => ({
    open: () => holds(id),
    take: () => set_holder(id),
    drop: () => {
      if (untrack(holder) === id) set_holder(undefined);
    },
  });
}

// What the cards of one list share: the editors open on one card at a time, and the list's
// refresh after a change.
export function create_card_list(refresh: () => Promise<void>) {
  return {
    rename: create_card_slot(),
    confirm: create_card_slot(),
    cleanup: create_card_slot(),
    exclusions: create_card_slot(),
    refresh,
  };
}
export type CardList = ReturnType<typeof create_card_list>;

// The card lives as long as its configuration is listed, so its open editors outlast a refresh;
// `config` is the record of the latest reply, and each reply draws the card afresh from it.
export function ConfigCard(props: { id: string; config: Config | undefined; list: CardList }) {
  const alive = use_alive();
  const after = use_timers();
  const list = props.list;
  const rename = list.rename(props.id);
  const confirm = list.confirm(props.id);
  const cleanup = list.cleanup(props.id);
  const exclusions = list.exclusions(props.id);

  const [rename_text, set_rename_text] = createSignal("");
  const [renaming, set_renaming] = createSignal(false);
  const [cleanup_on, set_cleanup_on] = createSignal(false);
  const [cleanup_days, set_cleanup_days] = createSignal("");
  const [cleanup_saving, set_cleanup_saving] = createSignal(false);
  const [excl_saving, set_excl_saving] = createSignal(false);
  const [excl_error, set_excl_error] = createSignal<string>();
  const editor = create_exclusion_cells(no_presets);

  const start_rename = (c: Config) => {
    set_rename_text(c.display_name);
    rename.take();
  };
  const submit_rename = async (e: SubmitEvent) => {
    e.preventDefault();
    const name = untrack(rename_text);
    if (trim_ws(name) === "") return;
    set_renaming(true);
    const r = await rename_backup_config({ id: props.id, display_name: name });
    if (!alive()) return;
    if (r.ok) await list.refresh();
    set_renaming(false);
    rename.drop();
  };

  // The second press confirms: a held Enter's repeats must not be it.
  track_input();
  const press_toggle = (c: Config) => {
    if (untrack(confirm.open)) {
      confirm.drop();
      void (async () => {
        const r = await toggle_backup_config({ id: c.config_id, is_active: !c.is_active });
        if (r.ok) await list.refresh();
      })();
      return;
    }
    confirm.take();
    // Each click arms its own timer, which clears only the confirmation it armed.
    after(confirm.drop, TOGGLE_CONFIRM_MS);
  };

  const start_cleanup_edit = (c: Config) => {
    if (c.cleanup_type.kind === "DaysAfterLastBackup") {
      set_cleanup_on(true);
      set_cleanup_days(String(c.cleanup_type.days));
    } else {
      set_cleanup_on(false);
      set_cleanup_days("30");
    }
    cleanup.take();
  };
  const save_cleanup = async () => {
    const rule = untrack(() => cleanup_rule(cleanup_on(), cleanup_days()));
    set_cleanup_saving(true);
    const r = await update_cleanup_type({ id: props.id, cleanup_type: rule });
    if (!alive()) return;
    if (r.ok) await list.refresh();
    set_cleanup_saving(false);
    cleanup.drop();
  };

  const start_exclusion_edit = (c: Config) => {
    editor.load(load_exclusion_cells(c.exclusion_config));
    set_excl_error(undefined);
    exclusions.take();
  };
  const save_exclusions = async () => {
    const config = editor.build();
    set_excl_saving(true);
    set_excl_error(undefined);
    const r = await update_backup_exclusions({ id: props.id, exclusion_config: config });
    if (!alive()) return;
    if (r.ok) {
      await list.refresh();
      exclusions.drop();
    } else {
      set_excl_error(r.error.user_message());
    }
    set_excl_saving(false);
  };

  return (
    <Show when={props.config} keyed>
      {(c) => (
        <article class="config-card" classList={{ inactive: !c.is_active }} data-testid="config-card">
          <span class="row-icon">{storage_type_icon(c.storage_type)}</span>
          <div class="config-card-body">
            <div class="config-title-row">
              <Show
                when={rename.open()}
                fallback={
                  <button type="button" class="config-name" title="Click to rename" onClick={() => start_rename(c)}>
                    <VisibleName name={c.display_name} />
                  </button>
                }
              >
                <form class="inline-form" onSubmit={(e) => void submit_rename(e)}>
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
                  <button type="button" class="btn btn-ghost btn-small" onClick={rename.drop}>
                    Cancel
                  </button>
                </form>
              </Show>
              <Pill tone={c.is_active ? "on" : "error"}>{c.is_active ? "Active" : "Disabled"}</Pill>
            </div>
            <p class="config-line">
              Source:{" "}
              <span class="mono wide-only-inline">
                <VisibleName name={c.source_directory} />
              </span>
              <span class="mono narrow-only-inline">
                <VisibleName name={short_path(c.source_directory)} />
              </span>
            </p>
            <p class="config-facts">
              <span>Storage: {STORAGE_TYPE_NAMES[c.storage_type]}</span>
              <span aria-hidden="true">·</span>
              <span>Device: {device_label(c.physical_device_id)}</span>
              <span aria-hidden="true">·</span>
              <span>Encryption: AES-256-GCM</span>
            </p>

            <Show
              when={cleanup.open()}
              fallback={
                <div class="config-line config-setting">
                  <span>Cleanup: {cleanup_label(c.cleanup_type)}</span>
                  <button type="button" class="link-button small" aria-label="Edit cleanup" onClick={() => start_cleanup_edit(c)}>
                    Edit
                  </button>
                </div>
              }
            >
              <div class="config-line config-setting editing" data-testid="cleanup-editor">
                <label class="check">
                  <input type="checkbox" checked={cleanup_on()} onChange={(e) => set_cleanup_on(e.currentTarget.checked)} />
                  Delete after
                </label>
                <Show when={cleanup_on()}>
                  <input
                    type="number"
                    class="days-input"
                    aria-label="Cleanup days"
                    min={1}
                    max={3650}
                    value={cleanup_days()}
                    onInput={(e) => set_cleanup_days(e.currentTarget.value)}
                  />
                  <span>days</span>
                </Show>
                <button type="button" class="btn btn-primary btn-small" disabled={cleanup_saving()} onClick={() => void save_cleanup()}>
                  {cleanup_saving() ? "..." : "Save"}
                </button>
                <button type="button" class="btn btn-ghost btn-small" onClick={cleanup.drop}>
                  Cancel
                </button>
              </div>
            </Show>

            <Show
              when={exclusions.open()}
              fallback={
                <div class="config-line config-setting">
                  <span>Exclusions: {summary_label(c.exclusion_config)}</span>
                  <button type="button" class="link-button small" aria-label="Edit exclusions" onClick={() => start_exclusion_edit(c)}>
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
                  <button type="button" class="btn btn-primary btn-small" disabled={excl_saving()} onClick={() => void save_exclusions()}>
                    {excl_saving() ? "Saving\u2026" : "Save"}
                  </button>
                  <button
                    type="button"
                    class="btn btn-ghost btn-small"
                    onClick={() => {
                      exclusions.drop();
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
                  "toggle-disable": c.is_active,
                  "toggle-enable": !c.is_active,
                  confirming: confirm.open(),
                }}
                onClick={() => press_toggle(c)}
                onKeyDown={refuse_held_press}
                onBlur={confirm.drop}
              >
                {confirm.open() ? (c.is_active ? "Confirm Disable?" : "Confirm Enable?") : c.is_active ? "Disable" : "Enable"}
              </button>
            </footer>
          </div>
        </article>
      )}
    </Show>
  );
}
