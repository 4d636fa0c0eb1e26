// Automatic backup: on or off, how often, and when the next run is due. Every change is
// mirrored into the application's scheduler state, which the scheduler's events also move.
import { Show, createMemo, createSignal, untrack } from "solid-js";
import { disable_auto_backup, enable_auto_backup, get_auto_backup_settings } from "../../../bridge/commands";
import { use_app } from "../../../state/context";
import { ErrorBox } from "../../common/widgets";
import { INTERVALS, next_run_text, parse_interval } from "./auto_backup_logic";
import { use_alive } from "./settings_helpers";
import { ClockIcon } from "./settings_icons";
import { ChoiceSelect, Pill, SettingsCard, Switch } from "./settings_widgets";

const CHOICES = INTERVALS.map((i) => ({ value: String(i.minutes), label: i.text }));

export function AutoBackupSection() {
  const app = use_app();
  const alive = use_alive();
  const [loading, set_loading] = createSignal(true);
  const [enabled, set_enabled] = createSignal(false);
  const [interval, set_interval] = createSignal(60);
  const [saving, set_saving] = createSignal(false);
  const [error, set_error] = createSignal<string>();

  void (async () => {
    const r = await get_auto_backup_settings();
    if (!alive()) return;
    if (r.ok) {
      set_enabled(r.value.enabled);
      set_interval(r.value.interval_minutes);
      app.set_scheduler((s) => ({ ...s, enabled: r.value.enabled, interval_minutes: r.value.interval_minutes }));
    } else {
      set_error(r.error.toString());
    }
    set_loading(false);
  })();

  const toggle = async () => {
    const on = !untrack(enabled);
    const minutes = untrack(interval);
    set_saving(true);
    set_error(undefined);
    const r = on ? await enable_auto_backup(minutes) : await disable_auto_backup();
    if (!alive()) return;
    if (r.ok) {
      set_enabled(on);
      app.set_scheduler((s) => {
        const next = { ...s, enabled: on, interval_minutes: minutes };
        if (!on) delete next.next_backup_at;
        return next;
      });
    } else {
      set_error(r.error.toString());
    }
    set_saving(false);
  };

  const choose = async (value: string) => {
    const minutes = parse_interval(value);
    set_interval(minutes);
    if (!untrack(enabled)) return;
    set_saving(true);
    set_error(undefined);
    const r = await enable_auto_backup(minutes);
    if (!alive()) return;
    if (r.ok) app.set_scheduler((s) => ({ ...s, interval_minutes: minutes }));
    else set_error(r.error.toString());
    set_saving(false);
  };

  // Follows the scheduler state, not a clock: the line is as fresh as the last event.
  const next_run = createMemo(() => next_run_text(app.scheduler().next_backup_at, Date.now()));

  return (
    <SettingsCard
      title="Auto-Backup"
      subtitle="Periodically back up all active configs on this device"
      icon={<ClockIcon />}
      testid="auto-backup-section"
    >
      <Show when={!loading()} fallback={<p class="muted">Loading...</p>}>
        <div class="setting-row">
          <div class="setting-row-text">
            <span class="setting-row-label">Enable automatic backups</span>
            <Pill tone={enabled() ? "on" : "off"} testid="auto-backup-pill">
              {enabled() ? "Active" : "Off"}
            </Pill>
          </div>
          <Switch on={enabled()} label="Enable automatic backups" disabled={saving()} onToggle={toggle} />
        </div>
        <Show when={enabled()}>
          <div class="field">
            <label for="auto-backup-interval">Backup frequency</label>
            <ChoiceSelect
              id="auto-backup-interval"
              label="Backup frequency"
              value={String(interval())}
              choices={CHOICES}
              disabled={saving()}
              onChange={choose}
            />
          </div>
          <p class="next-run" data-testid="next-run" role="status">
            <ClockIcon />
            {next_run()}
          </p>
        </Show>
        <Show when={saving()}>
          <p class="muted small">Saving...</p>
        </Show>
        <ErrorBox message={error()} />
      </Show>
    </SettingsCard>
  );
}
