// The building blocks of the settings cards: the card frame, pills, the switch, a drop-down
// that can show no choice, copy buttons, label/value rows and the modal frame.
import { For, Show, createEffect, type JSX } from "solid-js";
import { format_local_date } from "../../../helpers/dates";
import type { Instant } from "../../../records/rfc3339";
import { CopyIcon } from "./settings_icons";
import { copy_to_clipboard } from "./settings_helpers";

export function SettingsCard(props: {
  title: string;
  subtitle?: string;
  icon?: JSX.Element;
  actions?: JSX.Element;
  testid?: string;
  children: JSX.Element;
}) {
  return (
    <section class="card settings-card" data-testid={props.testid} aria-label={props.title}>
      <header class="settings-card-head">
        <Show when={props.icon}>
          <span class="settings-card-icon">{props.icon}</span>
        </Show>
        <div class="settings-card-titles">
          <h2 class="settings-card-title">{props.title}</h2>
          <Show when={props.subtitle}>
            <p class="settings-card-subtitle">{props.subtitle}</p>
          </Show>
        </div>
        <Show when={props.actions}>
          <div class="settings-card-actions">{props.actions}</div>
        </Show>
      </header>
      {props.children}
    </section>
  );
}

export type PillTone = "on" | "off" | "error" | "warning" | "info";

export function Pill(props: { tone: PillTone; children: JSX.Element; testid?: string }) {
  return (
    <span class={`pill pill-${props.tone}`} data-testid={props.testid}>
      <span class="pill-dot" aria-hidden="true" />
      {props.children}
    </span>
  );
}

export function Switch(props: { on: boolean; label: string; disabled?: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      role="switch"
      class="switch"
      classList={{ on: props.on }}
      aria-checked={props.on}
      aria-label={props.label}
      disabled={props.disabled}
      onClick={() => props.onToggle()}
    >
      <span class="switch-knob" />
    </button>
  );
}

export interface Choice {
  value: string;
  label: string;
  disabled?: boolean;
}

// A drop-down whose shown choice follows `value`; a value that matches no option shows no
// option at all (a plain select would fall back to its first one).
export function ChoiceSelect(props: {
  id?: string;
  label: string;
  value: string;
  choices: readonly Choice[];
  disabled?: boolean;
  testid?: string;
  onChange: (value: string) => void;
}) {
  let el!: HTMLSelectElement;
  createEffect(() => {
    const v = props.value;
    void props.choices.length;
    el.value = v;
    if (!props.choices.some((c) => c.value === v)) el.selectedIndex = -1;
  });
  return (
    <select
      ref={el}
      id={props.id}
      aria-label={props.label}
      data-testid={props.testid}
      disabled={props.disabled}
      onChange={(e) => props.onChange(e.currentTarget.value)}
    >
      <For each={props.choices}>
        {(c) => (
          <option value={c.value} disabled={c.disabled}>
            {c.label}
          </option>
        )}
      </For>
    </select>
  );
}

export function CopyButton(props: { text: string; label: string }) {
  return (
    <button
      type="button"
      class="icon-button"
      title={props.label}
      aria-label={props.label}
      onClick={() => void copy_to_clipboard(props.text)}
    >
      <CopyIcon />
    </button>
  );
}

// The right-hand column of a device or storage row.
export function AddedOn(props: { at: Instant }) {
  return (
    <div class="row-side">
      <span class="muted small">Added</span>
      <span class="small">{format_local_date(props.at)}</span>
    </div>
  );
}

export function InfoRow(props: { label: string; children: JSX.Element; testid?: string }) {
  return (
    <div class="info-row" data-testid={props.testid}>
      <span class="info-label">{props.label}</span>
      <span class="info-value">{props.children}</span>
    </div>
  );
}
