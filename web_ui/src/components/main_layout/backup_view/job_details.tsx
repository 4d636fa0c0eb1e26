// One job with its files. A backup detail follows the running backup: while the job is live
// and a backup runs it fetches itself again 5 s after each fetch, and once more when the
// backup ends. A restore detail offers to open each restored file.
import { For, Show, createEffect, createSignal, on, onCleanup, untrack, type JSX } from "solid-js";
import { get_backup_job_detail, get_restore_job_detail, open_restored_file } from "../../../bridge/commands";
import { format_local_datetime_sec } from "../../../helpers/dates";
import { is_system_file } from "../../../helpers/file_names";
import { format_bytes } from "../../../helpers/format";
import { shown_path } from "../../../helpers/name_bytes";
import { file_basename, short_path } from "../../../helpers/paths";
import type { DecryptedBackupConfigWithRemoteStorage } from "../../../records/backup_config";
import type { DecryptedBackupJobDetail } from "../../../records/jobs";
import type { DecryptedRestoreJobDetail, DecryptedRestoreJobFileSummary } from "../../../records/restores";
import { Phase } from "../../../state/app_state";
import { use_app } from "../../../state/context";
import { ChevronIcon, ExternalLinkIcon } from "../../common/icons";
import { when_unlocked } from "../loading";
import { ErrorBox } from "../../common/widgets";
import { Chips, Pill } from "../view_widgets";
import {
  FILE_FILTERS,
  backup_report_identity,
  capitalise,
  detail_figures,
  detail_pill_tone,
  display_file_status,
  display_job_status,
  fallback_restore_destination_path,
  file_parent_dir,
  file_status_matches,
  file_status_tone,
  is_live_job,
  restore_file_counts,
  short_device_label,
  short_job_id,
  type BackupReportIdentity,
  type FileStatusFilter,
} from "./reports";
import { visible_text } from "../../../helpers/visible_name";
import { VisibleName } from "../../common/visible_name";

type Config = DecryptedBackupConfigWithRemoteStorage;

export const REFRESH_MS = 5000;

function BackButton(props: { on_back: () => void }) {
  return (
    <button type="button" class="link-button back-button" onClick={props.on_back}>
      <ChevronIcon dir="left" />
      Back to reports
    </button>
  );
}

function DetailHeader(props: { identity: BackupReportIdentity; kind: string; status: string; id: string }) {
  return (
    <header class="detail-header">
      <h2 class="detail-title">
        <VisibleName name={props.identity.backup} />
      </h2>
      <p class="muted">
        {props.kind} • {display_job_status(props.status)} • <span class="mono">Job {short_job_id(props.id)}</span>
      </p>
      <p class="muted small">
        <span title={visible_text(props.identity.source)}>
          <VisibleName name={short_path(props.identity.source)} />
        </span>{" "}
        → {props.identity.storage} · <span title={props.identity.device}>Device {short_device_label(props.identity.device)}</span>
      </p>
    </header>
  );
}

function Figure(props: { label: string; children: JSX.Element; tone?: string }) {
  return (
    <div class="figure">
      <span class="figure-label">{props.label}</span>
      <span class={`figure-value ${props.tone ?? ""}`}>{props.children}</span>
    </div>
  );
}

// The files card's header: the count, the hidden system files and their toggle.
function FilesHeader(props: { shown: number; hidden: number; show_system: boolean; toggle: () => void }) {
  return (
    <div class="files-head">
      <h3 class="card-title">Files ({props.shown})</h3>
      <Show when={props.hidden > 0 && !props.show_system}>
        <span class="muted small">{props.hidden} hidden</span>
      </Show>
      <button
        type="button"
        class="toggle-chip"
        classList={{ on: props.show_system }}
        title="Show or hide system files (.DS_Store, node_modules, build artifacts…)"
        onClick={props.toggle}
      >
        {props.show_system ? "System files: on" : "System files"}
      </button>
    </div>
  );
}

function DetailState(props: { loading: boolean; found: boolean; children: JSX.Element }) {
  return (
    <Show when={!props.loading} fallback={<p class="muted detail-state">Loading job details...</p>}>
      <Show when={props.found} fallback={<p class="muted detail-state">Job not found.</p>}>
        {props.children}
      </Show>
    </Show>
  );
}

