/*
 * Turns the window's request for a new backup configuration into an encrypted record and sends it
 * to the service. The folder is made absolute from a leading "~" first, then encrypted together
 * with the exclusions, then sent; a failure at any step ends the call with nothing created by the
 * later ones. The command adds just the key check, so a caller that already holds keys can use the
 * inner function directly.
 */
#include "commands/backup_config_create.h"

#include "applications/config/configuration_services.h"
#include "domain/record_encryption.h"

namespace vm::desktop {

std::string expand_home_dir(const KnownFolders& folders, std::string_view source_directory) {
  std::string_view s = source_directory;
  // "~ana/x" does not match and stays as typed: only the current user's home is known here.
  bool leading_tilde = s == "~" || s.starts_with("~/") || s.starts_with("~\\");
  if (!leading_tilde) return std::string(s);
  auto home = folders.folder(KnownFolder::Home);
  if (!home) return std::string(s);
  // Drops the "~" and keeps the separator: with home /home/ana, "~/docs" gives /home/ana/docs, and
  // "~" alone gives /home/ana, as substr(1) of one character is empty.
  return home->string() + std::string(s.substr(1));
}

CommandResult<Uuid> create_backup_config_with(const CoreServices& services, const DerivedKeys& keys,
                                              const KnownFolders& folders, api::CreateBackupConfigUiRequest request) {
  // Must come before the encryption: what is encrypted and indexed is the expanded path, and it
  // cannot be expanded afterwards without decrypting it.
  std::string source = expand_home_dir(folders, request.source_directory);
  auto encrypted =
      encrypt_backup_config_request(source, request.storage_id, std::move(request.display_name),
                                    request.local_device_id, request.cleanup_type, request.exclusion_config, keys);
  if (!encrypted) return std::unexpected(command_error_from_core(encrypted.error()));
  auto id = create_backup_config_core(services, std::move(*encrypted));
  if (!id) return std::unexpected(command_error_from_core(id.error()));
  return *id;
}

CommandResult<api::CreateBackupConfigResponse> create_backup_config(const App& app,
                                                                    api::CreateBackupConfigUiRequest request) {
  auto keys = app.state.keys->derived_keys();
  // Returned before anything is expanded or sent, so a locked session creates nothing.
  if (!keys) return std::unexpected(CommandError::locked(kKeysLockedShortText));
  auto id = create_backup_config_with(*app.state.services, *keys, *app.shell.known_folders, std::move(request));
  if (!id) return std::unexpected(std::move(id.error()));
  return api::CreateBackupConfigResponse{*id};
}

void register_backup_config_create_command(CommandTable& table) {
  table.add("create_backup_config", create_backup_config, arg<api::CreateBackupConfigUiRequest>("request"));
}

}  // namespace vm::desktop
