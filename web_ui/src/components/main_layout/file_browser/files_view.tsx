// The Files view: pick a configuration, browse what its catalogue holds, restore versions.
import { For, Show, createEffect, on } from "solid-js";
import { is_this_computer } from "../../../helpers/devices";
import { abbrev_home_path } from "../../../helpers/paths";
import type { DecryptedBackupConfigWithRemoteStorage } from "../../../records/backup_config";
import { Phase, default_restore_progress } from "../../../state/app_state";
import { use_app } from "../../../state/context";
import { CrossIcon, DownloadIcon } from "../../common/icons";
import { auth_expired, is_failed_phase, percent_of, restore_outcome } from "../progress";
import { ProgressBar, ReconnectStorage, SkeletonRows, StorageIcon, ViewHeader } from "../view_widgets";
import { create_browser, type Browser } from "./browser_state";
import { FileListView } from "./file_list";
import { RestoreModal } from "./restore_modal";
import { visible_text } from "../../../helpers/visible_name";
import { VisibleName } from "../../common/visible_name";

type Config = DecryptedBackupConfigWithRemoteStorage;

export function FilesView() {
  return (
    <section class="view" data-testid="view-files">
      <ViewHeader title="Files" subtitle="Browse and restore protected files" />
      <RestoreProgressBanner />
      <FileBrowser />
    </section>
  );
}

export function FileBrowser() {
  const app = use_app();
  const b = create_browser(app);
  return (
    <div class="card browser-panel" data-testid="file-browser">
      <Show
        when={b.listing.selected_config()}
        fallback={
          <ConfigGrid
            configs={b.listing.configs()}
            machine_id={app.session().machine_id}
            on_select_config={(c) => void b.listing.open_config(c)}
          />
        }
      >
        <Show when={!b.listing.loading()} fallback={<LoadingSkeleton />}>
          <FileListView b={b} />
        </Show>
      </Show>
      <RestoreDialog b={b} />
    </div>
  );
}

function RestoreDialog(props: { b: Browser }) {
  return (
    <Show when={props.b.restore.request()} keyed>
      {(m) => (
        <RestoreModal
          config_id={m.config_id}
          selections={m.selections}
          is_current_device={props.b.restore.is_current_device()}
          on_close={props.b.restore.close}
        />
      )}
    </Show>
  );
}

// This computer's active configurations first, then the others' (inactive ones are left out).
export function grid_configs(configs: readonly Config[], machine_id: string): Config[] {
  return configs
    .filter((c) => c.is_active)
    .sort((a, b) => Number(!is_this_computer(a, machine_id)) - Number(!is_this_computer(b, machine_id)));
}

export function ConfigGrid(props: { configs: Config[]; machine_id: string; on_select_config: (c: Config) => void }) {
  const app = use_app();
  const list = () => grid_configs(props.configs, props.machine_id);
  return (
    <Show
      when={list().length > 0}
      fallback={
        <div class="empty-files">
          <p>No folders are being protected yet</p>
          <button type="button" class="btn btn-primary" onClick={() => app.set_phase(Phase.main("Settings"))}>
            Add Folder to Protect
          </button>
        </div>
      }
    >
      <div class="config-choice-grid" data-testid="backup-card-grid">
        <For each={list()}>
          {(c) => {
            const mine = is_this_computer(c, props.machine_id);
            return (
              <button
                type="button"
                class="config-choice"
                classList={{ mine }}
                data-testid="config-choice"
                onClick={() => props.on_select_config({ ...c })}
              >
                <StorageIcon type={c.storage_type} />
                <span class="config-choice-text">
                  <span class="config-choice-title">
                    <VisibleName class="strong" name={c.display_name} />
                    <Show when={mine}>
                      <span class="badge badge-primary">This device</span>
                    </Show>
                  </span>
                  <span class="muted small ellipsis" title={visible_text(c.source_directory)}>
                    <VisibleName name={abbrev_home_path(c.source_directory)} />
                  </span>
                </span>
              </button>
            );
          }}
        </For>
      </div>
    </Show>
  );
}

export function RestoreProgressBanner() {
  const app = use_app();
  const p = () => app.restore_progress();
  const outcome = () => restore_outcome(p());
  const kind = () => outcome().tone;
  const text = () => outcome().text;
  // The restore was started from a row that may lie far down the list: its outcome is brought
  // into view where it ends, or it would stay above the scrolled-away top of the page.
  let banner: HTMLDivElement | undefined;
  createEffect(
    on(
      kind,
      (k) => {
        if (k !== "running") banner?.scrollIntoView?.({ block: "nearest" });
      },
      { defer: true },
    ),
  );
  return (
    <Show when={p().is_running || p().phase === "Completed" || is_failed_phase(p().phase)}>
      <div ref={banner} class={`restore-banner banner-${kind()}`} role="status" data-testid="restore-banner">
        <div class="restore-banner-main">
          <span class="banner-icon">
            <DownloadIcon size={18} />
          </span>
          <span class="strong">{text()}</span>
          <Show when={kind() !== "running"}>
            <button
              type="button"
              class="square-button"
              title="Dismiss"
              aria-label="Dismiss"
              onClick={() => app.set_restore_progress(default_restore_progress())}
            >
              <CrossIcon />
            </button>
          </Show>
        </div>
        <Show when={kind() === "warning"}>
          <p class="small restore-banner-note">Each failed file's reason is in the restore report under Reports.</p>
        </Show>
        <Show when={auth_expired(p().phase)}>
          <ReconnectStorage text="Storage authorization expired." />
        </Show>
        <Show when={p().is_running}>
          <ProgressBar percent={percent_of(p().files_completed + p().files_failed, p().total_files)} thin />
        </Show>
      </div>
    </Show>
  );
}

function LoadingSkeleton() {
  return <SkeletonRows count={6} class="file-skeleton" />;
}
