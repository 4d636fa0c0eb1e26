// The retention tab: how long binned versions stay, a clean-up run on demand, and the last
// runs.
import { For, Show, createEffect, createSignal, on, untrack, type Accessor } from "solid-js";
import { get_retention_settings, list_gc_runs, run_garbage_collection, update_retention_settings } from "../../../bridge/commands";
import { format_local_datetime } from "../../../helpers/dates";
import { format_bytes } from "../../../helpers/format";
import type { GcRunSummary, GcSummary } from "../../../records/maintenance";
import { ErrorBox, Spinner } from "../../common/widgets";
import { RETENTION_CHOICES, gc_duration, gc_run_counts, gc_summary_line, parse_retention } from "./maintenance_logic";
import { use_alive } from "./settings_helpers";
import { CheckCircleIcon, HistoryIcon, TrashIcon, ClockIcon } from "./settings_icons";
import { ChoiceSelect, SettingsCard, type PillTone } from "./settings_widgets";

export const GC_HISTORY_LIMIT = 10;
const CHOICES = RETENTION_CHOICES.map((d) => ({ value: String(d), label: `${d} days` }));

export function RetentionSettingsSection() {
  const alive = use_alive();
  const [loading, set_loading] = createSignal(true);
  const [saving, set_saving] = createSignal(false);
  const [error, set_error] = createSignal<string>();
  const [days, set_days] = createSignal(30);

  void (async () => {
    const r = await get_retention_settings();
    if (!alive()) return;
    if (r.ok) set_days(r.value.bin_retention_days);
    else set_error(r.error.toString());
    set_loading(false);
  })();

  const save = async () => {
    set_saving(true);
    set_error(undefined);
    const r = await update_retention_settings(untrack(days));
    if (!alive()) return;
    if (!r.ok) set_error(r.error.toString());
    set_saving(false);
  };

  return (
    <SettingsCard
      title="Bin Retention"
      subtitle="How long deleted versions stay in the bin before permanent removal"
      icon={<ClockIcon />}
      testid="retention-section"
    >
      <Show when={!loading()} fallback={<p class="muted">Loading...</p>}>
        <div class="field">
          <label for="retention-days">Retention period</label>
          <div class="input-row">
            <ChoiceSelect
              id="retention-days"
              label="Retention period"
              value={String(days())}
              choices={CHOICES}
              onChange={(v) => set_days(parse_retention(v))}
            />
            <button type="button" class="btn btn-primary" disabled={saving()} onClick={() => void save()}>
              {saving() ? "Saving..." : "Save"}
            </button>
          </div>
          <p class="hint">
            Versions moved to the bin will be permanently deleted after this period. Garbage collection must run to finalize deletion.
          </p>
        </div>
        <ErrorBox message={error()} />
      </Show>
    </SettingsCard>
  );
}

// `on_run_ended`: called once a run has ended, whatever its outcome (the history then has it).
export function GarbageCollectionSection(props: { on_run_ended?: () => void }) {
  const alive = use_alive();
  const [running, set_running] = createSignal(false);
  const [error, set_error] = createSignal<string>();
  const [result, set_result] = createSignal<GcSummary>();

  const run = async () => {
    set_running(true);
    set_error(undefined);
    set_result(undefined);
    const r = await run_garbage_collection();
    if (!alive()) return;
    if (r.ok) set_result(r.value);
    else set_error(r.error.toString());
    set_running(false);
    props.on_run_ended?.();
  };

  return (
    <SettingsCard
      title="Garbage Collection"
      subtitle="Permanently delete expired bin items and free storage space"
      icon={<TrashIcon />}
      testid="gc-section"
    >
      <button type="button" class="btn btn-primary btn-block" disabled={running()} onClick={() => void run()}>
        {running() ? "Running Garbage Collection..." : "Run Garbage Collection Now"}
      </button>
      <Show when={running()}>
        <div class="progress-line" role="status">
          <Spinner />
          <span>Collecting expired versions and cleaning up orphaned chunks...</span>
        </div>
      </Show>
      <Show when={result()}>
        {(s) => (
          <div class="alert alert-success with-icon" role="status" data-testid="gc-result">
            <CheckCircleIcon size={20} />
            <div>
              <p class="strong">Garbage collection complete</p>
              <p>{gc_summary_line(s())}</p>
            </div>
          </div>
        )}
      </Show>
      <ErrorBox message={error()} />
    </SettingsCard>
  );
}

const STATUS_TONE: Record<GcRunSummary["status"], PillTone> = { Running: "warning", Completed: "on", Failed: "error" };

// Loads when created and again each time `runs_ended` changes; the list shown meanwhile stays
// until the newer reply, and an older reply never lands over a newer one.
export function GcHistorySection(props: { runs_ended?: Accessor<number> }) {
  const alive = use_alive();
  const [loading, set_loading] = createSignal(true);
  const [runs, set_runs] = createSignal<GcRunSummary[]>([]);
  const [error, set_error] = createSignal<string>();
  let started = 0;

  const load = async () => {
    const mine = ++started;
    const r = await list_gc_runs(GC_HISTORY_LIMIT);
    if (!alive() || mine !== started) return;
    if (r.ok) {
      set_runs(r.value.runs);
      set_error(undefined);
    } else set_error(r.error.toString());
    set_loading(false);
  };
  createEffect(
    on(
      () => props.runs_ended?.() ?? 0,
      () => void load(),
    ),
  );

  return (
    <SettingsCard title="GC History" subtitle="The last clean-up runs" icon={<HistoryIcon />} testid="gc-history">
      <Show
        when={!loading()}
        fallback={
          <div class="row-list pulse" aria-busy="true">
            {[0, 1, 2].map(() => (
              <div class="placeholder-row" />
            ))}
          </div>
        }
      >
        <Show when={!error()} fallback={<ErrorBox message={error()} />}>
          <Show when={runs().length > 0} fallback={<p class="muted">No garbage collection runs yet.</p>}>
            <ul class="row-list">
              <For each={runs()}>
                {(run) => (
                  <li class="list-row gc-row" data-testid="gc-run">
                    <span class={`status-badge tone-${STATUS_TONE[run.status]}`}>{run.status}</span>
                    <div class="row-main">
                      <span class="strong">{gc_run_counts(run.versions_deleted, run.chunks_deleted)}</span>
                      <span class="muted small">
                        {format_local_datetime(run.started_at)}
                        {run.completed_at ? ` (${gc_duration(run.started_at, run.completed_at)})` : ""}
                      </span>
                    </div>
                    <div class="row-side">
                      <span class="strong">{format_bytes(run.storage_freed_bytes)}</span>
                      <span class="muted small">freed</span>
                    </div>
                  </li>
                )}
              </For>
            </ul>
          </Show>
        </Show>
      </Show>
    </SettingsCard>
  );
}
