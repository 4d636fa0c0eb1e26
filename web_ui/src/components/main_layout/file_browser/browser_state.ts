// The file browser's state and its conversations with the native side: the configurations,
// the pages of the open configuration's catalogue, the bin, the selection and the restore
// dialog.
//
// Two rules keep the lists honest. A reply for a configuration that is no longer open is
// dropped. "Load More", the folder view's fetching loop and the refresh after a restore from
// the bin share one in-flight guard, and a page is appended only to the list it was asked
// for, so no page lands twice.
import { batch, createEffect, createSignal, on, untrack } from "solid-js";
import {
  list_all_backup_configs,
  list_backed_up_files,
  list_bin_versions,
  move_all_versions_to_bin,
  move_version_to_bin,
  restore_version_from_bin,
} from "../../../bridge/commands";
import type { IpcResult } from "../../../bridge/ipc";
import { is_this_computer } from "../../../helpers/devices";
import type { DecryptedBackupConfigWithRemoteStorage } from "../../../records/backup_config";
import type { BackedUpFile, FileVersionSummary, ListBackedUpFilesResponse } from "../../../records/files";
import type { AppState } from "../../../state/context";
import { when_unlocked } from "../loading";
import {
  newest_selections,
  selected_files,
  without_version,
  type FileTypeGroup,
  type RestoreSelection,
  type SortDirection,
  type SortField,
} from "./file_logic";

type Config = DecryptedBackupConfigWithRemoteStorage;
export type ViewMode = "List" | "Folder" | "Bin";

export const FIRST_PAGE = 50;
export const FOLDER_PAGE = 200;

export interface RestoreRequest {
  config_id: string;
  selections: RestoreSelection[];
}

