// The preferences tab: theme, clock and list density kept in the window's local storage, and
// the software update card that drives the native updater.
import { For, Match, Show, Switch, createSignal, type JSX } from "solid-js";
import { check_for_updates, install_update } from "../../../bridge/commands";
import { get_theme_preference, set_theme } from "../../../helpers/local_storage";
import { Spinner } from "../../common/widgets";
import { get_pref, set_pref, use_alive } from "./settings_helpers";
import { CalendarIcon, ListIcon, PaletteIcon, RefreshIcon } from "./settings_icons";
import { SettingsCard } from "./settings_widgets";

// The version this page was built with: the project version the native build also uses.
export const APP_VERSION: string = __VAULTMERE_VERSION__;

export type UpdateStatus =
  | { kind: "Idle" }
  | { kind: "Checking" }
  | { kind: "UpToDate" }
  | { kind: "Available"; version: string; notes?: string }
  | { kind: "Installing" }
  | { kind: "Error"; message: string };

function PillGroup(props: {
  label: string;
  options: readonly { value: string; label: string }[];
  selected: string;
  onPress: (value: string) => void;
}) {
  return (
    <div class="pill-group" role="group" aria-label={props.label}>
      <For each={props.options}>
        {(o) => (
          <button
            type="button"
            class="pill-button"
            classList={{ selected: props.selected === o.value }}
            aria-pressed={props.selected === o.value}
            onClick={() => props.onPress(o.value)}
          >
            {o.label}
          </button>
        )}
      </For>
    </div>
  );
}

function PreferenceRow(props: { title: string; hint: string; children: JSX.Element }) {
  return (
    <div class="setting-row pref-row">
      <div class="setting-row-stack">
        <span class="setting-row-label">{props.title}</span>
        <span class="hint">{props.hint}</span>
      </div>
      {props.children}
    </div>
  );
}

export function AppearanceSection() {
  const [theme, set_chosen] = createSignal(get_theme_preference());
  return (
    <SettingsCard title="Appearance" icon={<PaletteIcon />} testid="appearance-section">
      <PreferenceRow title="Theme" hint="Choose your preferred color scheme">
        <PillGroup
          label="Theme"
          options={[
            { value: "auto", label: "Auto" },
            { value: "light", label: "Light" },
            { value: "dark", label: "Dark" },
          ]}
          selected={theme()}
          onPress={(v) => {
            set_theme(v);
            set_chosen(v);
          }}
        />
      </PreferenceRow>
    </SettingsCard>
  );
}

export function DateFormatSection() {
  const [use_24h, set_24h] = createSignal(get_pref("date_format_24h", "false") === "true");
  const press = (v: string) => {
    const want = v === "24h";
    if (want === use_24h()) return;
    set_24h(want);
    set_pref("date_format_24h", want ? "true" : "false");
  };
  return (
    <SettingsCard title="Date & Time" icon={<CalendarIcon />} testid="date-format-section">
      <PreferenceRow title="Time format" hint="Choose 12-hour or 24-hour clock">
        <PillGroup
          label="Time format"
          options={[
            { value: "12h", label: "12h" },
            { value: "24h", label: "24h" },
          ]}
          selected={use_24h() ? "24h" : "12h"}
          onPress={press}
        />
      </PreferenceRow>
    </SettingsCard>
  );
}

export function DisplayDensitySection() {
  const [density, set_density] = createSignal(get_pref("file_display_density", "comfortable"));
  return (
    <SettingsCard title="Display Density" icon={<ListIcon />} testid="density-section">
      <PreferenceRow title="File list spacing" hint="Adjust the spacing between items in file lists">
        <PillGroup
          label="File list spacing"
          options={[
            { value: "comfortable", label: "Comfortable" },
            { value: "compact", label: "Compact" },
          ]}
          selected={density()}
          onPress={(v) => {
            set_density(v);
            set_pref("file_display_density", v);
          }}
        />
      </PreferenceRow>
    </SettingsCard>
  );
}

export function UpdateSection() {
  const alive = use_alive();
  const [status, set_status] = createSignal<UpdateStatus>({ kind: "Idle" });
  // The running program's own answer, once a check has given it.
  const [running_version, set_running_version] = createSignal(APP_VERSION);

  const check = async () => {
    set_status({ kind: "Checking" });
    const r = await check_for_updates();
    if (!alive()) return;
    if (!r.ok) return set_status({ kind: "Error", message: r.error.toString() });
    if (r.value === undefined) return set_status({ kind: "UpToDate" });
    if (r.value.current_version) set_running_version(r.value.current_version);
    set_status({ kind: "Available", version: r.value.version, notes: r.value.body });
  };

  // A successful install restarts the program: the card stays on its progress line.
  const install = async () => {
    set_status({ kind: "Installing" });
    const r = await install_update();
    if (alive() && !r.ok) set_status({ kind: "Error", message: r.error.toString() });
  };

  const idle = () => set_status({ kind: "Idle" });
  const s = status;

  return (
    <SettingsCard title="Software Update" subtitle={`Vaultmere v${running_version()}`} icon={<RefreshIcon />} testid="update-section">
      <div class="update-area" data-testid="update-status">
        <Switch>
          <Match when={s().kind === "Idle" || s().kind === "UpToDate"}>
            <span class="text-success">{s().kind === "UpToDate" ? "You're up to date." : ""}</span>
            <button type="button" class="btn btn-secondary" onClick={() => void check()}>
              {s().kind === "UpToDate" ? "You're up to date" : "Check for updates"}
            </button>
          </Match>
          <Match when={s().kind === "Checking"}>
            <div class="progress-line">
              <Spinner />
              <span>Checking for updates...</span>
            </div>
          </Match>
          <Match when={s().kind === "Available" && (s() as Extract<UpdateStatus, { kind: "Available" }>)}>
            {(a) => (
              <div class="update-available">
                <p class="strong">Update available: v{a().version}</p>
                <Show when={a().notes}>
                  <p class="muted small update-notes">{a().notes}</p>
                </Show>
                <div class="button-row">
                  <button type="button" class="btn btn-primary" onClick={() => void install()}>
                    Install Now
                  </button>
                  <button type="button" class="btn btn-ghost" onClick={idle}>
                    Later
                  </button>
                </div>
              </div>
            )}
          </Match>
          <Match when={s().kind === "Installing"}>
            <div class="progress-line">
              <Spinner />
              <span>Downloading and installing update... The app will restart shortly.</span>
            </div>
          </Match>
          <Match when={s().kind === "Error" && (s() as Extract<UpdateStatus, { kind: "Error" }>)}>
            {(e) => (
              <>
                <span class="text-error">{e().message}</span>
                <button type="button" class="btn btn-secondary" onClick={idle}>
                  Retry
                </button>
              </>
            )}
          </Match>
        </Switch>
      </div>
    </SettingsCard>
  );
}
