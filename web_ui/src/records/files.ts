// Records of the file browser's commands: the catalogue of backed-up files with their
// versions, the bin, and the arguments of the listing and bin commands. Byte strings
// (cursors, blind indexes, encrypted names) travel as arrays of integers 0 to 255.
import {
  CodecError,
  bool,
  bytes,
  date_time,
  i64,
  is_plain_object,
  list,
  opt,
  record,
  req,
  text,
  u32,
  uuid,
  type Codec,
  type ValueOf,
} from "./codec";

const UNIT_STATUSES = ["Uploading", "UploadCompleted", "VerifiedOnRemoteStorage", "MovedToBin", "Restored", "Deleted"] as const;
const REASON_STATUSES = ["UploadFailed", "VerifiedOnRemoteStorageFailed"] as const;

export type FileVersionStatus = { kind: (typeof UNIT_STATUSES)[number] } | { kind: (typeof REASON_STATUSES)[number]; reason: string };

// Six variants as their name, the two failures as {"Name": reason}.
export const FileVersionStatus: Codec<FileVersionStatus> = {
  label: "FileVersionStatus",
  read(v, path) {
    if (typeof v === "string" && (UNIT_STATUSES as readonly string[]).includes(v)) return { kind: v as (typeof UNIT_STATUSES)[number] };
    if (is_plain_object(v) && Object.keys(v).length === 1) {
      const [kind] = Object.keys(v);
      if ((REASON_STATUSES as readonly string[]).includes(kind))
        return { kind: kind as (typeof REASON_STATUSES)[number], reason: text.read(v[kind], `${path}.${kind}`) };
    }
    throw new CodecError(path, "unknown variant of FileVersionStatus");
  },
  write(v, path) {
    if ("reason" in v) return { [v.kind]: text.write(v.reason, `${path}.${v.kind}`) };
    return v.kind;
  },
};

export const FileVersionSummary = record("FileVersionSummary", {
  version_id: req(uuid),
  version: req(u32),
  size: req(i64),
  status: req(FileVersionStatus),
  created_at: req(date_time),
});
export type FileVersionSummary = ValueOf<typeof FileVersionSummary>;

export const BackedUpFile = record("BackedUpFile", {
  file_id: req(uuid),
  encrypted_name: req(bytes),
  name_nonce: req(bytes),
  blind_index: req(bytes),
  path: req(text),
  size: req(i64),
  file_updated_at: req(date_time),
  versions: req(list(FileVersionSummary)),
});
export type BackedUpFile = ValueOf<typeof BackedUpFile>;

export const ListBackedUpFilesResponse = record("ListBackedUpFilesResponse", {
  files: req(list(BackedUpFile)),
  has_more: req(bool),
  next_cursor: opt(bytes),
  total_files: opt(i64),
});
export type ListBackedUpFilesResponse = ValueOf<typeof ListBackedUpFilesResponse>;

export const ListBinVersionsResponse = record("ListBinVersionsResponse", { files: req(list(BackedUpFile)) });

// The first page leaves the cursor out; later pages hand back the last reply's bytes, an
// empty array included.
export const ListFilesArgs = record("ListFilesArgs", {
  backup_config_id: req(uuid),
  cursor: opt(bytes),
  limit: opt(i64),
});
export type ListFilesArgs = ValueOf<typeof ListFilesArgs>;

export const MoveAllVersionsToBinArgs = record("MoveAllVersionsToBinArgs", {
  backup_config_id: req(uuid),
  name_blind_index: req(bytes),
});
