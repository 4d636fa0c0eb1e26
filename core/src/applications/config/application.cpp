/*
 * Passes storage and backup configuration requests to the service client. Each function makes one
 * call, returns a failure as StorageError before anything is logged, and on success logs and hands
 * back the id or the list.
 */
#include "applications/config/application.h"

#include <string>

#include "log/log.h"

namespace vm {
namespace {

constexpr std::string_view kTarget = "vaultmere_core::applications::config::application";

}  // namespace

StorageResult<Uuid> register_storage_core(const CoreServices& services, api::CreateRemoteStorageRequest request) {
  std::string name = request.name;
  api::RemoteStorageType type = request.storage_type;
  auto created = services.remote_storage_api.create(request);
  if (!created) return std::unexpected(storage_error_from_api(created.error()));
  // Only the id, name and type are logged; the rest of the request, such as its credentials, stays
  // out of the log.
  log::info(kTarget, "Remote storage registered",
            {{"storage_id", created->id.to_string()}, {"name", name}, {"storage_type", std::string(json::enum_name(type))}});
  return created->id;
}

StorageResult<api::ListRemoteStoragesResponse> list_storages_core(const CoreServices& services) {
  auto listed = services.remote_storage_api.list();
  if (!listed) return std::unexpected(storage_error_from_api(listed.error()));
  log::debug(kTarget, "Listed remote storages", {{"count", std::to_string(listed->list.size())}});
  // The list is moved out to avoid copying it, so its size has to be logged before this.
  return std::move(*listed);
}

StorageResult<Uuid> create_backup_config_core(const CoreServices& services, api::CreateBackupConfigRequest request) {
  auto created = services.backup_config_api.create(request);
  if (!created) return std::unexpected(storage_error_from_api(created.error()));
  log::info(kTarget, "Backup config created", {{"config_id", created->id.to_string()}});
  return created->id;
}

}  // namespace vm
