// How the file browser classifies, filters, sorts and arranges the catalogue's files, and
// which rows of a long list it draws. All pure.
import { ascii_lower, extension_of, is_system_file } from "../../../helpers/file_names";
import type { BackedUpFile, FileVersionStatus, FileVersionSummary } from "../../../records/files";

// ---- names ----

export function file_name_of(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

// ---- types ----

export type FileTypeGroup = "All" | "Documents" | "Images" | "Videos" | "Audio" | "Archives";
export const TYPE_CHIPS: readonly FileTypeGroup[] = ["All", "Documents", "Images", "Videos", "Audio", "Archives"];

const GROUPS: readonly [FileTypeGroup, ReadonlySet<string>][] = [
  [
    "Documents",
    new Set("pdf doc docx odt pages rtf txt md markdown rst tex xls xlsx ods numbers csv tsv ppt pptx odp key epub mobi".split(" ")),
  ],
  ["Images", new Set("jpg jpeg png gif bmp webp svg ico tiff tif heic heif raw cr2 cr3 nef arw dng avif jxl".split(" "))],
  ["Videos", new Set("mp4 mov avi mkv webm m4v wmv flv 3gp ogv ts mts m2ts vob".split(" "))],
  ["Audio", new Set("mp3 m4a flac wav aac ogg wma opus aiff aif alac ape mid midi".split(" "))],
  ["Archives", new Set("zip tar gz bz2 xz zst rar 7z dmg iso pkg deb rpm".split(" "))],
];

export function file_type_group(path: string): FileTypeGroup {
  const ext = extension_of(file_name_of(path));
  for (const [group, exts] of GROUPS) if (exts.has(ext)) return group;
  return "All";
}

// The icon table disagrees with the groups on purpose ("ts" is code here, a video there).
export type IconKind = "pdf" | "image" | "video" | "audio" | "archive" | "code" | "data" | "text" | "sheet" | "slides" | "other";
const ICONS: readonly [IconKind, ReadonlySet<string>][] = [
  ["pdf", new Set(["pdf"])],
  ["image", new Set("jpg jpeg png gif svg webp bmp ico heic".split(" "))],
  ["video", new Set("mp4 mov avi mkv webm".split(" "))],
  ["audio", new Set("mp3 wav flac aac ogg".split(" "))],
  ["archive", new Set("zip tar gz rar 7z bz2 xz".split(" "))],
  ["code", new Set("rs js ts tsx jsx py go java c cpp h hpp html css scss sh rb swift kt".split(" "))],
  ["data", new Set("json yaml yml toml xml csv ini env".split(" "))],
  ["text", new Set("doc docx txt rtf md odt".split(" "))],
  ["sheet", new Set("xls xlsx ods".split(" "))],
  ["slides", new Set("ppt pptx odp".split(" "))],
];

export function file_icon_kind(name: string): IconKind {
  const ext = extension_of(name);
  for (const [kind, exts] of ICONS) if (exts.has(ext)) return kind;
  return "other";
}

// ---- filter and sort ----

// A file's classes, worked out once: the records are never changed in place, so each page
// appended to the list costs only its own files.
interface FileClasses {
  system: boolean;
  group: FileTypeGroup;
  lower: string;
}
const classes = new WeakMap<BackedUpFile, FileClasses>();
function classes_of(f: BackedUpFile): FileClasses {
  let c = classes.get(f);
  if (!c) {
    c = { system: is_system_file(f.path), group: file_type_group(f.path), lower: f.path.toLowerCase() };
    classes.set(f, c);
  }
  return c;
}

export function filter_files(files: readonly BackedUpFile[], query: string, group: FileTypeGroup, show_system: boolean): BackedUpFile[] {
  const q = query.toLowerCase();
  const has_query = query !== "";
  return files.filter((f) => {
    const c = classes_of(f);
    return (
      // A search shows system files too: looking for ".DS_Store" finds them.
      (show_system || has_query || !c.system) && (group === "All" || c.group === group) && (!has_query || c.lower.includes(q))
    );
  });
}

// Code-point order, which is UTF-8 byte order. JS `<` compares UTF-16 units, which puts an
// astral character ("😀", surrogates D83D DE00) before U+FFFD; in bytes it comes after.
export function compare_code_points(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    let x = a.charCodeAt(i);
    let y = b.charCodeAt(i);
    if (x === y) continue;
    // Surrogates move above the rest of the basic plane, as their code points are.
    if (x >= 0xd800) x += x >= 0xe000 ? -0x800 : 0x2000;
    if (y >= 0xd800) y += y >= 0xe000 ? -0x800 : 0x2000;
    return x - y;
  }
  return a.length - b.length;
}

