// The frame of the main phase: the navigation beside the content area, which shows the one
// view the phase names. A navigation click rebuilds the whole frame (the root keys it by the
// phase), so no view keeps state across navigation.
import { Match, Switch } from "solid-js";
import type { MainView } from "../../state/app_state";
import { BackupView } from "./backup_view/backup_view";
import { Dashboard } from "./dashboard/dashboard";
import { FilesView } from "./file_browser/files_view";
import { SettingsView } from "./settings_view/settings_view";
import { Sidebar } from "./sidebar";

export { NAV_ITEMS, nav_active, type NavItem } from "./sidebar";

export function MainLayout(props: { active_view: MainView }) {
  return (
    <div class="main-layout" data-testid="main-layout">
      <Sidebar active_view={props.active_view} />
      <main class="content">
        <div class="content-column">
          <Switch>
            <Match when={props.active_view === "Dashboard"}>
              <Dashboard />
            </Match>
            <Match when={props.active_view === "Files"}>
              <FilesView />
            </Match>
            <Match when={props.active_view === "Backup"}>
              <BackupView initial_tab="backups" />
            </Match>
            <Match when={props.active_view === "Reports"}>
              <BackupView initial_tab="reports" />
            </Match>
            <Match when={props.active_view === "Settings"}>
              <SettingsView />
            </Match>
          </Switch>
        </div>
      </main>
    </div>
  );
}
