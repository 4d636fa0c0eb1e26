/*
 * Adds, tests, lists and registers storages. The adding commands fetch the data key, build the
 * credentials of a folder or a bucket and pass both to `register_encrypted_storage`; the tests
 * need no key and register nothing. Listing and plain registration go straight to the core
 * services and only translate errors. `complete_storage_setup` chains two steps, feeding the id of
 * the storage it has just registered into a new backup configuration.
 */
#include "commands/storage_commands.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "adapters/storage/local_fs/local_fs_storage_adaptor.h"
#include "adapters/storage/s3/s3_storage_adaptor.h"
#include "api_types/storage_commands.h"
#include "applications/config/configuration_services.h"
#include "commands/backup_config_create.h"
#include "commands/credentials/storage_registration.h"
#include "commands/plumbing/key_guards.h"
#include "log/log.h"
#include "shell/peer_routes.h"

namespace vm::desktop {
namespace {

constexpr std::string_view kStorageCommandsLog = "desktop_lib::commands";
// Looked for, never written: the test only needs the bucket to answer.
constexpr std::string_view kS3TestKey = ".qx-storage-connection-test";

// The same two checks, with the same texts, before adding and before testing a folder.
CommandResult<void> check_local_directory(const std::string& root_path) {
  struct stat st {};
  // `stat` follows links, so a link to a folder passes. Every failure gets the same text: a folder
  // below a parent that may not be entered is also reported as not existing.
  if (::stat(root_path.c_str(), &st) != 0)
    return std::unexpected(command_error_from_string("Directory does not exist: " + root_path));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(command_error_from_string("Path is not a directory: " + root_path));
  return {};
}

// Access key, region and bucket are all plain strings, so the compiler does not notice when a
// caller swaps them; keep the order of the parameters.
api::StorageCredentials s3_credentials(std::string access_key, SecretText secret, std::string region,
                                       std::string bucket) {
  return {api::S3Credentials{std::move(access_key), std::move(secret), std::move(region), std::move(bucket)}};
}

CommandResult<api::CreateRemoteStorageResponse> add_local_storage(const App& app, api::AddLocalStorageRequest request) {
  log::Span span("add_local_storage", {{"storage_name", request.storage_name}, {"root_path", request.root_path}});
  auto dek = require_dek(app);
  if (!dek) return std::unexpected(std::move(dek.error()));
  // Checks the path as it was typed, before it is made absolute. An empty path ends here, since
  // `stat` fails on it, and so never becomes the working directory below.
  if (auto dir = check_local_directory(request.root_path); !dir) return std::unexpected(std::move(dir.error()));
  // A relative folder would follow the program's working directory from run to run.
  std::string root = request.root_path;
  if (!root.starts_with('/')) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // The overload with an error code reports a working directory that cannot be read instead of
    // throwing; the person gets the same text as for a missing folder.
    if (ec) return std::unexpected(command_error_from_string("Directory does not exist: " + request.root_path));
    // With the working directory /home/u, "backups" becomes "/home/u/backups". The parts are only
    // joined, not normalised: "./backups" becomes "/home/u/./backups".
    root = (cwd / root).string();
  }
  return register_encrypted_storage(*app.state.services, *dek, std::move(request.storage_name),
                                    {api::LocalFilesystemConfig{std::move(root)}});
}

// The application is not used, so a folder can be tested while the key is locked.
CommandResult<bool> test_local_connection(const App&, api::TestLocalConnectionRequest request) {
  log::Span span("test_local_connection", {{"root_path", request.root_path}});
  log::info(kStorageCommandsLog, "Testing local filesystem connection");
  const std::string& root = request.root_path;
  if (auto dir = check_local_directory(root); !dir) return std::unexpected(std::move(dir.error()));
  // A folder can exist and still refuse writes, so the test writes a marker into it. A set error
  // code means failure, and its message closes the text in brackets, as in ": /mnt/disk
  // (Permission denied)".
  if (auto ec = write_connection_test_marker(root))
    return std::unexpected(
        command_error_from_string(std::string(kDirectoryNotWritableText) + ": " + root + " (" + ec.message() + ")"));
  return true;
}

CommandResult<api::CreateRemoteStorageResponse> add_remote_storage(const App& app,
                                                                   api::AddRemoteStorageRequest request) {
  log::Span span("add_remote_storage", {{"storage_name", request.storage_name}});
  auto dek = require_dek(app);
  if (!dek) return std::unexpected(std::move(dek.error()));
  // This command does not ask the bucket anything itself; trying the credentials is the separate
  // `test_s3_connection`.
  return register_encrypted_storage(*app.state.services, *dek, std::move(request.storage_name),
                                    s3_credentials(std::move(request.s3_access_key), std::move(request.s3_secret),
                                                   std::move(request.s3_region), std::move(request.s3_bucket)));
}

CommandResult<bool> test_s3_connection(const App& app, api::TestS3ConnectionRequest request) {
  log::Span span("test_s3_connection", {{"bucket", request.s3_bucket}, {"region", request.s3_region}});
  log::info(kStorageCommandsLog, "Testing S3 connection");
  auto credentials = s3_credentials(std::move(request.s3_access_key), std::move(request.s3_secret),
                                    std::move(request.s3_region), std::move(request.s3_bucket));
  // `std::get` cannot throw here, because `s3_credentials` puts an `api::S3Credentials` into the
  // value in every case. The config is built from the same credentials type that the adding
  // commands save.
  S3Credentials config = s3_config_from(std::get<api::S3Credentials>(credentials.value));
  const PeerRoutes& routes = peer_routes(app.shell);
  // `config` is moved in both branches, but only one of them runs. The route is handed over only
  // when one is set for S3.
  auto adaptor = routes.s3 ? std::make_unique<S3StorageAdaptor>(std::move(config), *routes.s3)
                           : std::make_unique<S3StorageAdaptor>(std::move(config));
  // Only a failed request counts as an error. The test object being absent is a good answer, so
  // the value of `found` is not looked at.
  if (auto found = adaptor->exists(kS3TestKey); !found) return std::unexpected(command_error_from_core(found.error()));
  // A missing bucket answers the object question with a bare "not found"; a listing fails.
  if (auto listed = adaptor->list(kS3TestKey); !listed) return std::unexpected(command_error_from_core(listed.error()));
  return true;
}

CommandResult<api::ListRemoteStoragesResponse> list_remote_storages(const App& app) {
  auto listed = list_storages_core(*app.state.services);
  if (!listed) return std::unexpected(command_error_from_core(listed.error()));
  return std::move(*listed);
}

CommandResult<api::CreateRemoteStorageResponse> register_remote_storage(const App& app,
                                                                        api::CreateRemoteStorageRequest request) {
  // No key guard and no sealing here: the request goes to the core service just as the window sent
  // it.
  auto id = register_storage_core(*app.state.services, std::move(request));
  if (!id) return std::unexpected(command_error_from_core(id.error()));
  return api::CreateRemoteStorageResponse{*id};
}

// No undo: a storage registered before a later step fails stays at the service.
CommandResult<api::CompleteStorageSetupResponse> complete_storage_setup(const App& app,
                                                                        api::CompleteStorageSetupRequest request) {
  log::Span span("complete_storage_setup", {{"storage_name", request.storage_name}});
  log::info(kStorageCommandsLog, "Starting storage setup: " + request.storage_name);
  // The key and its sub-keys read once, together: the storage's credentials and the
  // configuration's names must be sealed under one unlocked key.
  auto keys = require_unlocked_keys(app);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto storage =
      register_encrypted_storage(*app.state.services, keys->dek, std::move(request.storage_name),
                                 s3_credentials(std::move(request.s3_access_key), std::move(request.s3_secret),
                                                std::move(request.s3_region), std::move(request.s3_bucket)));
  // Without a storage there is no id to build a configuration on, so nothing more is tried.
  if (!storage) return std::unexpected(std::move(storage.error()));

  // Runs second because it needs the id of the storage just registered. The request supplies only
  // the device and the source folder; the name, no clean-up and an empty exclusion configuration
  // are fixed here. `keys` is still the copy read at the start, so locking the key between the two
  // steps does not change what this one uses.
  auto config = create_backup_config_with(*app.state.services, keys->derived_keys, *app.shell.known_folders,
                                          {.storage_id = storage->id,
                                           .display_name = "Default Backup",
                                           .local_device_id = request.local_device_id,
                                           .source_directory = std::move(request.source_directory),
                                           .cleanup_type = api::CleanupType::no_cleanup(),
                                           .exclusion_config = {}});
  if (!config) return std::unexpected(std::move(config.error()));
  return api::CompleteStorageSetupResponse{storage->id, *config};
}

}  // namespace

// The handlers above are local to this file, so the command table is the window's way to them: a
// new handler does nothing until it is added here, under the name the page calls. Every entry that
// takes input reads it from the single key "request".
void register_storage_commands(CommandTable& table) {
  table.add("add_local_storage", add_local_storage, arg<api::AddLocalStorageRequest>("request"));
  table.add("test_local_connection", test_local_connection, arg<api::TestLocalConnectionRequest>("request"));
  table.add("add_remote_storage", add_remote_storage, arg<api::AddRemoteStorageRequest>("request"));
  table.add("test_s3_connection", test_s3_connection, arg<api::TestS3ConnectionRequest>("request"));
  table.add("list_remote_storages", list_remote_storages);
  table.add("register_remote_storage", register_remote_storage, arg<api::CreateRemoteStorageRequest>("request"));
  table.add("complete_storage_setup", complete_storage_setup, arg<api::CompleteStorageSetupRequest>("request"));
}

}  // namespace vm::desktop
