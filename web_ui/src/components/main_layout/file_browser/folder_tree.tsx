// The catalogue as folders: every level in code-point order of its names, folders among
// files; a folder can be selected or restored whole.
import { For, Show, createEffect, createSignal } from "solid-js";
import { format_bytes } from "../../../helpers/format";
import { ChevronIcon, FolderIcon, RestoreIcon } from "../../common/icons";
import type { Browser } from "./browser_state";
import { FileTypeIcon } from "./file_icon";
import {
  collect_files_from_tree,
  folder_check_state,
  newest_selections,
  tree_entries,
  type FileTree,
  type FileTreeNode,
} from "./file_logic";
import { VersionRow } from "./versions";
import { VisibleName } from "../../common/visible_name";

const INDENT = 16;
const indent = (depth: number) => depth * INDENT + 8;

// Which rows are open, by their path in the tree: the tree is rebuilt whenever the list
// changes (a version binned, a search typed), and the rows the user opened stay open.
interface OpenRows {
  is_open(key: string): boolean;
  toggle(key: string): void;
}

export function FolderTreeView(props: { b: Browser; tree: FileTree }) {
  const [open, set_open] = createSignal<ReadonlySet<string>>(new Set());
  const rows: OpenRows = {
    is_open: (key) => open().has(key),
    toggle(key) {
      const next = new Set(open());
      if (!next.delete(key)) next.add(key);
      set_open(next);
    },
  };
  return (
    <div class="tree" data-testid="folder-tree">
      <TreeNodeList b={props.b} rows={rows} nodes={props.tree} depth={0} parent="" />
    </div>
  );
}

function TreeNodeList(props: { b: Browser; rows: OpenRows; nodes: FileTree; depth: number; parent: string }) {
  return (
    <For each={tree_entries(props.nodes)}>
      {(node) => <TreeNodeView b={props.b} rows={props.rows} node={node} depth={props.depth} parent={props.parent} />}
    </For>
  );
}

function TreeNodeView(props: { b: Browser; rows: OpenRows; node: FileTreeNode; depth: number; parent: string }) {
  const b = props.b;
  const node = props.node;
  // "\0" cannot stand in a name, so the keys of two rows never meet.
  const key = `${props.parent}\0${node.kind}:${node.name}`;
  const expanded = () => props.rows.is_open(key);
  const set_expanded = (_: boolean) => props.rows.toggle(key);
  if (node.kind === "Folder") {
    const files = collect_files_from_tree(node.children);
    const ids = files.map((f) => f.file_id);
    const state = () => folder_check_state(ids, b.selection.ids());
    let box: HTMLInputElement | undefined;
    createEffect(() => {
      if (box) box.indeterminate = state().indeterminate;
    });
    return (
      <div class="tree-node">
        <div class="tree-row folder-row" style={`padding-left: ${indent(props.depth)}px; min-height: 44px`} data-testid="folder-row">
          <input
            ref={box}
            type="checkbox"
            aria-label={`Select folder ${node.name}`}
            checked={state().checked}
            onChange={(e) => b.selection.select(ids, e.currentTarget.checked)}
          />
          <button type="button" class="tree-toggle" aria-expanded={expanded()} onClick={() => set_expanded(!expanded())}>
            <span class="chevron" classList={{ turned: expanded() }}>
              <ChevronIcon dir="right" />
            </span>
            <span class="hue-warning">
              <FolderIcon />
            </span>
            <VisibleName class="tree-name" name={node.name} />
            <span class="muted small">{files.length}</span>
          </button>
          <button
            type="button"
            class="btn btn-ghost btn-small"
            title="Restore folder"
            aria-label="Restore folder"
            onClick={(e) => {
              e.stopPropagation();
              b.restore.open(newest_selections(files));
            }}
          >
            <RestoreIcon />
            <span class="wide-only-inline">Restore</span>
          </button>
        </div>
        <Show when={expanded()}>
          <TreeNodeList b={b} rows={props.rows} nodes={node.children} depth={props.depth + 1} parent={key} />
        </Show>
      </div>
    );
  }
  const f = node.file;
  const selected = () => b.selection.ids().has(f.file_id);
  return (
    <div class="tree-node">
      <div
        class="tree-row file-row"
        classList={{ selected: selected() }}
        style={`padding-left: ${indent(props.depth)}px; min-height: 44px`}
      >
        <input
          type="checkbox"
          data-testid="file-checkbox"
          aria-label={`Select ${node.name}`}
          checked={selected()}
          onChange={() => b.selection.toggle(f.file_id)}
        />
        <button type="button" class="tree-toggle tree-file" aria-expanded={expanded()} onClick={() => set_expanded(!expanded())}>
          <FileTypeIcon name={node.name} />
          <span class="tree-file-text">
            <VisibleName class="tree-name" name={node.name} />
            <span class="muted small narrow-only-inline">{format_bytes(f.size)}</span>
          </span>
          <span class="muted small wide-only-inline tree-size">{format_bytes(f.size)}</span>
          <span class="badge">{f.versions.length}</span>
        </button>
      </div>
      <Show when={expanded()}>
        <div class="versions-block" style={`padding-left: ${indent(props.depth + 1) + 28}px`}>
          <For each={f.versions}>{(v) => <VersionRow b={b} file={f} v={v} />}</For>
        </div>
      </Show>
    </div>
  );
}
