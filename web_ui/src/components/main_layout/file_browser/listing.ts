// The file browser's lists and their conversations with the native side: the configurations,
// the pages of the open configuration's catalogue and its bin, and the commands that move
// versions in and out of the bin.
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
import type { DecryptedBackupConfigWithRemoteStorage } from "../../../records/backup_config";
import type { BackedUpFile, FileVersionSummary, ListBackedUpFilesResponse } from "../../../records/files";
import type { AppState } from "../../../state/context";
import { when_unlocked } from "../loading";
import { without_version, type ViewMode } from "./file_logic";

type Config = DecryptedBackupConfigWithRemoteStorage;

export const FIRST_PAGE = 50;
export const FOLDER_PAGE = 200;

// What the lists need of the browser's other parts: the view's mode and search, which
// opening and leaving a configuration reset with the selection.
export interface ListingHooks {
  view_mode: () => ViewMode;
  set_view_mode: (mode: ViewMode) => void;
  set_search_query: (q: string) => void;
  clear_selection: () => void;
}

export function create_listing(app: AppState, hooks: ListingHooks) {
  const [configs, set_configs] = createSignal<Config[]>([]);
  const [selected_config, set_selected_config] = createSignal<Config>();
  const [files, set_files] = createSignal<BackedUpFile[]>([]);
  const [bin_files, set_bin_files] = createSignal<BackedUpFile[]>([]);
  const [loading, set_loading] = createSignal(false);
  const [loading_more, set_loading_more] = createSignal(false);
  const [next_cursor, set_next_cursor] = createSignal<number[]>();
  const [has_more, set_has_more] = createSignal(false);
  const [total_files, set_total_files] = createSignal<number>();
  const [auto_fetching, set_auto_fetching] = createSignal(false);

  // Bumped when a configuration is opened or left: replies of an older generation are dropped.
  let generation = 0;
  // Bumped whenever the file list is replaced: pages asked for an older list are dropped.
  let list_epoch = 0;
  // The one page request in flight (Load More, the folder loop or the refresh).
  let in_flight: Promise<unknown> | undefined;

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
    hooks.set_search_query("");
    hooks.clear_selection();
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
    if (untrack(hooks.view_mode) === "Folder") fetch_rest();
  }

  function back() {
    generation++;
    list_epoch++;
    batch(() => {
      set_selected_config(undefined);
      reset_listing();
      hooks.set_view_mode("List");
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
  function fetch_rest() {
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

  // Moves every version of each file to the bin, one file after the other; those moved leave
  // the list. True when the configuration is still open afterwards.
  async function move_files_to_bin(targets: BackedUpFile[]): Promise<boolean> {
    const c = selected_config();
    if (!c) return false;
    const gen = generation;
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
    return still_open(gen);
  }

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
    auto_fetching,
    open_config,
    back,
    load_more,
    fetch_rest,
    bin_version,
    unbin_version,
    move_files_to_bin,
  };
}

export type Listing = ReturnType<typeof create_listing>;
