/*
 * Opens one restored file named by a restore report, along one of two roads chosen by the
 * destination type. For a file written to this computer, the type gives a folder, the path is
 * walked below that folder, and the opener gets the path. For a file in a configured storage, the
 * storage's credentials are fetched with the unlocked key; a local storage then gives a path,
 * while a cloud provider is asked for a web link that is opened as a URL. On both roads the opener
 * comes last, after the checks have passed.
 */
#include "commands/open_restored_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "adapters/posix_file.h"
#include "adapters/storage/google_drive/google_drive_storage_adaptor.h"
#include "adapters/storage/local_fs/local_fs_storage_adaptor.h"
#include "adapters/storage/onedrive/onedrive_storage_adaptor.h"
#include "adapters/user_folders.h"
#include "api_types/remote_storage.h"
#include "commands/credentials/stored_storage_credentials.h"
#include "commands/jobs/job_storages.h"
#include "commands/plumbing/key_guards.h"
#include "domain/utf8.h"

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;

// The one destination type that leads to a storage; any other value is taken as a place on this
// computer and checked by restore_folder.
constexpr std::string_view kStorageRoad = "configured_storage";

// Words a failure of the opener like the refusals of this command; errors from a cloud provider do
// not pass here and keep the core's own text.
CommandResult<void> open_with(std::expected<void, std::string> opened) {
  if (!opened) return std::unexpected(command_error_from_string("Cannot open restored file: " + opened.error()));
  return {};
}

CommandResult<void> refused(const std::string& why) {
  return std::unexpected(command_error_from_string("Cannot open restored file: " + why));
}

// The folder a restore of this destination type wrote into, as this computer knows it: the
// download folder, the chosen folder of the job, or for the original places the whole tree.
std::expected<fs::path, std::string> restore_folder(std::string_view type, const std::optional<std::string>& prefix) {
  // With the root as folder any absolute path but the root itself lies below it, so for this type
  // the later checks decide: plain segments, no links, a regular file.
  if (type == "original_path") return fs::path("/");
  if (type == "download_folder") {
    if (auto downloads = user_folder(UserFolder::Downloads)) return *downloads;
    return std::unexpected("no download folder is known");
  }
  if (type == "custom_path") {
    // A missing, empty or relative prefix is refused, because the walk needs an absolute folder to
    // start from.
    if (prefix && prefix->starts_with('/')) return fs::path(*prefix);
    return std::unexpected("the restore's folder is not known");
  }
  return std::unexpected("unknown destination type " + std::string(type));
}

// Whether `path` names a regular file below `folder`, walked from the opened folder one
// segment at a time without following a link (the folder itself is resolved as it is).
std::expected<void, std::string> restored_file_below(const fs::path& folder, const std::string& path) {
  auto not_restored = [&](std::string_view why) {
    return std::unexpected(path + " is not a file restored under " + folder.string() + " (" + std::string(why) + ")");
  };
  fs::path target(path);
  if (!target.is_absolute()) return not_restored("not an absolute path");
  // This compares text only. For the folder "/d", the path "/d/a/f" gives "a/f", "/e/f" gives
  // "../e/f" and "/d" itself gives "."; the last two are refused.
  auto below = target.lexically_relative(folder.lexically_normal());
  if (below.empty() || *below.begin() == ".." || *below.begin() == ".") return not_restored("outside the folder");
  // The path was not normalized, so the test above can miss a climb further in: below "/d",
  // "/d/a/../../e" gives "a/../../e", which starts with "a". This loop refuses it, and also a
  // trailing slash, which shows as an empty last part.
  for (const auto& part : target.relative_path())
    if (part.empty() || part == "." || part == "..") return not_restored("not a plain path");
  // Opened without O_NOFOLLOW, so a folder that is itself a link, or is reached through one, is
  // accepted.
  UniqueFd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return not_restored(std::system_category().message(errno));
  std::vector<fs::path> parts(below.begin(), below.end());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    // Segments on the way must open as directories. The last one is opened with O_PATH, which
    // needs no read permission on the file and does not block on a pipe; together with O_NOFOLLOW
    // it opens a link as the link itself, so a link in last place is caught by the file type check
    // and not here.
    int flags = last ? O_PATH | O_NOFOLLOW | O_CLOEXEC : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(at.get(), parts[i].c_str(), flags));
    if (!next)
      return not_restored(errno == ELOOP || errno == ENOTDIR ? "a link or a file on the way"
                                                             : std::system_category().message(errno));
    // The next segment is looked up in the directory just opened, so the walk does not resolve the
    // earlier segments again.
    at = std::move(next);
  }
  struct stat st {};
  if (::fstat(at.get(), &st) != 0) return not_restored(std::system_category().message(errno));
  // Refuses what the last open lets through: directories, links, pipes and devices.
  if (!S_ISREG(st.st_mode)) return not_restored("not a regular file");
  return {};
}

