/*
 * Carries out storage, backup configuration and device requests as single calls on the clients
 * held in CoreServices. A failed call ends the function at once with its error converted by
 * storage_error_from_api; a successful one hands back the whole reply or only the id in it. The
 * two configuration listings add a step, passing the fetched list through decrypt_config_list with
 * the caller's metadata key. The functions share no state and need no order among themselves.
 */
#include "applications/config/configuration_services.h"

#include <string>

#include "domain/record_encryption.h"
#include "log/log.h"

namespace vm {
namespace {

// The log target of the entries written here; a view of a string literal, so it stays valid for
// the whole run of the process.
constexpr std::string_view kConfigurationServicesLog = "vaultmere_core::applications::config::application";

}  // namespace

StorageResult<Uuid> register_storage_core(const CoreServices& services, api::CreateRemoteStorageRequest request) {
  // Name and type are kept for the log entry, which combines them with the id from the reply: the
  // entry shows what was asked for, under the id the service gave it.
  std::string name = request.name;
  api::RemoteStorageType type = request.storage_type;
  auto created = services.remote_storage_api.create(request);
  // Returning here, before the log call, keeps "registered" out of the log when the service
  // refused the storage.
  if (!created) return std::unexpected(storage_error_from_api(created.error()));
  log::info(
      kConfigurationServicesLog, "Remote storage registered",
      {{"storage_id", created->id.to_string()}, {"name", name}, {"storage_type", std::string(json::enum_name(type))}});
  return created->id;
}

StorageResult<api::ListRemoteStoragesResponse> list_storages_core(const CoreServices& services) {
  auto listed = services.remote_storage_api.list();
  if (!listed) return std::unexpected(storage_error_from_api(listed.error()));
  log::debug(kConfigurationServicesLog, "Listed remote storages", {{"count", std::to_string(listed->list.size())}});
  // The move hands the list over without copying it. The count has to be read before this line,
  // since the list may be empty afterwards.
  return std::move(*listed);
}

StorageResult<Uuid> create_backup_config_core(const CoreServices& services, api::CreateBackupConfigRequest request) {
  auto created = services.backup_config_api.create(request);
  if (!created) return std::unexpected(storage_error_from_api(created.error()));
  log::info(kConfigurationServicesLog, "Backup config created", {{"config_id", created->id.to_string()}});
  return created->id;
}

StorageResult<std::vector<api::DecryptedBackupConfigWithRemoteStorage>> list_backup_configs_core(
    const CoreServices& services, std::string physical_device_id, const SecretKey& metadata_key) {
  // The device id is moved into the request, so physical_device_id must not be read after this
  // call; the log entry below carries only the count.
  auto listed =
      services.backup_config_api.list_config_with_storage({.physical_device_id = std::move(physical_device_id)});
  if (!listed) return std::unexpected(storage_error_from_api(listed.error()));
  log::debug(kConfigurationServicesLog, "Listed backup configs for device",
             {{"count", std::to_string(listed->list.size())}});
  // Decryption comes after the log entry, so the count is that of the records received and is
  // logged even when one of them then fails to decrypt and the caller gets an error.
  return decrypt_config_list(std::move(listed->list), metadata_key);
}

StorageResult<std::vector<api::DecryptedBackupConfigWithRemoteStorage>> list_all_backup_configs_core(
    const CoreServices& services, const SecretKey& metadata_key) {
  auto listed = services.backup_config_api.list_all();
  if (!listed) return std::unexpected(storage_error_from_api(listed.error()));
  log::debug(kConfigurationServicesLog, "Listed all backup configs", {{"count", std::to_string(listed->list.size())}});
  // Takes the same decryption path as the listing for one device, so both return the same record
  // type and fail in the same way on a record the key does not open.
  return decrypt_config_list(std::move(listed->list), metadata_key);
}

StorageResult<api::RenameBackupConfigResponse> rename_backup_config_core(
    const CoreServices& services, const api::RenameBackupConfigRequest& request) {
  auto renamed = services.backup_config_api.rename(request);
  if (!renamed) return std::unexpected(storage_error_from_api(renamed.error()));
  // Id and display name are taken from the reply, so the entry records the name the service
  // answered with, even if it differs from the one in the request.
  log::info(kConfigurationServicesLog, "Backup config renamed",
            {{"config_id", renamed->id.to_string()}, {"display_name", renamed->display_name}});
  return std::move(*renamed);
}

StorageResult<api::ToggleBackupConfigResponse> toggle_backup_config_core(
    const CoreServices& services, const api::ToggleBackupConfigRequest& request) {
  auto toggled = services.backup_config_api.toggle_active(request);
  if (!toggled) return std::unexpected(storage_error_from_api(toggled.error()));
  // The logged state is the one in the reply, written as the text "true" or "false" because the
  // other field values here are strings too.
  log::info(kConfigurationServicesLog, "Backup config toggled",
            {{"config_id", toggled->id.to_string()}, {"is_active", toggled->is_active ? "true" : "false"}});
  return std::move(*toggled);
}

StorageResult<api::UpdateCleanupTypeResponse> update_cleanup_type_core(const CoreServices& services,
                                                                       const api::UpdateCleanupTypeRequest& request) {
  auto updated = services.backup_config_api.update_cleanup_type(request);
  if (!updated) return std::unexpected(storage_error_from_api(updated.error()));
  log::info(kConfigurationServicesLog, "Backup config cleanup type updated", {{"config_id", updated->id.to_string()}});
  return std::move(*updated);
}

StorageResult<Uuid> update_backup_exclusions_core(const CoreServices& services,
                                                  const api::UpdateExclusionConfigRequest& request) {
  auto updated = services.backup_config_api.update_exclusions(request);
  if (!updated) return std::unexpected(storage_error_from_api(updated.error()));
  log::info(kConfigurationServicesLog, "Backup config exclusions updated", {{"config_id", updated->id.to_string()}});
  // Only the id leaves this function; a caller that needs the stored exclusions has to list the
  // configurations again.
  return updated->id;
}

StorageResult<api::GetOrCreateLocalDeviceResponse> get_or_create_local_device(
    const CoreServices& services, const api::CreateLocalDeviceRequest& request) {
  // Logged before the call, so a failed request still leaves a trace: this entry without a "Device
  // resolved" entry after it means the service returned an error.
  log::debug(kConfigurationServicesLog, "Getting or creating local device",
             {{"physical_device_id", request.physical_device_id}});
  auto device = services.local_device_api.get_or_create(request);
  if (!device) return std::unexpected(storage_error_from_api(device.error()));
  log::debug(kConfigurationServicesLog, "Device resolved",
             {{"device_id", device->id.to_string()}, {"was_created", device->was_created ? "true" : "false"}});
  return std::move(*device);
}

StorageResult<api::CreateLocalDeviceResponse> register_local_device_core(const CoreServices& services,
                                                                         const api::CreateLocalDeviceRequest& request) {
  auto device = services.local_device_api.create(request);
  if (!device) return std::unexpected(storage_error_from_api(device.error()));
  // The display name is optional in the reply. A device without one is logged with an empty name,
  // as reading the value directly would be undefined behaviour.
  log::info(kConfigurationServicesLog, "Local device registered",
            {{"device_id", device->id.to_string()},
             {"display_name", device->display_name.value_or("")},
             {"platform", device->platform}});
  return std::move(*device);
}

StorageResult<api::GetLocalDeviceByPhysicalIdResponse> get_local_device_core(const CoreServices& services,
                                                                             const std::string& physical_device_id) {
  log::debug(kConfigurationServicesLog, "Looking up local device", {{"physical_device_id", physical_device_id}});
  auto device = services.local_device_api.get(physical_device_id);
  // There is no log entry for the outcome; the caller learns of an unknown device only from the
  // returned error.
  if (!device) return std::unexpected(storage_error_from_api(device.error()));
  return std::move(*device);
}

StorageResult<api::ListAllDevicesResponse> list_all_devices_core(const CoreServices& services) {
  auto list = services.local_device_api.list_all();
  if (!list) return std::unexpected(storage_error_from_api(list.error()));
  log::debug(kConfigurationServicesLog, "Listed all devices", {{"count", std::to_string(list->devices.size())}});
  return std::move(*list);
}

StorageResult<api::ListDevicesByPlatformResponse> list_devices_by_platform(const CoreServices& services,
                                                                           const std::string& platform) {
  // The platform is passed on as given, with no check or change of case here, and it is not part
  // of the log entry, which holds only the count.
  auto list = services.local_device_api.list_by_platform(platform);
  if (!list) return std::unexpected(storage_error_from_api(list.error()));
  log::debug(kConfigurationServicesLog, "Listed devices by platform",
             {{"count", std::to_string(list->devices.size())}});
  return std::move(*list);
}

}  // namespace vm
