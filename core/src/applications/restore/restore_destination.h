#pragma once
// Where a restored file goes: the destination fields of the restore job's record, the base
// folder of the local destinations, the local target path or the object key in a storage,
// and the names that keep both files.
//
// A restored path never leaves the place chosen for it: the source folder is removed from
// the file's path only when the path lies under it segment by segment ("/data" is not a
// prefix of "/data2/x"), and what remains must be a relative path without "", "." or ".."
// segments or NUL characters. Refusals are Validation errors of the file:
// "restore destination path must be relative", "unsafe restore destination path segment:
// {segment}", and for OriginalPath "restore destination path must be absolute: {path}" and
// "restore destination path lies outside the source folder: {path}". On the local road the
// relative path is then walked below the opened base folder without following any link
// (ContainedFolder).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/contained_folder.h"
#include "api_types/restore.h"
#include "api_types/restore_job.h"
#include "api_types/uuid.h"
#include "base/result.h"

namespace vm {

inline constexpr std::uint32_t kKeepBothAttempts = 10'000;

struct RestoreDestinationFields {
  std::string destination_type;  // "original_path", "download_folder", "custom_path", "configured_storage"
  std::optional<Uuid> destination_storage_id;  // RemoteStorage only
  std::optional<std::string>
      destination_prefix;  // CustomPath: the folder; RemoteStorage: "vaultmere-restored/{user_id}"
};
RestoreDestinationFields restore_destination_type(const api::RestoreDestination& destination, const Uuid& user_id);

// The folder the local road restores into, resolved once per job: the user's download
// folder for DownloadFolder (user_folder; Validation "no home folder is known, so there is
// no download folder to restore into" without one: nothing is guessed), the chosen folder
// as given for CustomPath, the configuration's source folder for OriginalPath (absolute).
StorageResult<std::filesystem::path> restore_default_folder(const api::RestoreDestination& destination,
                                                            std::string_view source_folder);

// The file's path relative to the source folder, checked as above, with "/" between its
// segments. `backslash_separates` also splits at "\" (and writes "/" instead).
StorageResult<std::string> restore_relative_path(std::string_view file_path, std::string_view source_folder,
                                                 bool backslash_separates);

// Where one file goes on the local road: `relative` below the opened base folder, the
// path the file's record and the log name it by (`shown`): the recorded path for
// OriginalPath, else the base folder as given joined with `relative`; and how it takes its
// name when something stands there by then.
struct RestoreTarget {
  std::shared_ptr<const ContainedFolder> base;
  std::filesystem::path relative;
  std::filesystem::path shown;
  Placement placement;
};

// The local target of a file: its path relative to the source folder, below `base` (opened
// from `base_folder`); with KeepBoth and a target that already exists (under any kind of
// entry), the first free "{stem} ({n}){.ext}" beside it for n = 1..10,000, then one with a
// new UUIDv7 in place of n. The placement follows the behaviour: Overwrite replaces,
// SkipIfExists keeps what appears at the name meanwhile, KeepBoth goes on to the next free
// name of the same sequence.
StorageResult<RestoreTarget> keep_both_name(std::shared_ptr<const ContainedFolder> base,
                                            const std::filesystem::path& base_folder, std::string_view file_path,
                                            std::string_view source_folder, const api::RestoreDestination& destination,
                                            api::OverwriteBehavior overwrite_behavior);

// "vaultmere-restored/{user_id}/{relative path}", "\" read as a separator.
StorageResult<std::string> check_restore_relative_path(const Uuid& user_id, std::string_view file_path,
                                                       std::string_view source_folder);

// The n-th keep-both key: "{stem} ({n}){.ext}" in the key's last segment (the extension after
// its last "."; ".profile" has an empty stem).
std::string keep_both_remote_key(std::string_view key, std::uint32_t n);

}  // namespace vm
