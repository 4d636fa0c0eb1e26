#pragma once
// The configuration services: register a storage and create a backup configuration at the
// service, from records the commands have prepared (credentials, source folder and
// exclusions already encrypted). Each logs one Info event when the service accepts and
// turns the service client's error into StorageError; nothing is retried or undone, and
// nothing is kept.
#include <string>
#include <vector>

#include "adapters/api/core_services.h"
#include "api_types/backup_config.h"
#include "api_types/remote_storage.h"
#include "base/result.h"
#include "domain/secret_key.h"

namespace vm {

// The new storage's id; logs "Remote storage registered" (storage_id, name, storage_type).
StorageResult<Uuid> register_storage_core(const CoreServices& services, api::CreateRemoteStorageRequest request);

// The service's list as it came (order, statuses); logs "Listed remote storages" (count) at
// Debug.
StorageResult<api::ListRemoteStoragesResponse> list_storages_core(const CoreServices& services);

// The new configuration's id; logs "Backup config created" (config_id).
StorageResult<Uuid> create_backup_config_core(const CoreServices& services, api::CreateBackupConfigRequest request);

// The configurations of the device with this physical id (sent as given) or of the whole
// account, each decrypted with the metadata key, in the service's order; the first that
// does not decrypt fails the list. Log "Listed backup configs for device" or "Listed all
// backup configs" at Debug (count).
StorageResult<std::vector<api::DecryptedBackupConfigWithRemoteStorage>> list_backup_configs_core(
    const CoreServices& services, std::string physical_device_id, const SecretKey& metadata_key);
StorageResult<std::vector<api::DecryptedBackupConfigWithRemoteStorage>> list_all_backup_configs_core(
    const CoreServices& services, const SecretKey& metadata_key);

// One field of a configuration changed at the service; the service's reply. Log "Backup
// config renamed" (config_id, display_name), "Backup config toggled" (config_id,
// is_active), "Backup config cleanup type updated" (config_id).
StorageResult<api::RenameBackupConfigResponse> rename_backup_config_core(const CoreServices& services,
                                                                        const api::RenameBackupConfigRequest& request);
StorageResult<api::ToggleBackupConfigResponse> toggle_backup_config_core(const CoreServices& services,
                                                                        const api::ToggleBackupConfigRequest& request);
StorageResult<api::UpdateCleanupTypeResponse> update_cleanup_type_core(const CoreServices& services,
                                                                      const api::UpdateCleanupTypeRequest& request);

// Replaces the configuration's exclusions with the encrypted ones of `request`; the id the
// service answers. Logs "Backup config exclusions updated" (config_id).
StorageResult<Uuid> update_backup_exclusions_core(const CoreServices& services,
                                                  const api::UpdateExclusionConfigRequest& request);

}  // namespace vm