export function create_browser(app: AppState) {
  const [configs, set_configs] = createSignal<Config[]>([]);
  const [selected_config, set_selected_config] = createSignal<Config>();
  const [files, set_files] = createSignal<BackedUpFile[]>([]);
  const [bin_files, set_bin_files] = createSignal<BackedUpFile[]>([]);
  const [loading, set_loading] = createSignal(false);
  const [loading_more, set_loading_more] = createSignal(false);
  const [next_cursor, set_next_cursor] = createSignal<number[]>();
  const [has_more, set_has_more] = createSignal(false);
  const [total_files, set_total_files] = createSignal<number>();
  const [view_mode, set_view_mode] = createSignal<ViewMode>("List");
  const [search_query, set_search_query] = createSignal("");
  const [type_filter, set_type_filter] = createSignal<FileTypeGroup>("All");
  const [show_system, set_show_system] = createSignal(false);
  const [sort_field, set_sort_field] = createSignal<SortField>("Name");
  const [sort_dir, set_sort_dir] = createSignal<SortDirection>("Ascending");
  const [restore_modal, set_restore_modal] = createSignal<RestoreRequest>();
  const [selected_file_ids, set_selected_file_ids] = createSignal<ReadonlySet<string>>(new Set());
  const [bulk_op_pending, set_bulk_op_pending] = createSignal(false);
  const [auto_fetching, set_auto_fetching] = createSignal(false);

  // Bumped when a configuration is opened or left: replies of an older generation are dropped.
  let generation = 0;
  // Bumped whenever the file list is replaced: pages asked for an older list are dropped.
  let list_epoch = 0;
  // The one page request in flight (Load More, the folder loop or the refresh).
  let in_flight: Promise<unknown> | undefined;

  const config_id = () => selected_config()?.config_id;
  const still_open = (gen: number) => gen === generation;

  // Runs one page request and what it does with the reply as one turn of the guard: the next
  // request reads the paging only after the last reply has written it.
  async function guarded<T>(turn: () => Promise<T>): Promise<T> {
    while (in_flight) await in_flight;
    const p = turn();
    in_flight = p;
    try {
      return await p;
    } finally {
      if (in_flight === p) in_flight = undefined;
    }
  }

  // Appends a page to the list it was asked for; false when it was not appended.
  function append_page(gen: number, epoch: number, r: IpcResult<ListBackedUpFilesResponse>, failure: string): boolean {
    if (!still_open(gen) || epoch !== list_epoch) return false;
    if (!r.ok) {
      console.warn(`${failure}: ${r.error}`);
      return false;
    }
    batch(() => {
      take_paging(r.value);
      set_files([...untrack(files), ...r.value.files]);
    });
    return true;
  }

  function take_paging(r: ListBackedUpFilesResponse) {
    set_has_more(r.has_more);
    set_next_cursor(r.next_cursor);
  }

  async function refresh_bin(gen: number, id: string, warn: boolean) {
    const r = await list_bin_versions(id);
    if (!still_open(gen)) return;
    if (r.ok) set_bin_files(r.value.files);
    else if (warn) console.warn(`Failed to load bin files: ${r.error}`);
  }

  // What opening a configuration and going back both empty; the type filter, the system
  // toggle and the sort stay.
  function reset_listing() {
    set_files([]);
    set_bin_files([]);
    set_next_cursor(undefined);
    set_has_more(false);
    set_total_files(undefined);
    set_search_query("");
    set_selected_file_ids(new Set<string>());
  }

  async function open_config(c: Config) {
    const gen = ++generation;
    list_epoch++;
    batch(() => {
      set_selected_config(c);
      set_loading(true);
      reset_listing();
    });
    const epoch = list_epoch;
    const r = await list_backed_up_files({ backup_config_id: c.config_id, limit: FIRST_PAGE });
    if (!still_open(gen)) return;
    if (r.ok && epoch === list_epoch)
      batch(() => {
        take_paging(r.value);
        set_total_files(r.value.total_files);
        set_files(r.value.files);
      });
    else if (!r.ok) console.warn(`Failed to load files: ${r.error}`);
    await refresh_bin(gen, c.config_id, true);
    if (!still_open(gen)) return;
    set_loading(false);
    // Opened straight into the folder view (a tray navigation from there): fetch the rest.
    if (untrack(view_mode) === "Folder") start_folder_fetch();
  }

  function back() {
    generation++;
    list_epoch++;
    batch(() => {
      set_selected_config(undefined);
      reset_listing();
      set_view_mode("List");
    });
  }

  async function load_more() {
    const c = selected_config();
    const cursor = next_cursor();
    if (!c || cursor === undefined || loading_more() || in_flight) return;
    const gen = generation;
    const epoch = list_epoch;
    set_loading_more(true);
    await guarded(async () => {
      const r = await list_backed_up_files({ backup_config_id: c.config_id, cursor, limit: FIRST_PAGE });
      append_page(gen, epoch, r, "Failed to load more files");
    });
    set_loading_more(false);
  }

  // The folder view and a search need the whole list: fetch the remaining pages one after the
  // other. Leaving the folder view, or clearing the search, does not stop it.
  function start_folder_fetch() {
    const c = selected_config();
    if (!c || !has_more() || auto_fetching()) return;
    const gen = generation;
    set_auto_fetching(true);
    void (async () => {
      let more = true;
      while (more)
        more = await guarded(async () => {
          // Read when the turn starts: a Load More that came first moved the cursor on.
          if (!untrack(has_more) || !still_open(gen)) return false;
          const epoch = list_epoch;
          const cursor = untrack(next_cursor);
          const r = await list_backed_up_files({ backup_config_id: c.config_id, cursor, limit: FOLDER_PAGE });
          return append_page(gen, epoch, r, "Auto-fetch failed") && untrack(has_more);
        });
      set_auto_fetching(false);
    })();
  }

  // ---- selection ----
  const toggle_selected = (id: string) => {
    const next = new Set(selected_file_ids());
    if (next.has(id)) next.delete(id);
    else next.add(id);
    set_selected_file_ids(next);
  };
  const select = (ids: readonly string[], on: boolean) => {
    const next = new Set(selected_file_ids());
    for (const id of ids)
      if (on) next.add(id);
      else next.delete(id);
    set_selected_file_ids(next);
  };
  const clear_selection = () => set_selected_file_ids(new Set<string>());

  // ---- restore dialog ----
  const open_restore = (selections: RestoreSelection[]) => {
    const id = config_id();
    if (id && selections.length > 0) set_restore_modal({ config_id: id, selections });
  };
  const close_restore = (started: boolean) => {
    set_restore_modal(undefined);
    if (started) clear_selection();
  };
  const is_current_device = () => {
    const c = selected_config();
    return c !== undefined && is_this_computer(c, app.session().machine_id);
  };

  // ---- the bin ----
  // Runs one version's bin command; on success, and while its configuration is still open,
  // `then` brings the lists up to date. False when the command failed.
  async function bin_action(
    command: (version_id: string) => Promise<IpcResult<null>>,
    failure: string,
    v: FileVersionSummary,
    then: (gen: number, config_id: string) => Promise<void>,
  ): Promise<boolean> {
    const c = selected_config();
    if (!c) return false;
    const gen = generation;
    const r = await command(v.version_id);
    if (!r.ok) {
      console.warn(`${failure}: ${r.error}`);
      return false;
    }
    if (still_open(gen)) await then(gen, c.config_id);
    return true;
  }

  const bin_version = (v: FileVersionSummary) =>
    bin_action(move_version_to_bin, "Failed to move to bin", v, async (gen, id) => {
      set_files(without_version(files(), v.version_id));
      await refresh_bin(gen, id, false);
    });

  const unbin_version = (v: FileVersionSummary) =>
    bin_action(restore_version_from_bin, "Failed to restore from bin", v, async (gen, id) => {
      set_bin_files(without_version(bin_files(), v.version_id));
      // The refreshed page replaces the list, so its paging replaces the old paging too: a
      // stale cursor would skip or repeat files.
      list_epoch++;
      const epoch = list_epoch;
      await guarded(async () => {
        const page = await list_backed_up_files({ backup_config_id: id });
        if (still_open(gen) && epoch === list_epoch && page.ok)
          batch(() => {
            take_paging(page.value);
            set_total_files(page.value.total_files);
            set_files(page.value.files);
          });
      });
    });

  // ---- bulk actions ----
  const bulk_restore = () => open_restore(newest_selections(selected_files(selected_file_ids(), files())));

  async function bulk_move_to_bin() {
    const c = selected_config();
    const targets = selected_files(selected_file_ids(), files());
    if (!c || targets.length === 0 || bulk_op_pending()) return;
    const gen = generation;
    set_bulk_op_pending(true);
    const moved = new Set<string>();
    for (const f of targets) {
      const r = await move_all_versions_to_bin({ backup_config_id: c.config_id, name_blind_index: f.blind_index });
      if (r.ok) moved.add(f.file_id);
      else console.warn(`Bulk move to bin failed for ${f.file_id}: ${r.error}`);
    }
    if (still_open(gen) && moved.size > 0) {
      set_files(files().filter((f) => !moved.has(f.file_id)));
      await refresh_bin(gen, c.config_id, false);
    }
    if (still_open(gen)) clear_selection();
    set_bulk_op_pending(false);
  }

  // ---- effects ----
  when_unlocked(app, async () => {
    const r = await list_all_backup_configs();
    if (r.ok) set_configs(r.value);
    else console.warn(`FileBrowser: failed to load configs: ${r.error}`);
  });
  // A configuration named by the tray opens once the list holds it; only then is it cleared.
  createEffect(
    on(configs, (list) => {
      const pending = untrack(app.pending_config_id);
      if (list.length === 0 || pending === undefined) return;
      const c = list.find((x) => x.config_id === pending);
      if (!c) return;
      app.set_pending_config_id(undefined);
      void open_config(c);
    }),
  );
  // A search covers every file of the configuration, not only the pages already shown.
  createEffect(
    on(
      search_query,
      (q) => {
        if (q.trim() !== "") untrack(start_folder_fetch);
      },
      { defer: true },
    ),
  );
  createEffect(
    on(
      view_mode,
      (mode) => {
        if (mode === "Folder") untrack(start_folder_fetch);
        if (mode === "Bin") clear_selection();
      },
      { defer: true },
    ),
  );

  return {
    configs,
    selected_config,
    files,
    bin_files,
    loading,
    loading_more,
    next_cursor,
    has_more,
    total_files,
    view_mode,
    set_view_mode,
    search_query,
    set_search_query,
    type_filter,
    set_type_filter,
    show_system,
    set_show_system,
    sort_field,
    sort_dir,
    restore_modal,
    selected_file_ids,
    bulk_op_pending,
    auto_fetching,
    is_current_device,
    open_config,
    back,
    load_more,
    toggle_selected,
    select,
    clear_selection,
    open_restore,
    close_restore,
    bin_version,
    unbin_version,
    bulk_restore,
    bulk_move_to_bin,
    // Clicking the current sort field flips the direction; another field sorts ascending.
    sort_by(field: SortField) {
      if (field === sort_field()) set_sort_dir(sort_dir() === "Ascending" ? "Descending" : "Ascending");
      else
        batch(() => {
          set_sort_field(field);
          set_sort_dir("Ascending");
        });
    },
  };
}

export type Browser = ReturnType<typeof create_browser>;
