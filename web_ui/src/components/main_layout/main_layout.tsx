// The frame of the main phase: navigation beside a scrolling content area showing the view
// the phase names. The views themselves arrive with the main-view and settings screens; until
// then each shows a placeholder panel.
import { For, Match, Switch, type JSX } from "solid-js";
import type { MainView } from "../../state/app_state";
import { Phase } from "../../state/app_state";
import { use_app } from "../../state/context";
import { BrandMark } from "../common/widgets";
import { SettingsView } from "./settings_view/settings_view";

export interface NavItem {
  label: string;
  view: MainView;
}

export const NAV_ITEMS: readonly NavItem[] = [
  { label: "Dashboard", view: "Dashboard" },
  { label: "Files", view: "Files" },
  { label: "Backup", view: "Backup" },
  { label: "Settings", view: "Settings" },
];

// "Backup" also stands for its Reports tab.
export function nav_active(item: NavItem, active: MainView): boolean {
  return item.view === active || (item.view === "Backup" && active === "Reports");
}

function Placeholder(props: { title: string; children?: JSX.Element }) {
  return (
    <section class="card view-placeholder" data-testid={`view-${props.title.toLowerCase()}`}>
      <h1 class="page-title">{props.title}</h1>
      {props.children}
    </section>
  );
}

function Sidebar(props: { active_view: MainView }) {
  const app = use_app();
  return (
    <nav class="sidebar" aria-label="Main navigation">
      <div class="sidebar-brand">
        <BrandMark />
        <p class="tagline">Private backup you control</p>
      </div>
      <ul class="nav-list">
        <For each={NAV_ITEMS}>
          {(item) => (
            <li>
              <button
                type="button"
                class="nav-item"
                classList={{ active: nav_active(item, props.active_view) }}
                aria-current={nav_active(item, props.active_view) ? "page" : undefined}
                onClick={() => app.set_phase(Phase.main(item.view))}
              >
                {item.label}
              </button>
            </li>
          )}
        </For>
      </ul>
    </nav>
  );
}

export function MainLayout(props: { active_view: MainView }) {
  const app = use_app();
  return (
    <div class="main-layout" data-testid="main-layout">
      <Sidebar active_view={props.active_view} />
      <main class="content">
        <div class="content-column">
          <Switch>
            <Match when={props.active_view === "Dashboard"}>
              <Placeholder title="Dashboard">
                <p class="page-subtitle">Welcome{app.session().name ? `, ${app.session().name}` : ""}.</p>
                <dl class="facts">
                  <dt>Device</dt>
                  <dd>{app.session().device_name ?? "Not registered"}</dd>
                  <dt>Storage</dt>
                  <dd>{app.session().storage_type ?? (app.session().storage_id ? "Connected" : "Not connected")}</dd>
                  <dt>Protected folder</dt>
                  <dd>
                    {app.session().source_directory ?? (app.session().has_backup_config ? "Configured" : "Not chosen yet")}
                  </dd>
                </dl>
              </Placeholder>
            </Match>
            <Match when={props.active_view === "Files"}>
              <Placeholder title="Files" />
            </Match>
            <Match when={props.active_view === "Backup" || props.active_view === "Reports"}>
              <Placeholder title="Backup" />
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
