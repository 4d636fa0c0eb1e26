#pragma once
// The composition point of every job: turns the decrypted credentials of one storage into a
// ready adaptor, chosen by the storage's kind, through the kind's own configuration
// (<kind>/<kind>_config.h). Restore uses it for the chunk storage and for a destination
// storage; backup and garbage collection use it with `restored_files` off. The local folder's
// and SFTP's adaptors come wrapped in a LoggedStorage (logged_storage.h).
#include <functional>
#include <memory>

#include "adapters/storage/google_drive/google_endpoints.h"
#include "adapters/storage/onedrive/microsoft_endpoints.h"
#include "api_types/remote_storage.h"
#include "api_types/uuid.h"
#include "ports/storage.h"

namespace vm {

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

// How a job builds its adaptors: create_storage_adaptor in the program; tests hand in one that
// routes storages to their peers.
using StorageFactory = std::function<StorageResult<std::unique_ptr<StoragePort>>(
    const api::StorageCredentials& credentials, const Uuid& storage_id, bool restored_files)>;
const StorageFactory& default_storage_factory();

}  // namespace vm