export function BackupJobDetailView(props: { job_id: string; configs: Config[]; on_back: () => void }) {
  const app = use_app();
  const [job, set_job] = createSignal<DecryptedBackupJobDetail>();
  const [loading, set_loading] = createSignal(true);
  const [show_system, set_show_system] = createSignal(false);
  const [filter, set_filter] = createSignal<FileStatusFilter>("All");
  const [refresh_counter, set_refresh_counter] = createSignal(0);
  let timer: ReturnType<typeof setTimeout> | undefined;
  let closed = false;
  const stop_timer = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
  onCleanup(() => {
    closed = true;
    stop_timer();
  });

  const fetch = async (n: number) => {
    const r = await get_backup_job_detail({ id: props.job_id });
    if (closed) return;
    if (n === 0) set_loading(false);
    if (!r.ok) {
      console.warn(`Failed to get job detail: ${r.error}`);
      return;
    }
    set_job(r.value.job);
    if (is_live_job(r.value.job.status) && untrack(app.backup_progress).is_running) {
      stop_timer();
      timer = setTimeout(() => {
        timer = undefined;
        if (!closed) set_refresh_counter((c) => c + 1);
      }, REFRESH_MS);
    }
  };
  createEffect(on(refresh_counter, (n) => void fetch(n)));

  // The end of the backup: one more fetch for the final figures, and no timer left over.
  let was_running = untrack(app.backup_progress).is_running;
  createEffect(
    on(
      app.backup_progress,
      (p) => {
        const before = was_running;
        was_running = p.is_running;
        const j = job();
        if (before && !p.is_running && j && is_live_job(j.status)) {
          stop_timer();
          set_refresh_counter((c) => c + 1);
        }
      },
      { defer: true },
    ),
  );

  const identity = () => backup_report_identity(props.configs, job()?.backup_config_id ?? "");
  const live_now = () => {
    const j = job();
    return j !== undefined && is_live_job(j.status) && app.backup_progress().is_running;
  };
  const files = () => job()?.files ?? [];
  const system_count = () => files().filter((f) => is_system_file(f.file_path)).length;
  const visible = () =>
    files()
      .filter((f) => show_system() || !is_system_file(f.file_path))
      .filter((f) => file_status_matches(f.status, filter()));

  return (
    <div class="stack detail" data-testid="backup-job-detail">
      <BackButton on_back={props.on_back} />
      <DetailState loading={loading()} found={job() !== undefined}>
        {(() => {
          const j = () => job()!;
          const fig = () => detail_figures(j(), live_now(), app.backup_progress());
          return (
            <>
              <DetailHeader identity={identity()} kind="Backup report" status={j().status} id={j().id} />
              <section class="card detail-card">
                <div class="detail-status">
                  <Pill tone={detail_pill_tone(j().status)} dot pulse={is_live_job(j().status)}>
                    {display_job_status(j().status)}
                  </Pill>
                  <Show when={j().error_message}>{(m) => <span class="hue-error small">{m()}</span>}</Show>
                  <Show when={j().status === "interrupted"}>
                    <button type="button" class="btn btn-primary btn-small" onClick={() => app.set_phase(Phase.main("Backup"))}>
                      Resume Backup
                    </button>
                  </Show>
                </div>
                <div class="figures figures-3">
                  <Figure label="Started">{format_local_datetime_sec(j().started_at)}</Figure>
                  <Figure label="Completed">
                    {is_live_job(j().status) ? "In progress" : j().completed_at ? format_local_datetime_sec(j().completed_at!) : "—"}
                  </Figure>
                  <Figure label="Total files">{fig().total_files}</Figure>
                  <Figure label="Files completed">{fig().files_completed}</Figure>
                  <Figure label="Files failed" tone={j().total_files_failed > 0 ? "hue-error" : ""}>
                    {fig().files_failed}
                  </Figure>
                </div>
                <div class="figures figures-4">
                  <Figure label="Stored">{fig().stored}</Figure>
                  <Figure label="Original size">{fig().original}</Figure>
                  <Figure label="Storage saved" tone="hue-success">
                    {fig().saved}
                  </Figure>
                </div>
                <details class="advanced">
                  <summary>Advanced details</summary>
                  <div class="figures figures-3">
                    <Show when={!live_now()}>
                      <Figure label="Chunks reused">{j().deduplicated_chunks}</Figure>
                    </Show>
                    <Figure label="Backup config">
                      <span class="mono">{short_job_id(j().backup_config_id)}</span>
                    </Figure>
                    <Show when={j().deduplicated_bytes > 0}>
                      <Figure label="Skipped (already stored)" tone="hue-success">
                        {fig().skipped}
                      </Figure>
                    </Show>
                  </div>
                </details>
              </section>
              <section class="card detail-card">
                <FilesHeader
                  shown={visible().length}
                  hidden={system_count()}
                  show_system={show_system()}
                  toggle={() => set_show_system(!show_system())}
                />
                <Chips
                  label="File status"
                  items={FILE_FILTERS.map((f) => ({ value: f.filter, label: f.label }))}
                  current={filter()}
                  on_pick={set_filter}
                />
                <table class="file-table wide-only-table">
                  <thead>
                    <tr>
                      <th>File</th>
                      <th>Original size</th>
                      <th>Stored</th>
                      <th>Storage saved</th>
                      <th>Dedup ratio</th>
                      <th>Status</th>
                    </tr>
                  </thead>
                  <tbody>
                    <For each={visible()}>
                      {(f) => (
                        <tr classList={{ "row-failed": f.status === "failed" }} data-testid="job-file-row">
                          <td class="file-name-cell" title={visible_text(shown_path(f))}>
                            <VisibleName class="strong" name={file_basename(shown_path(f))} />
                            <Show when={file_parent_dir(shown_path(f))}>{(d) => <VisibleName class="muted small block" name={d()} />}</Show>
                            <Show when={f.status === "failed"}>
                              <span class="small hue-error file-reason block" data-testid="job-file-reason">
                                {f.error_message ?? "No reason was recorded."}
                              </span>
                            </Show>
                          </td>
                          <td>{format_bytes(f.original_size)}</td>
                          <td>{format_bytes(f.uploaded_size)}</td>
                          <td class="hue-success">{format_bytes(Math.max(f.original_size - f.uploaded_size, 0))}</td>
                          <td title="Reused from store / total chunks">
                            {f.deduplicated_chunks}/{f.total_chunks}
                          </td>
                          <td class={`hue-${file_status_tone(f.status)}`} title={f.error_message}>
                            {display_file_status(f.status)}
                          </td>
                        </tr>
                      )}
                    </For>
                  </tbody>
                </table>
                <ul class="file-blocks narrow-only-list">
                  <For each={visible()}>
                    {(f) => (
                      <li classList={{ "row-failed": f.status === "failed" }} title={visible_text(shown_path(f))}>
                        <VisibleName class="strong" name={file_basename(shown_path(f))} />
                        <Show when={file_parent_dir(shown_path(f))}>{(d) => <VisibleName class="muted small" name={d()} />}</Show>
                        <Show when={f.status === "failed"}>
                          <span class="small hue-error file-reason">{f.error_message ?? "No reason was recorded."}</span>
                        </Show>
                        <span class="small file-block-line">
                          <span class={`hue-${file_status_tone(f.status)}`}>{display_file_status(f.status)}</span>
                          <span>
                            {format_bytes(f.original_size)} → {format_bytes(f.uploaded_size)}
                          </span>
                          <span class="hue-success">saved {format_bytes(Math.max(f.original_size - f.uploaded_size, 0))}</span>
                          <span>
                            {f.deduplicated_chunks} reused / {f.total_chunks} chunks
                          </span>
                        </span>
                      </li>
                    )}
                  </For>
                </ul>
              </section>
            </>
          );
        })()}
      </DetailState>
    </div>
  );
}