export type ViewMode = "List" | "Folder" | "Bin";
export type SortField = "Name" | "Size" | "Date";
export type SortDirection = "Ascending" | "Descending";

export const last_version = (f: BackedUpFile): FileVersionSummary | undefined => f.versions[f.versions.length - 1];

// A stable sort whose comparison, not whose result, is reversed for descending: files with
// equal keys keep their input order in both directions.
export function sort_files(files: BackedUpFile[], field: SortField, dir: SortDirection): void {
  const sign = dir === "Descending" ? -1 : 1;
  if (field === "Name") {
    // Below U+D800 code units and code points order alike: only keys holding a surrogate or a
    // character above need the slow comparison.
    const keyed = files.map((f) => {
      const key = classes_of(f).lower;
      return { f, key, high: /[\uD800-\uFFFF]/.test(key) };
    });
    keyed.sort((x, y) => {
      if (x.high || y.high) return sign * compare_code_points(x.key, y.key);
      return x.key === y.key ? 0 : x.key < y.key ? -sign : sign;
    });
    for (let i = 0; i < keyed.length; i++) files[i] = keyed[i].f;
  } else if (field === "Size") {
    files.sort((a, b) => sign * (a.size - b.size));
  } else {
    // Files without a version order before every file with one.
    const when = (f: BackedUpFile) => last_version(f)?.created_at.epoch_ms ?? -Infinity;
    files.sort((a, b) => {
      const x = when(a);
      const y = when(b);
      return sign * (x === y ? 0 : x < y ? -1 : 1);
    });
  }
}

// ---- folder tree ----

export type FileTreeNode = { kind: "Folder"; name: string; children: FileTree } | { kind: "File"; name: string; file: BackedUpFile };
// Keyed by name. A Map keeps insertion order, so drawing and collecting go through
// `tree_entries`, which orders the names by code point.
export type FileTree = Map<string, FileTreeNode>;

const ordered = new WeakMap<FileTree, FileTreeNode[]>();

export function tree_entries(tree: FileTree): FileTreeNode[] {
  let list = ordered.get(tree);
  if (!list || list.length !== tree.size) {
    list = [...tree.keys()].sort(compare_code_points).map((k) => tree.get(k)!);
    ordered.set(tree, list);
  }
  return list;
}

// The path below the source folder: the prefix is removed as plain text (so "/a/Docs2/y"
// under "/a/Docs" gives "2/y"), then one leading "/". Only one: "/a/Docs//x" keeps its empty
// folder, so it never takes the place of "/a/Docs/x" in the tree.
export function relative_path(path: string, source: string): string {
  const rel = path.startsWith(source) ? path.slice(source.length) : path;
  return rel.startsWith("/") ? rel.slice(1) : rel;
}

export function insert_into_tree(tree: FileTree, parts: readonly string[], file: BackedUpFile, from = 0): void {
  if (from >= parts.length) return;
  const name = parts[from];
  if (from === parts.length - 1) {
    // A file replaces whatever had its name, a folder with its contents included.
    tree.set(name, { kind: "File", name, file });
    ordered.delete(tree);
    return;
  }
  let node = tree.get(name);
  if (!node) {
    node = { kind: "Folder", name, children: new Map() };
    tree.set(name, node);
    ordered.delete(tree);
  }
  // Below a file of the same name there is no place: the file being inserted is dropped.
  if (node.kind === "Folder") insert_into_tree(node.children, parts, file, from + 1);
}

export function build_file_tree(files: readonly BackedUpFile[], source: string): FileTree {
  const tree: FileTree = new Map();
  for (const f of files) insert_into_tree(tree, relative_path(f.path, source).split("/"), f);
  return tree;
}

export function collect_files(node: FileTreeNode, out: BackedUpFile[] = []): BackedUpFile[] {
  if (node.kind === "File") out.push(node.file);
  else collect_files_from_tree(node.children, out);
  return out;
}

export function collect_files_from_tree(tree: FileTree, out: BackedUpFile[] = []): BackedUpFile[] {
  for (const node of tree_entries(tree)) collect_files(node, out);
  return out;
}

export function folder_check_state(ids: readonly string[], selected: ReadonlySet<string>): { checked: boolean; indeterminate: boolean } {
  let n = 0;
  for (const id of ids) if (selected.has(id)) n++;
  return { checked: ids.length > 0 && n === ids.length, indeterminate: n > 0 && n < ids.length };
}

