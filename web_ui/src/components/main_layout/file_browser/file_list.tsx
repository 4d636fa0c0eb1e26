// The open configuration's files: the header with its view switch, search, type chips and
// sort; the list (a table from 768 px, a compact list below), the folder tree or the bin; the
// bulk bar and the paging footer. Long lists draw only the rows in view.
import { For, Match, Show, Switch, createMemo, createSignal, onMount, type Accessor, type JSX } from "solid-js";
import { format_local_datetime } from "../../../helpers/dates";
import { format_bytes } from "../../../helpers/format";
import type { BackedUpFile } from "../../../records/files";
import { CrossIcon, SearchIcon } from "../../common/icons";
import { Spinner } from "../../common/widgets";
import { Chips } from "../view_widgets";
import type { Browser } from "./browser_state";
import { FileTypeIcon } from "./file_icon";
import {
  ROW_HEIGHT,
  ROW_HEIGHT_NARROW,
  TYPE_CHIPS,
  build_file_tree,
  bulk_text,
  file_name_of,
  filter_files,
  footer_text,
  search_scope_text,
  last_version,
  relative_path,
  sort_files,
  visible_window,
  type SortField,
  type ViewMode,
} from "./file_logic";
import { FolderTreeView } from "./folder_tree";
import { BinFileList, VersionRow } from "./versions";
import { visible_text } from "../../../helpers/visible_name";
import { VisibleName } from "../../common/visible_name";

const SORT_FIELDS: readonly SortField[] = ["Name", "Size", "Date"];

export function FileListView(props: { b: Browser }) {
  const b = props.b;
  const source = () => b.listing.selected_config()?.source_directory ?? "";
  // A fresh array on every change: the renderers see a new snapshot each time.
  const visible = createMemo(() => {
    const list = filter_files(b.listing.files(), b.view.search_query(), b.view.type_filter(), b.view.show_system());
    sort_files(list, b.view.sort_field(), b.view.sort_dir());
    return list;
  });
  return (
    <div class="file-list-view">
      <FileListHeader b={b} />
      <Show when={b.view.mode() !== "Bin"}>
        <BulkActionBar b={b} />
      </Show>
      <SearchProgress b={b} />
      <div class="file-content">
        <Switch>
          <Match when={b.view.mode() === "Bin"}>
            <Show when={b.listing.bin_files().length > 0} fallback={<EmptyFiles text="Bin is empty" />}>
              <BinFileList
                b={b}
                files={filter_files(b.listing.bin_files(), b.view.search_query(), b.view.type_filter(), b.view.show_system())}
                source_directory={source()}
              />
            </Show>
          </Match>
          <Match when={b.view.mode() === "Folder"}>
            <FolderContent b={b} source={source()} />
          </Match>
          <Match when={true}>
            <Show
              when={visible().length > 0}
              fallback={
                <Show when={b.view.search_query() !== ""} fallback={<EmptyFiles text="No backed up files found" />}>
                  <Show when={!b.listing.auto_fetching()} fallback={<EmptyFiles text="Searching..." />}>
                    <div class="empty-files">
                      <p>No files matching "{b.view.search_query()}"</p>
                      <button type="button" class="link-button" onClick={() => b.view.set_search_query("")}>
                        Clear search
                      </button>
                    </div>
                  </Show>
                </Show>
              }
            >
              <FileListTableDesktop b={b} files={visible} source={source()} />
              <FileListMobile b={b} files={visible} source={source()} />
            </Show>
          </Match>
        </Switch>
      </div>
      <PaginationFooter b={b} />
    </div>
  );
}

// While a search waits for the pages not loaded yet, and when some could not be loaded, the
// list says how much of the configuration it has looked at.
function SearchProgress(props: { b: Browser }) {
  const b = props.b;
  const text = () => search_scope_text(b.listing.files().length, b.listing.total_files(), b.listing.has_more(), b.listing.auto_fetching());
  return (
    <Show when={b.view.search_query() !== "" && b.view.mode() === "List" && text()}>
      {(t) => (
        <p class="muted small search-progress" role="status" data-testid="search-progress">
          {t()}
        </p>
      )}
    </Show>
  );
}