export function RestoreJobDetailView(props: { job_id: string; configs: Config[]; on_back: () => void }) {
  const app = use_app();
  const [job, set_job] = createSignal<DecryptedRestoreJobDetail>();
  const [loading, set_loading] = createSignal(true);
  const [show_system, set_show_system] = createSignal(false);
  let closed = false;
  onCleanup(() => (closed = true));
  when_unlocked(app, async () => {
    const r = await get_restore_job_detail({ id: props.job_id });
    if (closed) return;
    if (r.ok) set_job(r.value.job);
    else console.warn(`Failed to get restore job detail: ${r.error}`);
    set_loading(false);
  });
  const identity = () => backup_report_identity(props.configs, job()?.backup_config_id ?? "");
  const files = () => job()?.files ?? [];
  const visible = () => files().filter((f) => show_system() || !is_system_file(f.file_path));
  // The file opens where the restore wrote it; a failure to open it is shown above the list.
  const [open_error, set_open_error] = createSignal<string>();
  const open = async (j: DecryptedRestoreJobDetail, f: DecryptedRestoreJobFileSummary) => {
    set_open_error(undefined);
    const r = await open_restored_file({
      destination_type: j.destination_type,
      destination_storage_id: j.destination_storage_id,
      destination_path:
        f.destination_path ?? fallback_restore_destination_path(j.destination_type, j.destination_prefix, identity().source, f.file_path),
      ...(j.destination_type === "custom_path" && j.destination_prefix ? { destination_prefix: j.destination_prefix } : {}),
    });
    if (!closed && !r.ok) set_open_error(r.error.toString());
  };
  return (
    <div class="stack detail" data-testid="restore-job-detail">
      <BackButton on_back={props.on_back} />
      <DetailState loading={loading()} found={job() !== undefined}>
        {(() => {
          const j = () => job()!;
          return (
            <>
              <DetailHeader identity={identity()} kind="Restore report" status={j().status} id={j().id} />
              <section class="card detail-card">
                <div class="detail-status">
                  <Pill tone={detail_pill_tone(j().status)} dot>
                    {display_job_status(j().status)}
                  </Pill>
                  <Show when={j().error_message}>{(m) => <span class="hue-error small">{m()}</span>}</Show>
                </div>
                <div class="figures figures-4">
                  <Figure label="Started">{format_local_datetime_sec(j().started_at)}</Figure>
                  <Figure label="Completed">{j().completed_at ? format_local_datetime_sec(j().completed_at!) : "--"}</Figure>
                  <Figure label="Files restored">{restore_file_counts(j().files).restored}</Figure>
                  <Figure label="Files skipped">{restore_file_counts(j().files).skipped}</Figure>
                  <Figure label="Files failed" tone={restore_file_counts(j().files).failed > 0 ? "hue-error" : ""}>
                    {restore_file_counts(j().files).failed}
                  </Figure>
                </div>
                <div class="figures figures-3">
                  <Figure label="Original">{format_bytes(j().original_bytes)}</Figure>
                  <Figure label="Restored">{format_bytes(j().restored_bytes)}</Figure>
                  <Figure label="Overwrite">{capitalise(j().overwrite_behavior)}</Figure>
                </div>
              </section>
              <section class="card detail-card">
                <FilesHeader
                  shown={visible().length}
                  hidden={files().filter((f) => is_system_file(f.file_path)).length}
                  show_system={show_system()}
                  toggle={() => set_show_system(!show_system())}
                />
                <ErrorBox message={open_error()} />
                <ul class="restore-files">
                  <For each={visible()}>
                    {(f) => (
                      <li classList={{ "row-failed": f.status === "failed" }} data-testid="restore-file-row">
                        <span class="restore-path" title={visible_text(f.file_path)}>
                          <span class="narrow-only-inline">
                            <VisibleName name={short_path(f.file_path)} />
                          </span>
                          <span class="wide-only-inline">
                            <VisibleName name={f.file_path} />
                          </span>
                        </span>
                        <span class="small file-block-line">
                          <span class={`hue-${file_status_tone(f.status)}`}>{display_file_status(f.status)}</span>
                          <span>{format_bytes(f.original_size)}</span>
                          <span>
                            {f.chunks_completed}/{f.total_chunks} chunks
                          </span>
                          <Show when={f.status === "completed"}>
                            <button type="button" class="btn btn-ghost btn-small open-button" onClick={() => void open(j(), f)}>
                              <ExternalLinkIcon />
                              Open
                            </button>
                          </Show>
                        </span>
                        <Show when={f.status === "failed"}>
                          <span class="small hue-error file-reason" data-testid="restore-file-reason">
                            {f.error_message ?? "No reason was recorded."}
                          </span>
                        </Show>
                      </li>
                    )}
                  </For>
                </ul>
              </section>
            </>
          );
        })()}
      </DetailState>
    </div>
  );
}
