// Automatic backup: on or off, how often, and what the scheduler is doing: running and when
// its next run is due, or not running and why. What it does is read from the scheduler
// itself (get_scheduler_status), again after every change and every scheduler event, never
// taken from the setting alone. Every change is mirrored into the application's scheduler
// state, which the scheduler's events also move.
import { Show, createEffect, createMemo, createSignal, on, untrack } from "solid-js";
import { disable_auto_backup, enable_auto_backup, get_auto_backup_settings, get_scheduler_status } from "../../../bridge/commands";
import type { SchedulerStatus } from "../../../records/session";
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
  const [status, set_status] = createSignal<SchedulerStatus>();

  const read_status = async () => {
    const r = await get_scheduler_status();
    if (!alive()) return;
    set_status(r.ok ? r.value : undefined);
  };
  // Every event of the scheduler may have changed what it does.
  createEffect(on(app.scheduler, () => void read_status(), { defer: true }));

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
    await read_status();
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
    // A start refused after the setting was saved leaves it on, with nothing running.
    await read_status();
    if (!alive()) return;
    const now = status();
    if (now) set_enabled(now.enabled);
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
    await read_status();
    if (!alive()) return;
    set_saving(false);
  };

  // Follows the scheduler state, not a clock: the line is as fresh as the last event.
  const next_run = createMemo(() => next_run_text(app.scheduler().next_backup_at ?? status()?.next_backup_at, Date.now()));
  const running = () => status()?.running === true;
  const pill = () => {
    if (!enabled()) return { tone: "off" as const, text: "Off" };
    return running() ? { tone: "on" as const, text: "Active" } : { tone: "warning" as const, text: "Not running" };
  };
  const reason = () => status()?.reason ?? "The scheduler's state could not be read.";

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
            <Pill tone={pill().tone} testid="auto-backup-pill">
              {pill().text}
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
          <Show
            when={running()}
            fallback={
              <p class="next-run hue-warning" data-testid="scheduler-reason" role="status">
                <ClockIcon />
                {reason()}
              </p>
            }
          >
            <p class="next-run" data-testid="next-run" role="status">
              <ClockIcon />
              {next_run()}
            </p>
          </Show>
        </Show>
        <Show when={saving()}>
          <p class="muted small">Saving...</p>
        </Show>
        <ErrorBox message={error()} />
      </Show>
    </SettingsCard>
  );
}
