// The history of backup and restore jobs, ten a page, narrowed on the shown page by a search
// and a status filter. Choosing a row shows the job's detail in place of the list.
import { For, Match, Show, Switch, createEffect, createSignal, untrack, type JSX } from "solid-js";
import { list_backup_jobs, list_restore_jobs } from "../../../bridge/commands";
import type { IpcResult } from "../../../bridge/ipc";
import { format_local_datetime } from "../../../helpers/dates";
import { format_bytes } from "../../../helpers/format";
import { format_int } from "../../../helpers/numbers";
import { short_path } from "../../../helpers/paths";
import type { DecryptedBackupConfigWithRemoteStorage } from "../../../records/backup_config";
import type { BackupJobSummary } from "../../../records/jobs";
import type { RestoreJobSummary } from "../../../records/restores";
import type { Instant } from "../../../records/rfc3339";
import { use_app } from "../../../state/context";
import { CrossIcon, SearchIcon } from "../../common/icons";
import { Chips, Pill, SkeletonRows } from "../view_widgets";
import { BackupJobDetailView, RestoreJobDetailView } from "./job_details";
import {
  PAGE_SIZE,
  REPORT_FILTERS,
  backup_report_identity,
  backup_report_matches_query,
  backup_row_figures,
  display_job_status,
  list_pill_tone,
  page_count,
  paging_text,
  report_duration_label,
  report_status_matches,
  short_job_id,
  type BackupReportIdentity,
  type ReportStatusFilter,
} from "./reports";
import { visible_text } from "../../../helpers/visible_name";
import { VisibleName } from "../../common/visible_name";

type Config = DecryptedBackupConfigWithRemoteStorage;
type Kind = "backup" | "restore";

export function ReportsTab(props: { configs: Config[] }) {
  const [kind, set_kind] = createSignal<Kind>("backup");
  const [backup_job, set_backup_job] = createSignal<string>();
  const [restore_job, set_restore_job] = createSignal<string>();
  const pick = (k: Kind) => {
    set_kind(k);
    set_backup_job(undefined);
    set_restore_job(undefined);
  };
  const kinds: { key: Kind; label: string }[] = [
    { key: "backup", label: "Backup reports" },
    { key: "restore", label: "Restore reports" },
  ];
  return (
    <div class="stack">
      <div class="segmented" role="group" aria-label="Report kind">
        <For each={kinds}>
          {(k) => (
            <button type="button" classList={{ active: kind() === k.key }} aria-pressed={kind() === k.key} onClick={() => pick(k.key)}>
              {k.label}
            </button>
          )}
        </For>
      </div>
      <Switch>
        <Match when={kind() === "restore" && restore_job()}>
          {(id) => <RestoreJobDetailView job_id={id()} configs={props.configs} on_back={() => set_restore_job(undefined)} />}
        </Match>
        <Match when={kind() === "restore"}>
          <RestoreJobsList configs={props.configs} on_select={set_restore_job} />
        </Match>
        <Match when={backup_job()}>
          {(id) => <BackupJobDetailView job_id={id()} configs={props.configs} on_back={() => set_backup_job(undefined)} />}
        </Match>
        <Match when={true}>
          <BackupJobsList configs={props.configs} on_select={set_backup_job} />
        </Match>
      </Switch>
    </div>
  );
}

interface Job {
  id: string;
  backup_config_id: string;
  status: string;
  started_at: Instant;
  completed_at?: Instant;
}

interface ListShape<J extends Job> {
  noun: Kind;
  load: (page: number) => Promise<IpcResult<{ jobs: J[]; total_count: number }>>;
  testid: string;
  // Header cells and row cells of the wide table, after Status, Backup and Started.
  figure_heads: string[];
  figures: (job: J) => JSX.Element[];
  // The small items of a narrow row, after "{} files".
  narrow_items: (job: J) => JSX.Element[];
}

