// Records of the storage commands. Secrets typed into the forms travel only inside these
// argument records; no reply carries them back.
import { bool, date_time, list, opt, record, req, text, text_enum, u16, uuid, type ValueOf } from "./codec";

export const RemoteStorageType = text_enum("RemoteStorageType", ["Aws", "GoogleDrive", "LocalFilesystem", "Sftp", "OneDrive"] as const);
export type RemoteStorageType = ValueOf<typeof RemoteStorageType>;

export const STORAGE_TYPE_NAMES: Record<RemoteStorageType, string> = {
  Aws: "AWS S3",
  GoogleDrive: "Google Drive",
  LocalFilesystem: "Local Filesystem",
  Sftp: "SFTP Server",
  OneDrive: "Microsoft OneDrive",
};

export const RemoteStorageStatus = text_enum("RemoteStorageStatus", ["Active", "AuthTokenExpired"] as const);

export const TestLocalConnectionRequest = record("TestLocalConnectionRequest", { root_path: req(text) });
export const AddLocalStorageRequest = record("AddLocalStorageRequest", {
  storage_name: req(text),
  root_path: req(text),
});
export const TestS3ConnectionRequest = record("TestS3ConnectionRequest", {
  s3_access_key: req(text),
  s3_secret: req(text),
  s3_region: req(text),
  s3_bucket: req(text),
});
export const AddRemoteStorageRequest = record("AddRemoteStorageRequest", {
  storage_name: req(text),
  s3_access_key: req(text),
  s3_secret: req(text),
  s3_region: req(text),
  s3_bucket: req(text),
});

const sftp_fields = {
  host: req(text),
  port: req(u16),
  username: req(text),
  auth_method: req(text),
  password: opt(text),
  private_key_pem: opt(text),
  private_key_passphrase: opt(text),
  remote_root_path: req(text),
  known_host_key: opt(text),
};
export const TestSftpConnectionRequest = record("TestSftpConnectionRequest", sftp_fields);
export type TestSftpConnectionRequest = ValueOf<typeof TestSftpConnectionRequest>;
export const AddSftpStorageRequest = record("AddSftpStorageRequest", { storage_name: req(text), ...sftp_fields });
export type AddSftpStorageRequest = ValueOf<typeof AddSftpStorageRequest>;

export const TestSftpConnectionResponse = record("TestSftpConnectionResponse", {
  host_key_fingerprint: req(text),
  root_exists: req(bool),
  root_writable: req(bool),
});

export const CreateRemoteStorageResponse = record("CreateRemoteStorageResponse", { id: req(uuid) });
export type CreateRemoteStorageResponse = ValueOf<typeof CreateRemoteStorageResponse>;
export const ReauthRemoteStorageResponse = record("ReauthRemoteStorageResponse", { success: req(bool) });

export const RemoteStorageSummary = record("RemoteStorageSummary", {
  id: req(uuid),
  name: req(text),
  storage_type: req(RemoteStorageType),
  status: req(RemoteStorageStatus),
  created_at: req(date_time),
});
export const ListRemoteStoragesResponse = record("ListRemoteStoragesResponse", {
  list: req(list(RemoteStorageSummary)),
});

// The page never sends this one; it is declared for the fixtures the native readers share.
export const CompleteStorageSetupResponse = record("CompleteStorageSetupResponse", {
  storage_id: req(uuid),
  config_id: req(uuid),
});

// ---- settings
export type RemoteStorageSummary = ValueOf<typeof RemoteStorageSummary>;
