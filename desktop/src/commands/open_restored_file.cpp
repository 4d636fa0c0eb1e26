#include "commands/open_restored_file.h"

#include <filesystem>

#include "adapters/storage/google_drive/google_drive_storage_adaptor.h"
#include "adapters/storage/local_fs/local_fs_storage_adaptor.h"
#include "adapters/storage/onedrive/onedrive_storage_adaptor.h"
#include "api_types/remote_storage.h"
#include "commands/job_storages.h"
#include "commands/key_guards.h"
#include "commands/stored_storage_credentials.h"
#include "domain/utf8.h"

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStorageRoad = "configured_storage";

CommandResult<void> open_with(std::expected<void, std::string> opened) {
  if (!opened) return std::unexpected(command_error_from_string("Cannot open restored file: " + opened.error()));
  return {};
}

CommandResult<void> open_in_local_storage(const App& app, const api::LocalFilesystemConfig& config,
                                          const std::string& key) {
  if (!is_valid_local_key(key))
    return std::unexpected(
        command_error_from_string("Cannot open restored file: " + key + " is not a path inside the storage folder"));
  std::string path = to_utf8_lossy((fs::path(config.root_path) / key).string());
  return open_with(app.shell.opener->open_path(path));
}

CommandResult<void> open_in_google_drive(const App& app, const api::GoogleDriveCredentials& credentials,
                                         const Uuid& storage_id, const std::string& key) {
  auto adaptor = GoogleDriveStorageAdaptor::create_for_restored_files(google_drive_config_from(credentials), storage_id,
                                                                      job_storage_endpoints(app).google);
  if (!adaptor) return std::unexpected(command_error_from_core(adaptor.error()));
  auto link = (*adaptor)->file_web_link(key);
  if (!link) return std::unexpected(command_error_from_core(link.error()));
  return open_with(app.shell.opener->open_url(*link));
}

CommandResult<void> open_in_onedrive(const App& app, const api::OneDriveCredentials& credentials,
                                     const Uuid& storage_id, const std::string& key) {
  auto adaptor = OneDriveStorageAdaptor::create_for_restored_files(onedrive_config_from(credentials), storage_id,
                                                                   job_storage_endpoints(app).microsoft);
  if (!adaptor) return std::unexpected(command_error_from_core(adaptor.error()));
  auto link = (*adaptor)->item_web_url(key);
  if (!link) return std::unexpected(command_error_from_core(link.error()));
  return open_with(app.shell.opener->open_url(*link));
}

}  // namespace

CommandResult<void> open_restored_file(const App& app, std::string destination_type,
                                       std::optional<Uuid> destination_storage_id, std::string destination_path) {
  if (destination_type != kStorageRoad) return open_with(app.shell.opener->open_path(destination_path));

  if (!destination_storage_id)
    return std::unexpected(command_error_from_string("Restore report is missing the destination storage id"));
  auto dek = require_dek(app);
  if (!dek) return std::unexpected(std::move(dek.error()));
  auto stored = fetch_stored_credentials(app.state.services->remote_storage_api, *destination_storage_id, *dek);
  if (!stored) return std::unexpected(std::move(stored.error()));

  return std::visit(
      [&](const auto& c) -> CommandResult<void> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, api::LocalFilesystemConfig>)
          return open_in_local_storage(app, c, destination_path);
        else if constexpr (std::is_same_v<C, api::GoogleDriveCredentials>)
          return open_in_google_drive(app, c, *destination_storage_id, destination_path);
        else if constexpr (std::is_same_v<C, api::OneDriveCredentials>)
          return open_in_onedrive(app, c, *destination_storage_id, destination_path);
        else
          return std::unexpected(
              command_error_from_string("Opening restored files is not supported for this storage provider yet."));
      },
      stored->credentials.value);
}

void register_open_restored_file(CommandTable& table) {
  table.add("open_restored_file", open_restored_file, arg<std::string>("destination_type"),
            arg<std::optional<Uuid>>("destination_storage_id"), arg<std::string>("destination_path"));
}

}  // namespace vm::desktop
