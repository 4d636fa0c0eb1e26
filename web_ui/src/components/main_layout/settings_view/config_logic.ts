// The pure parts of the configuration section: sorting, clean-up rules, the create form's
// checks, and the exclusion configuration built from an editor's cells.
import { scalar_prefix, parse_u16, trim_ws } from "../../../helpers/text";
import type {
  BackupExclusionConfig,
  BackupExclusionEntry,
  BackupExclusionPreset,
  BackupExclusionRule,
  BackupExclusionRuleKind,
  CleanupType,
  DecryptedBackupConfigWithRemoteStorage,
} from "../../../records/backup_config";

// ---- the list

// This computer's configurations first, active before inactive within each group; a stable
// sort, so ties keep the order the service gave.
export function sort_configs(
  configs: readonly DecryptedBackupConfigWithRemoteStorage[],
  machine_id: string,
): DecryptedBackupConfigWithRemoteStorage[] {
  const rank = (c: DecryptedBackupConfigWithRemoteStorage) => (c.physical_device_id === machine_id ? 0 : 2) + (c.is_active ? 0 : 1);
  return configs
    .map((c, i) => ({ c, i }))
    .sort((a, b) => rank(a.c) - rank(b.c) || a.i - b.i)
    .map((x) => x.c);
}

export function device_label(physical_device_id: string | undefined): string {
  return physical_device_id === undefined ? "Unknown" : scalar_prefix(physical_device_id, 12);
}

// ---- clean-up

// The day count as typed, trimmed, read strictly as an unsigned 16-bit number; 30 otherwise.
export function parse_days(text: string): number {
  return parse_u16(text) ?? 30;
}

export function cleanup_rule(on: boolean, days_text: string): CleanupType {
  return on ? { kind: "DaysAfterLastBackup", days: parse_days(days_text) } : { kind: "NoCleanup" };
}

export function cleanup_label(c: CleanupType): string {
  return c.kind === "NoCleanup" ? "No cleanup" : `Delete after ${c.days} days`;
}

// ---- the create form

export const FORM_STEPS = ["Source", "Storage", "Exclusions", "Cleanup", "Review"] as const;
export const QUICK_DIRS = ["Home", "Desktop", "Documents", "Pictures", "Downloads"] as const;

// The check "Continue" makes before leaving a step; undefined when the step may be left.
export function step_error(step: number, name: string, source: string, storage: string): string | undefined {
  if (step === 1) {
    if (trim_ws(name) === "") return "Config name is required.";
    if (trim_ws(source) === "") return "Source directory is required.";
  }
  if (step === 2 && storage === "") return "Please select a remote storage.";
  return undefined;
}

// ---- exclusions

export const PRESETS: readonly {
  preset: BackupExclusionPreset;
  display: string;
  form_label: string;
  card_label: string;
}[] = [
  {
    preset: "TemporaryAndCache",
    display: "Temporary and cache files",
    form_label: "Temporary files & caches",
    card_label: "Temp & cache files",
  },
  {
    preset: "InstallersAndArchives",
    display: "Installers and archives",
    form_label: "Installers & archives (.dmg, .zip, .pkg\u2026)",
    card_label: "Installers & archives",
  },
  {
    preset: "DeveloperDependencies",
    display: "Developer dependency folders",
    form_label: "Developer dependencies (node_modules, target, .venv\u2026)",
    card_label: "Developer dependencies",
  },
  {
    preset: "OsMetadata",
    display: "OS metadata",
    form_label: "OS metadata (.DS_Store, desktop.ini)",
    card_label: "OS metadata",
  },
];

// The create form lists OS metadata first; the card editor keeps the declared order.
export const FORM_PRESET_ORDER: readonly BackupExclusionPreset[] = [
  "OsMetadata",
  "TemporaryAndCache",
  "InstallersAndArchives",
  "DeveloperDependencies",
];

export const preset_info = (p: BackupExclusionPreset) => PRESETS.find((x) => x.preset === p)!;