CommandResult<void> open_in_local_storage(const App& app, const api::LocalFilesystemConfig& config,
                                          const std::string& key) {
  // Checked before the join, because joining an absolute path drops the left side: "/srv" joined
  // with "/etc/f" gives "/etc/f", not a path under the storage's root.
  if (!is_valid_local_key(key))
    return std::unexpected(
        command_error_from_string("Cannot open restored file: " + key + " is not a path inside the storage folder"));
  std::string path = to_utf8_lossy((fs::path(config.root_path) / key).string());
  return open_with(app.shell.opener->open_path(path));
}

CommandResult<void> open_in_google_drive(const App& app, const api::GoogleDriveCredentials& credentials,
                                         const Uuid& storage_id, const std::string& key) {
  // The adaptor is built just for this lookup, with the provider address the jobs use too. It
  // turns the stored key into a web link, so the file opens from the provider and not from this
  // computer.
  auto adaptor = GoogleDriveStorageAdaptor::new_for_restored_files(google_drive_config_from(credentials), storage_id,
                                                                   job_storage_endpoints(app).google);
  if (!adaptor) return std::unexpected(command_error_from_core(adaptor.error()));
  auto link = (*adaptor)->file_web_link(key);
  if (!link) return std::unexpected(command_error_from_core(link.error()));
  return open_with(app.shell.opener->open_url(*link));
}

// Takes the same steps as the Google Drive case, with the Microsoft address and the item's web
// URL.
CommandResult<void> open_in_onedrive(const App& app, const api::OneDriveCredentials& credentials,
                                     const Uuid& storage_id, const std::string& key) {
  auto adaptor = OneDriveStorageAdaptor::new_for_restored_files(onedrive_config_from(credentials), storage_id,
                                                                job_storage_endpoints(app).microsoft);
  if (!adaptor) return std::unexpected(command_error_from_core(adaptor.error()));
  auto link = (*adaptor)->item_web_url(key);
  if (!link) return std::unexpected(command_error_from_core(link.error()));
  return open_with(app.shell.opener->open_url(*link));
}

}  // namespace

CommandResult<void> open_restored_file(const App& app, std::string destination_type,
                                       std::optional<Uuid> destination_storage_id, std::string destination_path,
                                       std::optional<std::string> destination_prefix) {
  if (destination_type != kStorageRoad) {
    // The path comes from the service's record: only a file the restore could have written opens.
    auto folder = restore_folder(destination_type, destination_prefix);
    if (!folder) return refused(folder.error());
    // A report that lacks the written path names the file relative to the restore's folder
    // (the page does not know the download folder).
    std::string path = destination_path;
    // With the download folder "/home/u/Downloads", "a/f.txt" becomes "/home/u/Downloads/a/f.txt".
    // A relative path of the original places has no folder to be joined to; it stays relative and
    // is refused by the walk, as an empty path is.
    if (destination_type != "original_path" && !path.empty() && !fs::path(path).is_absolute())
      path = (*folder / path).string();
    if (auto file = restored_file_below(*folder, path); !file) return refused(file.error());
    return open_with(app.shell.opener->open_path(path));
  }

  // The cheap checks come first: the id, then the key, and only then the request to the service.
  if (!destination_storage_id)
    return std::unexpected(command_error_from_string("Restore report is missing the destination storage id"));
  auto dek = require_dek(app);
  if (!dek) return std::unexpected(std::move(dek.error()));
  auto stored = fetch_stored_credentials(app.state.services->remote_storage_api, *destination_storage_id, *dek);
  if (!stored) return std::unexpected(std::move(stored.error()));

  // The credentials' type, not the report, decides how the file opens. A credential type without a
  // branch of its own still compiles and gets the "not supported" text of the last branch.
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
  // The names follow the order of the function's parameters after `app`; the storage id and the
  // prefix are optional, as each is used by some destination types only.
  table.add("open_restored_file", open_restored_file, arg<std::string>("destination_type"),
            arg<std::optional<Uuid>>("destination_storage_id"), arg<std::string>("destination_path"),
            arg<std::optional<std::string>>("destination_prefix"));
}

}  // namespace vm::desktop