function EmptyFiles(props: { text: string }) {
  return (
    <div class="empty-files">
      <p class="muted">{props.text}</p>
    </div>
  );
}

// The tree needs every page; none is built while the rest is still coming.
function FolderContent(props: { b: Browser; source: string }) {
  const b = props.b;
  const tree = createMemo(() =>
    b.listing.auto_fetching()
      ? undefined
      : build_file_tree(filter_files(b.listing.files(), b.view.search_query(), b.view.type_filter(), b.view.show_system()), props.source),
  );
  return (
    <Show
      when={tree()}
      fallback={
        <div class="empty-files">
          <Spinner />
          <p class="muted">Loading files for folder view... {b.listing.files().length} loaded</p>
        </div>
      }
    >
      {(t) => (
        <Show when={t().size > 0} fallback={<EmptyFiles text="No backed up files found" />}>
          <FolderTreeView b={b} tree={t()} />
        </Show>
      )}
    </Show>
  );
}

function FileListHeader(props: { b: Browser }) {
  const b = props.b;
  const modes: { mode: ViewMode; label: () => string }[] = [
    { mode: "List", label: () => "List" },
    { mode: "Folder", label: () => "Folder" },
    { mode: "Bin", label: () => (b.listing.bin_files().length === 0 ? "Bin" : `Bin (${b.listing.bin_files().length})`) },
  ];
  const sort_label = (f: SortField) => (f === b.view.sort_field() ? `${f} ${b.view.sort_dir() === "Ascending" ? "↑" : "↓"}` : f);
  return (
    <div class="file-header">
      <div class="file-header-top">
        <nav class="breadcrumb" aria-label="Breadcrumb">
          <button type="button" class="link-button" onClick={b.listing.back}>
            Configs
          </button>
          <span class="muted">/</span>
          <VisibleName class="strong" name={b.listing.selected_config()?.display_name ?? ""} />
        </nav>
        <div class="segmented" role="group" aria-label="View">
          <For each={modes}>
            {(m) => (
              <button
                type="button"
                classList={{
                  active: b.view.mode() === m.mode,
                  "bin-mode": m.mode === "Bin",
                  "bin-full": m.mode === "Bin" && b.listing.bin_files().length > 0,
                }}
                aria-pressed={b.view.mode() === m.mode}
                onClick={() => b.view.set_mode(m.mode)}
              >
                {m.label()}
              </button>
            )}
          </For>
        </div>
      </div>
      <div class="search-field">
        <SearchIcon />
        <input
          type="text"
          placeholder="Search files..."
          aria-label="Search files"
          value={b.view.search_query()}
          onInput={(e) => b.view.set_search_query(e.currentTarget.value)}
        />
        <Show when={b.view.search_query() !== ""}>
          <button type="button" class="clear-button" aria-label="Clear search" onClick={() => b.view.set_search_query("")}>
            <CrossIcon />
          </button>
        </Show>
      </div>
      <div class="filter-row">
        <Chips
          label="File type"
          items={TYPE_CHIPS.map((t) => ({ value: t, label: t }))}
          current={b.view.type_filter()}
          on_pick={b.view.set_type_filter}
        />
        <span class="muted sep" aria-hidden="true">
          ·
        </span>
        <button
          type="button"
          class="toggle-chip"
          classList={{ on: b.view.show_system() }}
          title="Show or hide system files (.DS_Store, node_modules, build artifacts…)"
          onClick={() => b.view.set_show_system(!b.view.show_system())}
        >
          {b.view.show_system() ? "System files: on" : "System files"}
        </button>
        <span class="sort-group">
          <span class="muted small">Sort:</span>
          <For each={SORT_FIELDS}>
            {(f) => (
              <button type="button" class="filter-chip" classList={{ active: f === b.view.sort_field() }} onClick={() => b.view.sort_by(f)}>
                {sort_label(f)}
              </button>
            )}
          </For>
        </span>
      </div>
    </div>
  );
}

