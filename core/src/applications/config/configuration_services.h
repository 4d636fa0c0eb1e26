#pragma once
// The configuration services: register a storage and create a backup configuration at the
// service, from records the commands have prepared (credentials, source folder and
// exclusions already encrypted), list and edit configurations, and register, look up and
// list this user's devices. Each logs its events and turns the service client's error into
// StorageError; nothing is retried or undone, and nothing is kept.
#include <string>
#include <vector>

#include "adapters/api/core_services.h"
#include "api_types/backup_config.h"
#include "api_types/local_device.h"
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

// The device registered under the request's physical id, created now when there is none.
// Logs "Getting or creating local device" (physical_device_id) before the call and "Device
// resolved" (device_id, was_created) after it, both at Debug.
StorageResult<api::GetOrCreateLocalDeviceResponse> get_or_create_local_device(
    const CoreServices& services, const api::CreateLocalDeviceRequest& request);

// A new device record; a physical id registered already is the service's refusal. Logs
// "Local device registered" (device_id, display_name, platform).
StorageResult<api::CreateLocalDeviceResponse> register_local_device_core(const CoreServices& services,
                                                                         const api::CreateLocalDeviceRequest& request);

// The device registered under `physical_device_id`; an unknown one is NotFound. Logs
// "Looking up local device" (physical_device_id) at Debug before the call.
StorageResult<api::GetLocalDeviceByPhysicalIdResponse> get_local_device_core(const CoreServices& services,
                                                                             const std::string& physical_device_id);

// Every device of the account, in the service's order; logs "Listed all devices" (count).
StorageResult<api::ListAllDevicesResponse> list_all_devices_core(const CoreServices& services);

// The account's devices of `platform`, in the service's order; logs "Listed devices by
// platform" (count).
StorageResult<api::ListDevicesByPlatformResponse> list_devices_by_platform(const CoreServices& services,
                                                                           const std::string& platform);

}  // namespace vm
