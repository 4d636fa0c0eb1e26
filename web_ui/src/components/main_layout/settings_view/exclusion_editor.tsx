// The exclusion editors: preset boxes, custom rules and glob lines, held as separate cells
// and turned into a configuration only when it is sent. The create form's step and the
// card editor both use these pieces.
import { Index, Show, createSignal, untrack } from "solid-js";
import type { BackupExclusionRule, BackupExclusionPreset, PreviewBackupExclusionsResponse } from "../../../records/backup_config";
import { format_bytes } from "../../../helpers/format";
import { format_int } from "../../../helpers/numbers";
import {
  RULE_KINDS,
  build_exclusion_config,
  load_exclusion_cells,
  new_rule,
  no_presets,
  preset_info,
  rule_kind_of,
  type ExclusionCells,
  type PresetFlags,
} from "./config_logic";
import { ChoiceSelect } from "./settings_widgets";
import { visible_text } from "../../../helpers/visible_name";
import { VisibleName } from "../../common/visible_name";

export function create_exclusion_cells(initial: () => PresetFlags) {
  const [flags, set_flags] = createSignal<PresetFlags>(initial());
  const [rules, set_rules] = createSignal<BackupExclusionRule[]>([]);
  const [glob_text, set_glob_text] = createSignal("");
  const [advanced, set_advanced] = createSignal(false);
  const load = (cells: ExclusionCells) => {
    set_flags(cells.flags);
    set_rules(cells.rules);
    set_glob_text(cells.glob_text);
    set_advanced(false);
  };
  return {
    flags,
    rules,
    glob_text,
    advanced,
    set_glob_text,
    set_advanced,
    set_flag: (p: BackupExclusionPreset, on: boolean) => set_flags((f) => ({ ...f, [p]: on })),
    add_rule: () => set_rules((r) => [...r, new_rule()]),
    remove_rule: (id: string) => set_rules((r) => r.filter((x) => x.id !== id)),
    // A change at a position that no longer exists is dropped.
    edit_rule: (index: number, patch: Partial<BackupExclusionRule>) =>
      set_rules((r) => (index < r.length ? r.map((x, i) => (i === index ? { ...x, ...patch } : x)) : r)),
    load,
    reset: () => load({ flags: initial(), rules: [], glob_text: "" }),
    build: () => untrack(() => build_exclusion_config({ flags: flags(), rules: rules(), glob_text: glob_text() })),
  };
}
export type ExclusionCellsModel = ReturnType<typeof create_exclusion_cells>;
export const form_initial_flags = (): PresetFlags => ({ ...no_presets(), OsMetadata: true });
export { load_exclusion_cells };

export function PresetChecks(props: {
  cells: ExclusionCellsModel;
  order: readonly BackupExclusionPreset[];
  label: (p: BackupExclusionPreset) => string;
}) {
  return (
    <div class="check-list">
      <Index each={props.order}>
        {(p) => (
          <label class="check">
            <input
              type="checkbox"
              checked={props.cells.flags()[p()]}
              onChange={(e) => props.cells.set_flag(p(), e.currentTarget.checked)}
            />
            {props.label(p())}
          </label>
        )}
      </Index>
    </div>
  );
}

export function RuleList(props: { cells: ExclusionCellsModel; empty: string; empty_italic?: boolean }) {
  const c = props.cells;
  return (
    <div class="rules">
      <div class="rules-head">
        <span class="label">Custom rules</span>
        <button type="button" class="btn btn-ghost btn-small" onClick={() => c.add_rule()}>
          + Add rule
        </button>
      </div>
      <Show when={c.rules().length > 0} fallback={<p class={props.empty_italic ? "muted small italic" : "muted small"}>{props.empty}</p>}>
        <Index each={c.rules()}>
          {(rule, i) => (
            <div class="rule-row" data-testid="rule-row">
              <input
                type="checkbox"
                aria-label="Rule enabled"
                checked={rule().enabled}
                onChange={(e) => c.edit_rule(i, { enabled: e.currentTarget.checked })}
              />
              <ChoiceSelect
                label="Rule kind"
                value={rule().kind}
                choices={RULE_KINDS.map((k) => ({ value: k.kind, label: k.text }))}
                onChange={(v) => c.edit_rule(i, { kind: rule_kind_of(v) })}
              />
              <input
                type="text"
                aria-label="Rule value"
                placeholder="e.g. log"
                value={rule().value}
                onInput={(e) => c.edit_rule(i, { value: e.currentTarget.value })}
              />
              <button
                type="button"
                class="icon-button danger"
                aria-label="Remove rule"
                title="Remove rule"
                onClick={() => c.remove_rule(rule().id)}
              >
                ✕
              </button>
            </div>
          )}
        </Index>
      </Show>
    </div>
  );
}

export function GlobPatterns(props: { cells: ExclusionCellsModel }) {
  const c = props.cells;
  return (
    <div class="globs">
      <button type="button" class="link-button small" aria-expanded={c.advanced()} onClick={() => c.set_advanced(!c.advanced())}>
        {c.advanced() ? "▾ Advanced glob patterns" : "▸ Advanced glob patterns"}
      </button>
      <Show when={c.advanced()}>
        <textarea
          class="mono"
          rows={4}
          aria-label="Glob patterns"
          spellcheck={false}
          placeholder={"**/*.log\n**/build/**"}
          value={c.glob_text()}
          onInput={(e) => c.set_glob_text(e.currentTarget.value)}
        />
      </Show>
    </div>
  );
}

export function PreviewBox(props: { preview: PreviewBackupExclusionsResponse }) {
  return (
    <div class="preview-box" data-testid="exclusion-preview">
      <p>
        <span class="text-success">{format_int(props.preview.included_files)} files included</span>
        {" · "}
        <span class="text-error">{format_int(props.preview.excluded_files)} excluded</span>
      </p>
      <p class="muted small">Excluded bytes: {format_bytes(props.preview.excluded_bytes)}</p>
      <Show when={props.preview.sample_excluded_files.length > 0}>
        <p class="small strong">Sample excluded:</p>
        <ul class="sample-list">
          <Index each={props.preview.sample_excluded_files}>
            {(f) => (
              <li class="mono" title={visible_text(f().path)}>
                <VisibleName name={f().path} />
              </li>
            )}
          </Index>
        </ul>
      </Show>
    </div>
  );
}

export const card_label = (p: BackupExclusionPreset) => preset_info(p).card_label;
export const form_label = (p: BackupExclusionPreset) => preset_info(p).form_label;