// A row's checkbox: a click on it selects, it does not open the row.
function FileCheckbox(props: { b: Browser; file: BackedUpFile; label: string }) {
  return (
    <input
      type="checkbox"
      data-testid="file-checkbox"
      aria-label={`Select ${props.label}`}
      checked={props.b.selection.ids().has(props.file.file_id)}
      onClick={(e) => e.stopPropagation()}
      onChange={() => props.b.selection.toggle(props.file.file_id)}
    />
  );
}

function FileVersions(props: { b: Browser; file: BackedUpFile }) {
  return (
    <div class="versions-block">
      <For each={props.file.versions}>{(v) => <VersionRow b={props.b} file={props.file} v={v} />}</For>
    </div>
  );
}

// The scrolled window of a long list: its height is measured once mounted, its offset on
// every scroll.
function use_window(files: Accessor<BackedUpFile[]>, row_height: number) {
  const [scroll_top, set_scroll_top] = createSignal(0);
  const [viewport_height, set_viewport_height] = createSignal(600);
  let body: HTMLDivElement | undefined;
  onMount(() => {
    if (body && body.clientHeight > 0) set_viewport_height(body.clientHeight);
  });
  const win = () => visible_window(scroll_top(), viewport_height(), row_height, files().length);
  return {
    ref: (el: HTMLDivElement) => (body = el),
    on_scroll: (e: Event) => set_scroll_top((e.currentTarget as HTMLElement).scrollTop),
    win,
    rows: () => files().slice(win().start, win().end),
  };
}

type Window = ReturnType<typeof use_window>;

// Only the rows in view, between spacers that stand for the others.
function WindowedBody(props: { w: Window; testid?: string; children: (f: BackedUpFile) => JSX.Element }) {
  return (
    <div class="file-body" ref={props.w.ref} onScroll={props.w.on_scroll} data-testid={props.testid}>
      <div style={{ height: `${props.w.win().top}px` }} />
      <For each={props.w.rows()}>{props.children}</For>
      <div style={{ height: `${props.w.win().bottom}px` }} />
    </div>
  );
}

function FileListTableDesktop(props: { b: Browser; files: Accessor<BackedUpFile[]>; source: string }) {
  const b = props.b;
  const [expanded, set_expanded] = createSignal<string>();
  const w = use_window(props.files, ROW_HEIGHT);
  const all_selected = () => {
    const sel = b.selection.ids();
    return sel.size > 0 && props.files().every((f) => sel.has(f.file_id));
  };
  const head = (f: SortField, label: string) => (
    <button type="button" class="sort-head" onClick={() => b.view.sort_by(f)}>
      {label}
      {f === b.view.sort_field() ? (b.view.sort_dir() === "Ascending" ? " ▲" : " ▼") : ""}
    </button>
  );
  return (
    <div class="file-table-desktop wide-only-block" data-testid="file-table">
      <div class="file-grid file-grid-head">
        <input
          type="checkbox"
          data-testid="select-all-checkbox"
          aria-label="Select all visible files"
          checked={all_selected()}
          onChange={(e) =>
            b.selection.select(
              props.files().map((f) => f.file_id),
              e.currentTarget.checked,
            )
          }
        />
        {head("Name", "Path")}
        {head("Size", "Size")}
        {head("Date", "Date")}
        <span class="col-ver">Ver</span>
      </div>
      <WindowedBody w={w} testid="file-body">
        {(f) => {
          const rel = relative_path(f.path, props.source);
          const v = last_version(f);
          return (
            <>
              <div
                class="file-grid file-row"
                classList={{ selected: b.selection.ids().has(f.file_id), open: expanded() === f.file_id }}
                role="button"
                tabIndex={0}
                data-testid="file-row"
                onClick={() => set_expanded(expanded() === f.file_id ? undefined : f.file_id)}
              >
                <FileCheckbox b={b} file={f} label={rel} />
                <span class="file-path">
                  <FileTypeIcon name={file_name_of(rel)} />
                  <span class="ellipsis" title={visible_text(f.path)}>
                    <VisibleName name={rel} />
                  </span>
                </span>
                <span class="file-size">{format_bytes(f.size)}</span>
                <span class="file-date muted">{v ? format_local_datetime(v.created_at) : ""}</span>
                <span class="col-ver">
                  <span class="badge">{f.versions.length}</span>
                </span>
              </div>
              <Show when={expanded() === f.file_id}>
                <FileVersions b={b} file={f} />
              </Show>
            </>
          );
        }}
      </WindowedBody>
    </div>
  );
}