// ---- windowing ----

export const ROW_HEIGHT = 36;
export const ROW_HEIGHT_NARROW = 56;
const OVERSCAN = 10;

// Rows start … end − 1 are drawn between two spacers; ten rows beyond either edge.
export function visible_window(
  scroll_top: number,
  viewport_height: number,
  row_height: number,
  n: number,
): { start: number; end: number; top: number; bottom: number } {
  const start = Math.min(Math.max(Math.floor(scroll_top / row_height) - OVERSCAN, 0), n);
  const end = Math.min(start + Math.ceil(viewport_height / row_height) + 2 * OVERSCAN, n);
  return { start, end, top: start * row_height, bottom: Math.max(n - end, 0) * row_height };
}

// ---- versions, selection, bulk ----

const debug_string = (s: string) =>
  `"${s.replace(/[\\"\n\r\t\0]|[\x01-\x1f\x7f]/g, (c) => {
    const named: Record<string, string> = { "\\": "\\\\", '"': '\\"', "\n": "\\n", "\r": "\\r", "\t": "\\t", "\0": "\\0" };
    return named[c] ?? `\\u{${c.charCodeAt(0).toString(16)}}`;
  })}"`;

// The status as the native side's debugging form writes it: VerifiedOnRemoteStorage,
// UploadFailed("reason \"quoted\"").
export function version_status_text(status: FileVersionStatus): string {
  return "reason" in status ? `${status.kind}(${debug_string(status.reason)})` : status.kind;
}

export interface RestoreSelection {
  version_id: string;
  file_path: string;
  size: number;
  version: number;
  file_updated_at?: BackedUpFile["file_updated_at"];
}

// The catalogue records the modification time of a file's newest version only; an older
// version is restored with the time of the restore.
export const selection_of = (file: BackedUpFile, v: FileVersionSummary): RestoreSelection => ({
  version_id: v.version_id,
  file_path: file.path,
  size: v.size,
  version: v.version,
  ...(last_version(file)?.version_id === v.version_id ? { file_updated_at: file.file_updated_at } : {}),
});

// Each file's newest version; files without versions give none.
export function newest_selections(files: readonly BackedUpFile[]): RestoreSelection[] {
  const out: RestoreSelection[] = [];
  for (const f of files) {
    const v = last_version(f);
    if (v) out.push(selection_of(f, v));
  }
  return out;
}

// UUIDs in byte order: their lower-case text sorts the same way.
export const uuid_byte_order = (ids: Iterable<string>) => [...ids].map((id) => id.toLowerCase()).sort();

// The loaded files of the selection in byte order of their ids; ids not loaded are skipped.
export function selected_files(selected: Iterable<string>, files: readonly BackedUpFile[]): BackedUpFile[] {
  const by_id = new Map(files.map((f) => [f.file_id, f]));
  const out: BackedUpFile[] = [];
  for (const id of uuid_byte_order(selected)) {
    const f = by_id.get(id);
    if (f) out.push(f);
  }
  return out;
}

// Removes a version from every file, then the files left without one.
export function without_version(files: readonly BackedUpFile[], version_id: string): BackedUpFile[] {
  const out: BackedUpFile[] = [];
  for (const f of files) {
    const versions = f.versions.filter((v) => v.version_id !== version_id);
    if (versions.length === 0) continue;
    out.push(versions.length === f.versions.length ? f : { ...f, versions });
  }
  return out;
}

export function footer_text(n: number, total: number | undefined, has_more: boolean, auto_fetching: boolean): string {
  if (total !== undefined) {
    if (!has_more) return `${total} files`;
    return auto_fetching ? `Loading files... ${n} of ${total} loaded` : `Showing ${n} of ${total} files`;
  }
  return auto_fetching ? `Loading files... ${n} loaded` : `${n} files loaded`;
}

// What a search has covered: nothing to say once every file is loaded.
export function search_scope_text(n: number, total: number | undefined, has_more: boolean, auto_fetching: boolean): string | undefined {
  if (!has_more) return undefined;
  const of = total === undefined ? `${n} loaded` : `${n} of ${total} loaded`;
  return auto_fetching ? `Searching every file... ${of}` : `Searched ${n} files so far; the others could not be loaded`;
}

export function bulk_text(selected: number, loaded: number, total: number | undefined, has_more: boolean): string {
  return has_more && total !== undefined ? `${selected} selected (${loaded} of ${total} loaded)` : `${selected} selected`;
}
