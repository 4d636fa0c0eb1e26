// The navigation: a side panel from 768 px on; below it a top bar with the brand and the two
// actions, and a bottom bar with the four entries. Both layouts are drawn; the style sheet
// shows one.
import { For, type JSX } from "solid-js";
import { Phase, type MainView } from "../../state/app_state";
import { use_app } from "../../state/context";
import { CloudUpIcon, GearIcon, GridIcon, LockIcon, LogOutIcon, PageIcon } from "../common/icons";
import { BrandMark } from "../common/widgets";
import { status_line } from "./progress";
import { lock_session, sign_out_session } from "./session_actions";

export interface NavItem {
  label: string;
  icon: () => JSX.Element;
  view: MainView;
}

export const NAV_ITEMS: readonly NavItem[] = [
  { label: "Dashboard", icon: GridIcon, view: "Dashboard" },
  { label: "Files", icon: () => <PageIcon />, view: "Files" },
  { label: "Backup", icon: () => <CloudUpIcon />, view: "Backup" },
  { label: "Settings", icon: GearIcon, view: "Settings" },
];

// "Backup" also stands for its Reports tab.
export function nav_active(item: NavItem, active: MainView): boolean {
  return item.view === active || (item.view === "Backup" && active === "Reports");
}

function StatusLine() {
  const app = use_app();
  const line = () => status_line(app.backup_progress(), app.restore_progress(), app.session());
  return (
    <div class={`status-line status-${line().tone}`} data-testid="status-line">
      <span class="status-dot" aria-hidden="true" />
      <span>{line().text}</span>
    </div>
  );
}

// The tooltips are drawn by the page (data-tooltip), not by the window from a title: the
// window's tooltip outlived its button when Sign Out replaced the screen under a still pointer.
function SessionButtons(props: { tooltips: boolean }) {
  const app = use_app();
  return (
    <div class="session-buttons">
      <button
        type="button"
        class="session-button"
        data-tooltip={props.tooltips ? "Lock" : undefined}
        aria-label="Lock application"
        onClick={() => lock_session(app)}
      >
        <LockIcon />
        <span>Lock</span>
      </button>
      <button
        type="button"
        class="session-button sign-out"
        data-tooltip={props.tooltips ? "Sign out" : undefined}
        aria-label="Sign out"
        onClick={() => void sign_out_session(app)}
      >
        <LogOutIcon />
        <span>Sign Out</span>
      </button>
    </div>
  );
}

export function Sidebar(props: { active_view: MainView }) {
  const app = use_app();
  const go = (view: MainView) => app.set_phase(Phase.main(view));
  return (
    <>
      <aside class="side-panel" data-testid="side-panel">
        <div class="sidebar-brand">
          <BrandMark />
          <p class="tagline">Private backup you control</p>
        </div>
        <nav aria-label="Main navigation">
          <ul class="nav-list">
            <For each={NAV_ITEMS}>
              {(item) => (
                <li>
                  <button
                    type="button"
                    class="nav-item"
                    classList={{ active: nav_active(item, props.active_view) }}
                    aria-current={nav_active(item, props.active_view) ? "page" : undefined}
                    onClick={() => go(item.view)}
                  >
                    {item.icon()}
                    <span>{item.label}</span>
                  </button>
                </li>
              )}
            </For>
          </ul>
        </nav>
        <div class="sidebar-footer">
          <StatusLine />
          <SessionButtons tooltips />
        </div>
      </aside>
      <header class="top-bar" data-testid="top-bar">
        <BrandMark />
        <SessionButtons tooltips={false} />
      </header>
      <nav class="bottom-bar" aria-label="Main navigation" data-testid="bottom-bar">
        <For each={NAV_ITEMS}>
          {(item) => (
            <button
              type="button"
              class="bottom-item"
              classList={{ active: nav_active(item, props.active_view) }}
              aria-label={item.label}
              aria-current={nav_active(item, props.active_view) ? "page" : undefined}
              onClick={() => go(item.view)}
            >
              {item.icon()}
              <span>{item.label}</span>
            </button>
          )}
        </For>
      </nav>
    </>
  );
}
