#pragma once
// Turns the decrypted credentials of one storage into a ready adaptor, chosen by the
// storage's kind. Restore uses it for the chunk storage and for a destination storage;
// backup and garbage collection use it with `restored_files` off.
#include <memory>

#include "adapters/google_drive/google_endpoints.h"
#include "adapters/onedrive/microsoft_endpoints.h"
#include "api_types/remote_storage.h"
#include "api_types/uuid.h"
#include "ports/storage.h"

namespace vm {

// The adaptor configurations the records map onto; the caller's record is not changed.
struct S3Credentials;
struct SftpStorageConfig;
S3Credentials s3_config_from(const api::S3Credentials& record);
SftpStorageConfig sftp_config_from(const api::SftpCredentials& record);

// Where the cloud drive adaptors reach their providers: production hosts by default, a
// loopback double's addresses in tests.
struct StorageEndpoints {
  GoogleEndpoints google;
  MicrosoftEndpoints microsoft;
};

// `storage_id` names the storage in AuthTokenExpired (cloud drives only). `restored_files`
// switches the cloud drives to restored-file keys; the other kinds ignore it. Errors of the
// constructors come back unchanged. A cloud drive adaptor is signed in before it is returned.
StorageResult<std::unique_ptr<StoragePort>> create_storage_adaptor(const api::StorageCredentials& credentials,
                                                                   const Uuid& storage_id, bool restored_files,
                                                                   const StorageEndpoints& endpoints = {});

}  // namespace vm
