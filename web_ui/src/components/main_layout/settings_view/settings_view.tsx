// The settings page: a heading, the strip of five tabs and the selected tab's sections. The
// selected tab lives in the application's `settings_tab` cell, so other screens can open the
// page on a given tab; every press of a tab builds its sections anew, and they load again.
import { For, Show, batch, createEffect, createSignal, untrack, type JSX } from "solid-js";
import { use_app } from "../../../state/context";
import { AutoBackupSection } from "./auto_backup_section";
import { BackupConfigsSection } from "./backup_configs_section";
import { DevicesSection } from "./devices_section";
import { AppearanceSection, DateFormatSection, DisplayDensitySection, UpdateSection } from "./preferences_sections";
import { GarbageCollectionSection, GcHistorySection, RetentionSettingsSection } from "./retention_sections";
import { AccountSection, BackupSecurityStats, DeviceSecuritySection, EncryptionSection } from "./security_sections";
import { StorageSection } from "./storage_section";

const Stack = (props: { children: JSX.Element }) => <div class="settings-stack">{props.children}</div>;

export const SystemTab = () => (
  <Stack>
    <AutoBackupSection />
    <BackupConfigsSection />
  </Stack>
);
export const InfrastructureTab = () => (
  <Stack>
    <DevicesSection />
    <StorageSection />
  </Stack>
);
export const SecurityTab = () => (
  <Stack>
    <EncryptionSection />
    <BackupSecurityStats />
    <DeviceSecuritySection />
    <AccountSection />
  </Stack>
);
export const DataManagementTab = () => {
  // A run started here shows in the history below without the tab being opened again.
  const [gc_runs_ended, set_gc_runs_ended] = createSignal(0);
  return (
    <Stack>
      <RetentionSettingsSection />
      <GarbageCollectionSection on_run_ended={() => set_gc_runs_ended((n) => n + 1)} />
      <GcHistorySection runs_ended={gc_runs_ended} />
    </Stack>
  );
};
export const PreferencesTab = () => (
  <Stack>
    <AppearanceSection />
    <DateFormatSection />
    <DisplayDensitySection />
    <UpdateSection />
  </Stack>
);

// Ids and labels differ on purpose: "data" is "Retention", "infrastructure" is "Storage".
export const SETTINGS_TABS: readonly { id: string; label: string; view: () => JSX.Element }[] = [
  { id: "system", label: "Backups", view: SystemTab },
  { id: "infrastructure", label: "Storage", view: InfrastructureTab },
  { id: "security", label: "Security", view: SecurityTab },
  { id: "data", label: "Retention", view: DataManagementTab },
  { id: "preferences", label: "Preferences", view: PreferencesTab },
];

export function SettingsView() {
  const app = use_app();
  // Pressing the tab already shown builds it again too.
  const [presses, set_presses] = createSignal(0);
  const select = (id: string) => {
    batch(() => {
      app.set_settings_tab(id);
      set_presses((n) => n + 1);
    });
  };
  return (
    <div class="settings-page" data-testid="view-settings">
      <header class="settings-head">
        <h1 class="page-title">Settings</h1>
        <p class="page-subtitle">Manage your backup configuration</p>
      </header>
      <div class="settings-tabs" role="tablist" aria-label="Settings sections">
        <For each={SETTINGS_TABS}>
          {(tab) => (
            <button
              ref={(el) =>
                createEffect(() => {
                  // The strip scrolls sideways on a narrow window: keep the chosen tab in view.
                  if (app.settings_tab() === tab.id) el.scrollIntoView?.({ block: "nearest", inline: "nearest" });
                })
              }
              type="button"
              role="tab"
              class="settings-tab"
              classList={{ selected: app.settings_tab() === tab.id }}
              aria-selected={app.settings_tab() === tab.id}
              onClick={() => select(tab.id)}
            >
              {tab.label}
            </button>
          )}
        </For>
      </div>
      <div class="settings-content" role="tabpanel">
        <Show when={`${presses()}:${app.settings_tab()}`} keyed>
          {(key) => {
            // An id not in the table shows nothing; no other tab stands in for it.
            const tab = SETTINGS_TABS.find((t) => `${untrack(presses)}:${t.id}` === key);
            return tab ? tab.view() : null;
          }}
        </Show>
      </div>
    </div>
  );
}