export const RULE_KINDS: readonly { kind: BackupExclusionRuleKind; text: string }[] = [
  { kind: "FileExtension", text: "File ext" },
  { kind: "FolderName", text: "Folder name" },
  { kind: "FileOrFolderName", text: "Name" },
  { kind: "PathContains", text: "Path contains" },
];

export function rule_kind_of(value: string): BackupExclusionRuleKind {
  return value === "FolderName" || value === "FileOrFolderName" || value === "PathContains" ? value : "FileExtension";
}

export type PresetFlags = Record<BackupExclusionPreset, boolean>;

export const no_presets = (): PresetFlags => ({
  TemporaryAndCache: false,
  InstallersAndArchives: false,
  DeveloperDependencies: false,
  OsMetadata: false,
});

export interface ExclusionCells {
  flags: PresetFlags;
  rules: BackupExclusionRule[];
  glob_text: string;
}

// Presets in declared order, then every rule (switched off and empty ones too), then each
// non-empty trimmed glob line: a save rewrites an existing configuration into this order.
export function build_exclusion_config(cells: ExclusionCells): BackupExclusionConfig {
  const entries: BackupExclusionEntry[] = [];
  for (const { preset } of PRESETS) if (cells.flags[preset]) entries.push({ kind: "Preset", data: preset });
  for (const rule of cells.rules) entries.push({ kind: "Custom", data: { ...rule } });
  for (const line of cells.glob_text.split("\n")) {
    const glob = trim_ws(line);
    if (glob !== "") entries.push({ kind: "Glob", data: glob });
  }
  return { entries };
}

export function load_exclusion_cells(config: BackupExclusionConfig): ExclusionCells {
  const flags = no_presets();
  const rules: BackupExclusionRule[] = [];
  const globs: string[] = [];
  for (const e of config.entries) {
    if (e.kind === "Preset") flags[e.data] = true;
    else if (e.kind === "Custom") rules.push({ ...e.data });
    else globs.push(e.data);
  }
  return { flags, rules, glob_text: globs.join("\n") };
}

export const presets = (c: BackupExclusionConfig) => c.entries.flatMap((e) => (e.kind === "Preset" ? [e.data] : []));
export const custom_rules = (c: BackupExclusionConfig) => c.entries.flatMap((e) => (e.kind === "Custom" ? [e.data] : []));
export const globs = (c: BackupExclusionConfig) => c.entries.flatMap((e) => (e.kind === "Glob" ? [e.data] : []));

const rule_count = (n: number) => `${n} custom rule${n === 1 ? "" : "s"}`;

// The card's one line: preset names in entry order, then the rules switched on plus the globs.
export function summary_label(c: BackupExclusionConfig): string {
  const parts = presets(c).map((p) => preset_info(p).display);
  const n = custom_rules(c).filter((r) => r.enabled).length + globs(c).length;
  if (n > 0) parts.push(rule_count(n));
  return parts.length === 0 ? "None" : parts.join(", ");
}

// The review step's line: the ticked presets, then every rule of the list; globs not counted.
export function review_label(flags: PresetFlags, rules: readonly BackupExclusionRule[]): string {
  const ticked = build_exclusion_config({ flags, rules: [], glob_text: "" });
  const label = summary_label(ticked);
  return rules.length > 0 ? `${label}, ${rule_count(rules.length)}` : label;
}

// A time-ordered UUID (version 7): 48 bits of milliseconds, then random bits.
export function uuid_v7(now_ms: number = Date.now(), random: Uint8Array = crypto.getRandomValues(new Uint8Array(10))): string {
  const b = new Uint8Array(16);
  let t = Math.max(0, Math.floor(now_ms));
  for (let i = 5; i >= 0; i--) {
    b[i] = t % 256;
    t = Math.floor(t / 256);
  }
  b.set(random.subarray(0, 10), 6);
  b[6] = 0x70 | (b[6] & 0x0f);
  b[8] = 0x80 | (b[8] & 0x3f);
  const hex = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export const new_rule = (): BackupExclusionRule => ({ id: uuid_v7(), enabled: true, kind: "FileExtension", value: "" });
