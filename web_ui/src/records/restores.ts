// Records of the restore commands: the start request the restore dialog writes, the report
// lists and details, and the arguments that open a restored file.
import {
  CodecError,
  date_time,
  i32,
  i64,
  is_plain_object,
  list,
  opt,
  record,
  req,
  text,
  text_enum,
  u32,
  uuid,
  type Codec,
  type ValueOf,
} from "./codec";

export type RestoreDestination =
  | { kind: "OriginalPath" }
  | { kind: "DownloadFolder" }
  | { kind: "CustomPath"; path: string }
  | { kind: "RemoteStorage"; storage_id: string };

const UNIT_DESTINATIONS = ["OriginalPath", "DownloadFolder"] as const;

// "OriginalPath", "DownloadFolder", {"CustomPath": "/a/folder"}, {"RemoteStorage": {"storage_id": …}}.
export const RestoreDestination: Codec<RestoreDestination> = {
  label: "RestoreDestination",
  read(v, path) {
    if (typeof v === "string" && (UNIT_DESTINATIONS as readonly string[]).includes(v))
      return { kind: v as (typeof UNIT_DESTINATIONS)[number] };
    if (!is_plain_object(v) || Object.keys(v).length !== 1) throw new CodecError(path, "unknown variant of RestoreDestination");
    const [kind] = Object.keys(v);
    const content = v[kind];
    const at = `${path}.${kind}`;
    if ((UNIT_DESTINATIONS as readonly string[]).includes(kind) && content === null)
      return { kind: kind as (typeof UNIT_DESTINATIONS)[number] };
    if (kind === "CustomPath") return { kind, path: text.read(content, at) };
    if (kind === "RemoteStorage") {
      if (!is_plain_object(content)) throw new CodecError(at, "expected an object");
      if (!("storage_id" in content)) throw new CodecError(`${at}.storage_id`, "missing field");
      return { kind, storage_id: uuid.read(content.storage_id, `${at}.storage_id`) };
    }
    throw new CodecError(path, "unknown variant of RestoreDestination");
  },
  write(v, path) {
    switch (v.kind) {
      case "OriginalPath":
      case "DownloadFolder":
        return v.kind;
      case "CustomPath":
        return { CustomPath: text.write(v.path, `${path}.CustomPath`) };
      case "RemoteStorage":
        return { RemoteStorage: { storage_id: uuid.write(v.storage_id, `${path}.RemoteStorage.storage_id`) } };
    }
    throw new CodecError(path, "unknown variant of RestoreDestination");
  },
};

// Names are case-exact: "overwrite" is no behaviour.
export const OverwriteBehavior = text_enum("OverwriteBehavior", ["Overwrite", "KeepBoth", "SkipIfExists"] as const);
export type OverwriteBehavior = ValueOf<typeof OverwriteBehavior>;

export const RestoreFileSelectionDto = record("RestoreFileSelectionDto", {
  version_id: req(uuid),
  file_path: req(text),
  size: req(i64),
  version: req(u32),
  file_updated_at: opt(date_time),
});
export type RestoreFileSelectionDto = ValueOf<typeof RestoreFileSelectionDto>;

export const StartRestoreRequest = record("StartRestoreRequest", {
  config_id: req(uuid),
  file_selections: req(list(RestoreFileSelectionDto)),
  destination: req(RestoreDestination),
  overwrite_behavior: req(OverwriteBehavior),
});
export type StartRestoreRequest = ValueOf<typeof StartRestoreRequest>;

// The summary's keys; the detail inserts its own among them.
const restore_job_head = {
  id: req(uuid),
  backup_config_id: req(uuid),
  overwrite_behavior: req(text),
  destination_type: req(text),
  destination_storage_id: opt(uuid),
  destination_prefix: opt(text),
  status: req(text),
  total_files: req(i32),
};
const restore_job_times = { started_at: req(date_time), completed_at: opt(date_time) };

export const RestoreJobSummary = record("RestoreJobSummary", {
  ...restore_job_head,
  original_bytes: req(i64),
  restored_bytes: req(i64),
  ...restore_job_times,
});
export type RestoreJobSummary = ValueOf<typeof RestoreJobSummary>;

export const ListRestoreJobsRequest = record("ListRestoreJobsRequest", { page: req(i64), page_size: req(i64) });
export const ListRestoreJobsResponse = record("ListRestoreJobsResponse", {
  jobs: req(list(RestoreJobSummary)),
  total_count: req(i64),
});
export const GetLatestRestoreJobResponse = record("GetLatestRestoreJobResponse", { job: opt(RestoreJobSummary) });

export const GetRestoreJobDetailRequest = record("GetRestoreJobDetailRequest", { id: req(uuid) });

export const DecryptedRestoreJobFileSummary = record("DecryptedRestoreJobFileSummary", {
  id: req(uuid),
  file_path: req(text),
  destination_path: opt(text),
  original_size: req(i64),
  restored_size: req(i64),
  total_chunks: req(i32),
  chunks_completed: req(i32),
  status: req(text),
  error_message: opt(text),
});
export type DecryptedRestoreJobFileSummary = ValueOf<typeof DecryptedRestoreJobFileSummary>;

export const DecryptedRestoreJobDetail = record("DecryptedRestoreJobDetail", {
  ...restore_job_head,
  total_files_succeeded: req(i32),
  total_files_failed: req(i32),
  original_bytes: req(i64),
  restored_bytes: req(i64),
  error_message: opt(text),
  ...restore_job_times,
  files: req(list(DecryptedRestoreJobFileSummary)),
});
export type DecryptedRestoreJobDetail = ValueOf<typeof DecryptedRestoreJobDetail>;
export const DecryptedRestoreJobDetailResponse = record("DecryptedRestoreJobDetailResponse", {
  job: req(DecryptedRestoreJobDetail),
});

// Sent as the command's whole argument object; an absent storage id is left out.
export const OpenRestoredFileArgs = record("OpenRestoredFileArgs", {
  destination_type: req(text),
  destination_storage_id: opt(uuid),
  destination_path: req(text),
  destination_prefix: opt(text),
});
export type OpenRestoredFileArgs = ValueOf<typeof OpenRestoredFileArgs>;
