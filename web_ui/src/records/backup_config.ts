// Records of the backup-configuration commands that the set-up wizard and the unlock road
// use; the settings views add the rest of the family here.
import { Base64EncryptedData } from "./common";
import {
  CodecError,
  bool,
  defaulted,
  is_plain_object,
  list,
  opt,
  record,
  req,
  text,
  text_enum,
  u16,
  u64,
  uuid,
  type Codec,
  type ValueOf,
} from "./codec";
import { RemoteStorageType } from "./storage";

export type CleanupType = { kind: "NoCleanup" } | { kind: "DaysAfterLastBackup"; days: number };

// "NoCleanup" as a plain string, {"DaysAfterLastBackup": n} as a one-key object.
export const CleanupType: Codec<CleanupType> = {
  label: "CleanupType",
  read(v, path) {
    if (v === "NoCleanup") return { kind: "NoCleanup" };
    if (is_plain_object(v) && Object.keys(v).length === 1 && "DaysAfterLastBackup" in v)
      return { kind: "DaysAfterLastBackup", days: u16.read(v.DaysAfterLastBackup, `${path}.DaysAfterLastBackup`) };
    throw new CodecError(path, "unknown variant of CleanupType");
  },
  write(v, path) {
    if (v.kind === "NoCleanup") return "NoCleanup";
    return { DaysAfterLastBackup: u16.write(v.days, `${path}.DaysAfterLastBackup`) };
  },
};

export const BackupExclusionPreset = text_enum("BackupExclusionPreset", [
  "TemporaryAndCache",
  "InstallersAndArchives",
  "DeveloperDependencies",
  "OsMetadata",
] as const);
export const BackupExclusionRuleKind = text_enum("BackupExclusionRuleKind", [
  "FileExtension",
  "FolderName",
  "FileOrFolderName",
  "PathContains",
] as const);
export const BackupExclusionRule = record("BackupExclusionRule", {
  id: req(text),
  enabled: req(bool),
  kind: req(BackupExclusionRuleKind),
  value: req(text),
});

export type BackupExclusionEntry =
  | { kind: "Preset"; data: ValueOf<typeof BackupExclusionPreset> }
  | { kind: "Custom"; data: ValueOf<typeof BackupExclusionRule> }
  | { kind: "Glob"; data: string };

const ENTRY_DATA: Record<BackupExclusionEntry["kind"], Codec<any>> = {
  Preset: BackupExclusionPreset,
  Custom: BackupExclusionRule,
  Glob: text,
};

// Adjacently tagged {"kind", "data"}, in either order; other keys are skipped.
export const BackupExclusionEntry: Codec<BackupExclusionEntry> = {
  label: "BackupExclusionEntry",
  read(v, path) {
    if (!is_plain_object(v)) throw new CodecError(path, "expected BackupExclusionEntry as an object");
    const has = (o: object, k: string) => Object.prototype.hasOwnProperty.call(o, k);
    if (!has(v, "kind")) throw new CodecError(`${path}.kind`, "missing field");
    if (!has(v, "data")) throw new CodecError(`${path}.data`, "missing field");
    const kind = v.kind;
    if (typeof kind !== "string" || !has(ENTRY_DATA, kind)) throw new CodecError(`${path}.kind`, "unknown variant of BackupExclusionEntry");
    const k = kind as BackupExclusionEntry["kind"];
    return { kind: k, data: ENTRY_DATA[k].read(v.data, `${path}.data`) } as BackupExclusionEntry;
  },
  write(v, path) {
    return { kind: v.kind, data: ENTRY_DATA[v.kind].write(v.data, `${path}.data`) };
  },
};

export const BackupExclusionConfig = record("BackupExclusionConfig", {
  entries: defaulted(list(BackupExclusionEntry), [] as BackupExclusionEntry[]),
});

export const CreateBackupConfigUiRequest = record("CreateBackupConfigUiRequest", {
  storage_id: req(uuid),
  display_name: req(text),
  local_device_id: req(uuid),
  source_directory: req(text),
  cleanup_type: defaulted(CleanupType, { kind: "NoCleanup" } as CleanupType),
  exclusion_config: defaulted(BackupExclusionConfig, { entries: [] }),
});
export const CreateBackupConfigResponse = record("CreateBackupConfigResponse", { id: req(uuid) });

export const DecryptedBackupConfigWithRemoteStorage = record("DecryptedBackupConfigWithRemoteStorage", {
  storage_id: req(uuid),
  source_directory: req(text),
  config_id: req(uuid),
  display_name: req(text),
  storage_type: req(RemoteStorageType),
  config: req(Base64EncryptedData),
  local_device_id: opt(uuid),
  physical_device_id: opt(text),
  is_active: defaulted(bool, true),
  cleanup_type: defaulted(CleanupType, { kind: "NoCleanup" } as CleanupType),
  exclusion_config: defaulted(BackupExclusionConfig, { entries: [] }),
});
export type DecryptedBackupConfigWithRemoteStorage = ValueOf<typeof DecryptedBackupConfigWithRemoteStorage>;
export const BackupConfigList = list(DecryptedBackupConfigWithRemoteStorage);

// ---- settings: configuration editors and the exclusion preview

export type BackupExclusionPreset = ValueOf<typeof BackupExclusionPreset>;
export type BackupExclusionRuleKind = ValueOf<typeof BackupExclusionRuleKind>;
export type BackupExclusionRule = ValueOf<typeof BackupExclusionRule>;
export type BackupExclusionConfig = ValueOf<typeof BackupExclusionConfig>;

export const RenameBackupConfigRequest = record("RenameBackupConfigRequest", { id: req(uuid), display_name: req(text) });
export const ToggleBackupConfigRequest = record("ToggleBackupConfigRequest", { id: req(uuid), is_active: req(bool) });
export const UpdateCleanupTypeRequest = record("UpdateCleanupTypeRequest", { id: req(uuid), cleanup_type: req(CleanupType) });
// update_backup_exclusions takes these two as its top-level arguments, not under "request".
export const UpdateBackupExclusionsArgs = record("UpdateBackupExclusionsArgs", {
  id: req(uuid),
  exclusion_config: req(BackupExclusionConfig),
});

export const RenameBackupConfigResponse = record("RenameBackupConfigResponse", { id: req(uuid), display_name: req(text) });
export const ToggleBackupConfigResponse = record("ToggleBackupConfigResponse", { id: req(uuid), is_active: req(bool) });
export const UpdateCleanupTypeResponse = record("UpdateCleanupTypeResponse", { id: req(uuid), cleanup_type: req(CleanupType) });
export const UpdateExclusionConfigResponse = record("UpdateExclusionConfigResponse", { id: req(uuid) });

export const PreviewBackupExclusionsRequest = record("PreviewBackupExclusionsRequest", {
  source_directory: req(text),
  exclusions: req(BackupExclusionConfig),
  sample_limit: req(u64),
});
export const PreviewExcludedFile = record("PreviewExcludedFile", {
  path: req(text),
  size: req(u64),
  matched_rule: opt(text),
});
export const PreviewBackupExclusionsResponse = record("PreviewBackupExclusionsResponse", {
  included_files: req(u64),
  excluded_files: req(u64),
  included_bytes: req(u64),
  excluded_bytes: req(u64),
  sample_excluded_files: req(list(PreviewExcludedFile)),
  errors: req(list(text)),
});
export type PreviewBackupExclusionsResponse = ValueOf<typeof PreviewBackupExclusionsResponse>;