function FileListMobile(props: { b: Browser; files: Accessor<BackedUpFile[]>; source: string }) {
  const b = props.b;
  const [expanded, set_expanded] = createSignal<string>();
  const [full_path, set_full_path] = createSignal<string>();
  const w = use_window(props.files, ROW_HEIGHT_NARROW);
  return (
    <div class="file-list-mobile narrow-only-block" data-testid="file-list-mobile">
      <WindowedBody w={w}>
        {(f) => {
          const rel = relative_path(f.path, props.source);
          return (
            <>
              <div
                class="mobile-row"
                classList={{ selected: b.selection.ids().has(f.file_id) }}
                role="button"
                tabIndex={0}
                onClick={() => set_expanded(expanded() === f.file_id ? undefined : f.file_id)}
              >
                <FileCheckbox b={b} file={f} label={rel} />
                <FileTypeIcon name={file_name_of(rel)} />
                <span class="mobile-text">
                  <span
                    class="mobile-path"
                    title={visible_text(f.path)}
                    classList={{ wrap: full_path() === f.file_id, ellipsis: full_path() !== f.file_id }}
                    onClick={(e) => {
                      e.stopPropagation();
                      set_full_path(full_path() === f.file_id ? undefined : f.file_id);
                    }}
                  >
                    <VisibleName name={rel} />
                  </span>
                  <span class="muted small">
                    {format_bytes(f.size)} <span class="badge">{f.versions.length} ver</span>
                  </span>
                </span>
              </div>
              <Show when={expanded() === f.file_id}>
                <FileVersions b={b} file={f} />
              </Show>
            </>
          );
        }}
      </WindowedBody>
    </div>
  );
}

// Its room is kept while nothing is selected: ticking the first file moves no row from
// under the pointer.
function BulkActionBar(props: { b: Browser }) {
  const b = props.b;
  const none = () => b.selection.ids().size === 0;
  return (
    <div
      class="bulk-bar"
      classList={{ "kept-room": none() }}
      inert={none()}
      aria-hidden={none() ? "true" : undefined}
      data-testid={none() ? "bulk-bar-room" : "bulk-action-bar"}
    >
      <span class="strong">
        {bulk_text(b.selection.ids().size, b.listing.files().length, b.listing.total_files(), b.listing.has_more())}
      </span>
      <div class="button-row">
        <button
          type="button"
          class="btn btn-primary btn-small"
          data-testid="bulk-restore-button"
          disabled={b.bulk.pending()}
          onClick={b.bulk.restore}
        >
          Restore
        </button>
        <button
          type="button"
          class="btn btn-danger btn-small"
          data-testid="bulk-move-to-bin-button"
          disabled={b.bulk.pending()}
          onClick={() => void b.bulk.move_to_bin()}
        >
          {b.bulk.pending() ? "Working..." : "Move to Bin"}
        </button>
        <button
          type="button"
          class="btn btn-ghost btn-small"
          data-testid="bulk-clear-button"
          disabled={b.bulk.pending()}
          onClick={b.selection.clear}
        >
          Clear
        </button>
      </div>
    </div>
  );
}

function PaginationFooter(props: { b: Browser }) {
  const b = props.b;
  return (
    <footer class="pagination-footer" data-testid="pagination-footer">
      <span class="muted small" data-testid="footer-text">
        {footer_text(b.listing.files().length, b.listing.total_files(), b.listing.has_more(), b.listing.auto_fetching())}
      </span>
      <Show when={b.listing.has_more() && !b.listing.auto_fetching()}>
        <button
          type="button"
          class="btn btn-secondary btn-small"
          disabled={b.listing.loading_more()}
          onClick={() => void b.listing.load_more()}
        >
          {b.listing.loading_more() ? "Loading..." : "Load More"}
        </button>
      </Show>
    </footer>
  );
}