function JobList<J extends Job>(props: { configs: Config[]; on_select: (id: string) => void; shape: ListShape<J> }) {
  const app = use_app();
  const shape = props.shape;
  const [jobs, set_jobs] = createSignal<J[]>([]);
  const [total, set_total] = createSignal(0);
  const [page, set_page] = createSignal(1);
  const [loading, set_loading] = createSignal(true);
  const [query, set_query] = createSignal("");
  const [filter, set_filter] = createSignal<ReportStatusFilter>("All");
  // Only the latest request's reply is shown: an older page arriving late is dropped.
  let request = 0;

  createEffect(() => {
    if (!app.unlocked()) return;
    page();
    set_loading(true);
    const mine = ++request;
    const asked = untrack(page);
    void shape.load(asked).then((r) => {
      if (mine !== request) return;
      if (r.ok) {
        set_jobs(r.value.jobs);
        set_total(r.value.total_count);
      } else console.warn(`Failed to list ${shape.noun} jobs: ${r.error}`);
      set_loading(false);
    });
  });

  const identity = (j: J) => backup_report_identity(props.configs, j.backup_config_id);
  const visible = () =>
    jobs()
      .filter((j) => report_status_matches(j.status, filter()))
      .filter((j) => backup_report_matches_query(query(), identity(j), j.status, format_local_datetime(j.started_at), j.id));
  const pages = () => page_count(total());

  return (
    <Switch>
      <Match when={loading()}>
        <div class="card list-card">
          <SkeletonRows count={3} />
        </div>
      </Match>
      <Match when={jobs().length === 0}>
        <div class="card empty-card">
          <p class="muted">No {shape.noun} jobs found.</p>
        </div>
      </Match>
      <Match when={true}>
        <div class="card list-card" data-testid={`${shape.noun}-reports`}>
          <div class="toolbar">
            <div class="search-field">
              <SearchIcon />
              <input
                type="text"
                placeholder={`Search ${shape.noun} reports...`}
                aria-label={`Search ${shape.noun} reports`}
                value={query()}
                onInput={(e) => set_query(e.currentTarget.value)}
              />
              <Show when={query() !== ""}>
                <button type="button" class="clear-button" aria-label="Clear search" onClick={() => set_query("")}>
                  <CrossIcon />
                </button>
              </Show>
            </div>
            <Chips
              label="Status filter"
              items={REPORT_FILTERS.map((f) => ({ value: f.filter, label: f.label }))}
              current={filter()}
              on_pick={set_filter}
            />
          </div>
          <table class="report-table wide-only-table">
            <thead>
              <tr>
                <th class="col-status">Status</th>
                <th>Backup</th>
                <th class="col-started">Started</th>
                <For each={shape.figure_heads}>{(h) => <th class="col-figure">{h}</th>}</For>
                <th class="col-duration">Duration</th>
                <th class="col-job">Job</th>
              </tr>
            </thead>
            <tbody>
              <For each={visible()}>
                {(j) => (
                  <tr class="report-row" data-testid={shape.testid} tabIndex={0} onClick={() => props.on_select(j.id)}>
                    <td>
                      <Pill tone={list_pill_tone(j.status)}>{display_job_status(j.status)}</Pill>
                    </td>
                    <td>
                      <IdentityCell identity={identity(j)} />
                    </td>
                    <td class="nowrap">{format_local_datetime(j.started_at)}</td>
                    <For each={shape.figures(j)}>{(cell) => <td class="col-figure">{cell}</td>}</For>
                    <td class="col-duration nowrap">{report_duration_label(j.started_at, j.completed_at)}</td>
                    <td class="col-job mono">{short_job_id(j.id)}</td>
                  </tr>
                )}
              </For>
            </tbody>
          </table>
          <ul class="report-cards narrow-only-list">
            <For each={visible()}>
              {(j) => (
                <li>
                  <button type="button" class="report-card" data-testid={shape.testid} onClick={() => props.on_select(j.id)}>
                    <span class="report-card-top">
                      <Pill tone={list_pill_tone(j.status)}>{display_job_status(j.status)}</Pill>
                      <span class="muted small">{format_local_datetime(j.started_at)}</span>
                    </span>
                    <VisibleName class="strong" name={identity(j).backup} />
                    <span class="muted small">
                      <VisibleName name={short_path(identity(j).source)} /> • {identity(j).storage}
                    </span>
                    <span class="report-items">
                      <For each={shape.narrow_items(j)}>{(item) => <span>{item}</span>}</For>
                      <span class="mono">Job {short_job_id(j.id)}</span>
                    </span>
                  </button>
                </li>
              )}
            </For>
          </ul>
          <Show when={visible().length === 0}>
            <p class="muted no-match">No {shape.noun} reports match the current filters.</p>
          </Show>
        </div>
        <Show when={pages() > 1}>
          <nav class="pager" aria-label="Pages">
            <button type="button" class="btn btn-secondary btn-small" disabled={page() <= 1} onClick={() => set_page(page() - 1)}>
              Prev
            </button>
            <span class="pager-text">{paging_text(page(), total())}</span>
            <button type="button" class="btn btn-secondary btn-small" disabled={page() >= pages()} onClick={() => set_page(page() + 1)}>
              Next
            </button>
          </nav>
        </Show>
      </Match>
    </Switch>
  );
}

function IdentityCell(props: { identity: BackupReportIdentity }) {
  return (
    <div class="identity">
      <VisibleName class="strong" name={props.identity.backup} />
      <span class="muted small" title={visible_text(props.identity.source)}>
        <VisibleName name={short_path(props.identity.source)} /> -&gt; {props.identity.storage}
      </span>
    </div>
  );
}

export function BackupJobsList(props: { configs: Config[]; on_select: (id: string) => void }) {
  const app = use_app();
  const figures = (j: BackupJobSummary) => backup_row_figures(j, app.backup_progress());
  const shape: ListShape<BackupJobSummary> = {
    noun: "backup",
    load: (page) => list_backup_jobs({ page, page_size: PAGE_SIZE }),
    testid: "backup-report-row",
    figure_heads: ["Files", "Stored", "Saved"],
    figures: (j) => [
      <>{format_int(figures(j).files)}</>,
      <>{format_bytes(figures(j).stored)}</>,
      <span class="hue-success">{figures(j).savings}</span>,
    ],
    narrow_items: (j) => [
      <>{figures(j).files} files</>,
      <>{format_bytes(figures(j).stored)} stored</>,
      <span class="hue-success">{figures(j).savings}</span>,
    ],
  };
  return <JobList configs={props.configs} on_select={props.on_select} shape={shape} />;
}

export function RestoreJobsList(props: { configs: Config[]; on_select: (id: string) => void }) {
  const shape: ListShape<RestoreJobSummary> = {
    noun: "restore",
    load: (page) => list_restore_jobs({ page, page_size: PAGE_SIZE }),
    testid: "restore-report-row",
    figure_heads: ["Files", "Restored"],
    figures: (j) => [<>{format_int(j.total_files)}</>, <>{format_bytes(j.restored_bytes)}</>],
    narrow_items: (j) => [<>{j.total_files} files</>, <>{format_bytes(j.restored_bytes)} restored</>],
  };
  return <JobList configs={props.configs} on_select={props.on_select} shape={shape} />;
}
