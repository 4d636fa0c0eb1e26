// Pieces the main views share: page headings, pills, chips, bars, placeholders, the storage
// icon and the progress card of a running backup.
import { For, Show, type JSX } from "solid-js";
import { file_basename } from "../../helpers/paths";
import { format_bytes } from "../../helpers/format";
import type { RemoteStorageType } from "../../records/storage";
import { Phase } from "../../state/app_state";
import { use_app } from "../../state/context";
import {
  CheckCircleIcon,
  CloudIcon,
  CloudUpIcon,
  DatabaseIcon,
  DriveTriangleIcon,
  HardDiskIcon,
  ServerIcon,
  WarningIcon,
} from "../common/icons";
import { auth_expired, backup_ended_with_errors, bar_width, is_failed_phase, not_backed_up, percent_label, percent_of } from "./progress";
import { visible_text } from "../../helpers/visible_name";
import { VisibleName } from "../common/visible_name";

export function ViewHeader(props: { title: string; subtitle: string; children?: JSX.Element }) {
  return (
    <header class="view-header">
      <div>
        <h1 class="page-title">{props.title}</h1>
        <p class="page-subtitle">{props.subtitle}</p>
      </div>
      {props.children}
    </header>
  );
}

export type Tone = "success" | "error" | "warning" | "neutral" | "primary";

export function Pill(props: { tone: Tone; children: JSX.Element; dot?: boolean; pulse?: boolean; testid?: string }) {
  return (
    <span class={`state-pill state-pill-${props.tone}`} data-testid={props.testid}>
      <Show when={props.dot}>
        <span class="state-pill-dot" classList={{ pulsing: props.pulse }} aria-hidden="true" />
      </Show>
      {props.children}
    </span>
  );
}

export function Chips<T extends string>(props: {
  items: readonly { value: T; label: string }[];
  current: T;
  on_pick: (value: T) => void;
  label: string;
}) {
  return (
    <div class="chips" role="group" aria-label={props.label}>
      <For each={props.items}>
        {(item) => (
          <button
            type="button"
            class="filter-chip"
            classList={{ active: item.value === props.current }}
            aria-pressed={item.value === props.current}
            onClick={() => props.on_pick(item.value)}
          >
            {item.label}
          </button>
        )}
      </For>
    </div>
  );
}

export function ProgressBar(props: { percent: number; label?: string; thin?: boolean; tone?: "error" }) {
  return (
    <div
      class="meter"
      classList={{ thin: props.thin, "meter-error": props.tone === "error" }}
      role={props.label ? "progressbar" : undefined}
      aria-label={props.label}
      aria-valuenow={props.label ? Math.trunc(props.percent) : undefined}
      aria-valuemin={props.label ? 0 : undefined}
      aria-valuemax={props.label ? 100 : undefined}
    >
      <div class="meter-fill" style={{ width: bar_width(props.percent) }} />
    </div>
  );
}

export function SkeletonRows(props: { count: number; class?: string }) {
  return (
    <div class={`skeleton-list ${props.class ?? ""}`} aria-hidden="true">
      <For each={Array.from({ length: props.count })}>
        {() => (
          <div class="skeleton-row">
            <span class="skeleton-box" />
            <span class="skeleton-bar" />
            <span class="skeleton-bar short" />
          </div>
        )}
      </For>
    </div>
  );
}

export function StorageIcon(props: { type: RemoteStorageType }) {
  const icons: Record<RemoteStorageType, () => JSX.Element> = {
    Aws: DatabaseIcon,
    GoogleDrive: DriveTriangleIcon,
    LocalFilesystem: HardDiskIcon,
    Sftp: ServerIcon,
    OneDrive: CloudIcon,
  };
  return <span class="storage-icon">{icons[props.type]()}</span>;
}

export function ReconnectStorage(props: { text: string }) {
  const app = use_app();
  return (
    <div class="reconnect">
      <p>{props.text}</p>
      <button
        type="button"
        class="btn btn-primary btn-small"
        onClick={() => {
          app.set_settings_tab("infrastructure");
          app.set_phase(Phase.main("Settings"));
        }}
      >
        Reconnect Storage
      </button>
    </div>
  );
}

// The running (or just finished) backup. The dashboard offers to reconnect a storage whose
// sign-in expired; the backups tab shows the figures whatever the reason.
export function BackupProgressCard(props: { reconnect: boolean }) {
  const app = use_app();
  const p = () => app.backup_progress();
  const expired = () => props.reconnect && auth_expired(p().phase);
  const overall = () => percent_of(p().files_completed, p().total_files);
  const with_errors = () => backup_ended_with_errors(p());
  const warned = () => is_failed_phase(p().phase) || with_errors();
  return (
    <Show
      when={p().is_running || p().phase !== "Completed" || p().total_files !== 0 || with_errors()}
      fallback={
        <section class="card progress-card success" data-testid="backup-up-to-date">
          <span class="card-icon hue-success">
            <CheckCircleIcon />
          </span>
          <div>
            <h2 class="card-title">All files are up to date</h2>
            <p class="muted">No new or modified files found since the last backup.</p>
          </div>
        </section>
      }
    >
      <section
        class="card progress-card"
        classList={{ failed: is_failed_phase(p().phase), warning: with_errors() }}
        data-testid="backup-progress"
        role={with_errors() ? "status" : undefined}
      >
        <div class="progress-head">
          <span
            class="card-icon"
            classList={{
              "hue-error": is_failed_phase(p().phase),
              "hue-warning": with_errors(),
              "hue-primary": !warned(),
            }}
          >
            <Show when={warned()} fallback={<CloudUpIcon size={20} />}>
              <WarningIcon size={20} />
            </Show>
          </span>
          <h2 class="card-title">{with_errors() ? "Completed with errors" : p().phase}</h2>
        </div>
        <Show
          when={!expired()}
          fallback={<ReconnectStorage text="Your storage authorization has expired. Reconnect it in Settings to resume backups." />}
        >
          <Show
            when={with_errors()}
            fallback={
              <p class="progress-text">
                Encrypting and uploading {p().files_completed} of {p().total_files} files
              </p>
            }
          >
            <p class="progress-text" data-testid="backup-not-backed-up">
              {p().files_completed} files backed up, {not_backed_up(p())} not backed up. The report lists each with its reason.
            </p>
          </Show>
          <Show when={!(with_errors() && p().total_files === 0)}>
            <ProgressBar percent={overall()} label={percent_label(overall())} tone={is_failed_phase(p().phase) ? "error" : undefined} />
          </Show>
        </Show>
        <CurrentFile running={p().is_running} path={p().current_file} percent={percent_of(p().current_file_bytes, p().current_file_size)} />
        <Show when={!expired()}>
          <div class="progress-foot">
            <span>Uploaded so far: {format_bytes(p().uploaded_bytes)}</span>
            <span>Total size: {format_bytes(p().total_bytes)}</span>
          </div>
        </Show>
      </section>
    </Show>
  );
}

export function CurrentFile(props: { running: boolean; path: string; percent: number }) {
  return (
    <Show when={props.running && props.path !== ""}>
      <div class="current-file">
        <span class="current-name" title={visible_text(props.path)}>
          <VisibleName name={file_basename(props.path)} />
        </span>
        <ProgressBar percent={props.percent} thin />
      </div>
    </Show>
  );
}
