// The file browser's state, in parts by job: `listing` (the configurations, the open one's
// pages and bin, in listing.ts), `view` (how the list is shown: mode, search, filters, sort),
// `selection` (the files ticked for bulk actions), `restore` (the restore dialog's request)
// and `bulk` (the actions on the selection).
import { batch, createEffect, createSignal, on, untrack } from "solid-js";
import { is_this_computer } from "../../../helpers/devices";
import type { AppState } from "../../../state/context";
import {
  newest_selections,
  selected_files,
  type FileTypeGroup,
  type RestoreSelection,
  type SortDirection,
  type SortField,
  type ViewMode,
} from "./file_logic";
import { create_listing, type Listing } from "./listing";

export interface RestoreRequest {
  config_id: string;
  selections: RestoreSelection[];
}

function create_view() {
  const [mode, set_mode] = createSignal<ViewMode>("List");
  const [search_query, set_search_query] = createSignal("");
  const [type_filter, set_type_filter] = createSignal<FileTypeGroup>("All");
  const [show_system, set_show_system] = createSignal(false);
  const [sort_field, set_sort_field] = createSignal<SortField>("Name");
  const [sort_dir, set_sort_dir] = createSignal<SortDirection>("Ascending");
  return {
    mode,
    set_mode,
    search_query,
    set_search_query,
    type_filter,
    set_type_filter,
    show_system,
    set_show_system,
    sort_field,
    sort_dir,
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

function create_selection() {
  const [ids, set_ids] = createSignal<ReadonlySet<string>>(new Set());
  return {
    ids,
    toggle(id: string) {
      const next = new Set(ids());
      if (next.has(id)) next.delete(id);
      else next.add(id);
      set_ids(next);
    },
    select(of: readonly string[], on: boolean) {
      const next = new Set(ids());
      for (const id of of)
        if (on) next.add(id);
        else next.delete(id);
      set_ids(next);
    },
    clear: () => set_ids(new Set<string>()),
  };
}
type Selection = ReturnType<typeof create_selection>;

function create_restore(app: AppState, listing: Listing, selection: Selection) {
  const [request, set_request] = createSignal<RestoreRequest>();
  return {
    request,
    open(selections: RestoreSelection[]) {
      const id = listing.selected_config()?.config_id;
      if (id && selections.length > 0) set_request({ config_id: id, selections });
    },
    close(started: boolean) {
      set_request(undefined);
      if (started) selection.clear();
    },
    is_current_device() {
      const c = listing.selected_config();
      return c !== undefined && is_this_computer(c, app.session().machine_id);
    },
  };
}
type Restore = ReturnType<typeof create_restore>;

function create_bulk(listing: Listing, selection: Selection, restore: Restore) {
  const [pending, set_pending] = createSignal(false);
  const targets = () => selected_files(selection.ids(), listing.files());
  return {
    pending,
    restore: () => restore.open(newest_selections(targets())),
    async move_to_bin() {
      const chosen = targets();
      if (!listing.selected_config() || chosen.length === 0 || pending()) return;
      set_pending(true);
      if (await listing.move_files_to_bin(chosen)) selection.clear();
      set_pending(false);
    },
  };
}

export function create_browser(app: AppState) {
  const view = create_view();
  const selection = create_selection();
  const listing = create_listing(app, {
    view_mode: view.mode,
    set_view_mode: view.set_mode,
    set_search_query: view.set_search_query,
    clear_selection: selection.clear,
  });
  const restore = create_restore(app, listing, selection);
  const bulk = create_bulk(listing, selection, restore);

  // A search covers every file of the configuration, not only the pages already shown.
  createEffect(
    on(
      view.search_query,
      (q) => {
        if (q.trim() !== "") untrack(listing.fetch_rest);
      },
      { defer: true },
    ),
  );
  createEffect(
    on(
      view.mode,
      (mode) => {
        if (mode === "Folder") untrack(listing.fetch_rest);
        if (mode === "Bin") selection.clear();
      },
      { defer: true },
    ),
  );

  return { listing, view, selection, restore, bulk };
}

export type Browser = ReturnType<typeof create_browser>;
