// The versions of a file (restore one, or move it to the bin) and the bin itself (bring a
// version back). No action asks for confirmation; failures go to the console.
import { For, Show, createSignal } from "solid-js";
import { format_local_datetime } from "../../../helpers/dates";
import { format_bytes } from "../../../helpers/format";
import type { BackedUpFile, FileVersionSummary } from "../../../records/files";
import { BinIcon, RestoreIcon } from "../../common/icons";
import type { Browser } from "./browser_state";
import { FileTypeIcon } from "./file_icon";
import { file_name_of, relative_path, selection_of, version_status_text } from "./file_logic";
import { visible_text } from "../../../helpers/visible_name";
import { VisibleName } from "../../common/visible_name";

export function VersionRow(props: { b: Browser; file: BackedUpFile; v: FileVersionSummary }) {
  const [moving, set_moving] = createSignal(false);
  const restore = (e: MouseEvent) => {
    e.stopPropagation();
    props.b.restore.open([selection_of(props.file, props.v)]);
  };
  const bin = async (e: MouseEvent) => {
    e.stopPropagation();
    if (moving()) return;
    set_moving(true);
    await props.b.listing.bin_version(props.v);
    set_moving(false);
  };
  return (
    <div class="version-row" data-testid="version-row" onClick={(e) => e.stopPropagation()}>
      <div class="version-desktop wide-only-flex">
        <span class="badge version-badge">v{props.v.version}</span>
        <span class="version-size">{format_bytes(props.v.size)}</span>
        <span class="version-status mono" classList={{ "hue-error": "reason" in props.v.status }}>
          {version_status_text(props.v.status)}
        </span>
        <span class="version-date muted">{format_local_datetime(props.v.created_at)}</span>
        <span class="version-actions">
          <button type="button" class="btn btn-ghost btn-small" data-testid="version-restore-button" onClick={restore}>
            <RestoreIcon />
            Restore
          </button>
          <button type="button" class="btn btn-danger btn-small" disabled={moving()} onClick={bin}>
            <BinIcon />
            {moving() ? "..." : "Delete"}
          </button>
        </span>
      </div>
      <div class="version-mobile narrow-only-flex">
        <div class="version-lines">
          <span>
            <span class="badge version-badge">v{props.v.version}</span> {format_bytes(props.v.size)}
          </span>
          <span class="muted small">{format_local_datetime(props.v.created_at)}</span>
        </div>
        <button type="button" class="square-button" aria-label="Restore version" onClick={restore}>
          <RestoreIcon />
        </button>
        <button type="button" class="square-button danger" aria-label="Move version to bin" disabled={moving()} onClick={bin}>
          {moving() ? "..." : <BinIcon />}
        </button>
      </div>
    </div>
  );
}

function BinVersionRow(props: { b: Browser; v: FileVersionSummary }) {
  const [restoring, set_restoring] = createSignal(false);
  const restore = async (e: MouseEvent) => {
    e.stopPropagation();
    set_restoring(true);
    await props.b.listing.unbin_version(props.v);
    set_restoring(false);
  };
  return (
    <div class="version-row bin-version" data-testid="bin-version-row">
      <span class="badge badge-error">v{props.v.version}</span>
      <span class="version-size">{format_bytes(props.v.size)}</span>
      <span class="version-date muted">{format_local_datetime(props.v.created_at)}</span>
      <button type="button" class="btn btn-secondary btn-small" disabled={restoring()} onClick={restore}>
        <RestoreIcon />
        {restoring() ? "Restoring..." : "Restore"}
      </button>
    </div>
  );
}

export function BinFileList(props: { b: Browser; files: BackedUpFile[]; source_directory: string }) {
  const [expanded, set_expanded] = createSignal<string>();
  return (
    <div class="bin-list" data-testid="bin-list">
      <p class="note bin-note">Items in the bin will be permanently deleted after the retention period expires.</p>
      <For each={props.files}>
        {(f) => {
          const rel = relative_path(f.path, props.source_directory);
          return (
            <div class="bin-file">
              <button
                type="button"
                class="bin-row"
                aria-expanded={expanded() === f.file_id}
                onClick={() => set_expanded(expanded() === f.file_id ? undefined : f.file_id)}
              >
                <FileTypeIcon name={file_name_of(rel)} dim />
                <span class="file-path ellipsis" title={visible_text(f.path)}>
                  <VisibleName name={rel} />
                </span>
                <span class="muted small">{format_bytes(f.size)}</span>
                <span class="badge badge-error">{f.versions.length}</span>
              </button>
              <Show when={expanded() === f.file_id}>
                <div class="versions-block">
                  <For each={f.versions}>{(v) => <BinVersionRow b={props.b} v={v} />}</For>
                </div>
              </Show>
            </div>
          );
        }}
      </For>
    </div>
  );
}
