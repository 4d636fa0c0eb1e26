#pragma once
// The configuration services: register a storage and create a backup configuration at the
// service, from records the commands have prepared (credentials, source folder and
// exclusions already encrypted). Each logs one Info event when the service accepts and
// turns the service client's error into StorageError; nothing is retried or undone, and
// nothing is kept.
#include "adapters/api/core_services.h"
#include "api_types/backup_config.h"
#include "api_types/remote_storage.h"
#include "base/result.h"

namespace vm {

// The new storage's id; logs "Remote storage registered" (storage_id, name, storage_type).
StorageResult<Uuid> register_storage_core(const CoreServices& services, api::CreateRemoteStorageRequest request);

// The service's list as it came (order, statuses); logs "Listed remote storages" (count) at
// Debug.
StorageResult<api::ListRemoteStoragesResponse> list_storages_core(const CoreServices& services);

// The new configuration's id; logs "Backup config created" (config_id).
StorageResult<Uuid> create_backup_config_core(const CoreServices& services, api::CreateBackupConfigRequest request);

}  // namespace vm
