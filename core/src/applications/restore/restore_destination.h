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
// {segment}", and for OriginalPath "restore destination path must be absolute: {path}".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api_types/restore.h"
#include "api_types/restore_job.h"
#include "api_types/uuid.h"
#include "base/result.h"

namespace vm {

inline constexpr std::uint32_t kKeepBothAttempts = 10'000;

struct RestoreDestinationFields {
  std::string destination_type;  // "original_path", "download_folder", "custom_path", "configured_storage"
  std::optional<Uuid> destination_storage_id;   // RemoteStorage only
  std::optional<std::string> destination_prefix;  // CustomPath: the folder; RemoteStorage: "vaultmere-restored/{user_id}"
};
RestoreDestinationFields restore_destination_type(const api::RestoreDestination& destination, const Uuid& user_id);

// The user's download folder for DownloadFolder (user_folder, else /tmp/Downloads when no
// home folder is known), the chosen folder unchanged
// for CustomPath, "/" for OriginalPath (whose targets are the recorded paths).
std::filesystem::path restore_default_folder(const api::RestoreDestination& destination);

// The file's path relative to the source folder, checked as above, with "/" between its
// segments. `backslash_separates` also splits at "\" (and writes "/" instead).
StorageResult<std::string> restore_relative_path(std::string_view file_path, std::string_view source_folder,
                                                 bool backslash_separates);

// The local target of a file: its recorded path for OriginalPath, else `base` joined with
// the relative path; with KeepBoth and a target that already exists (under any kind of
// entry), the first free "{stem} ({n}){.ext}" beside it for n = 1..10,000, then one with a
// new UUIDv7 in place of n.
StorageResult<std::filesystem::path> keep_both_name(const std::filesystem::path& base, std::string_view file_path,
                                                    std::string_view source_folder,
                                                    const api::RestoreDestination& destination,
                                                    api::OverwriteBehavior overwrite_behavior);

// "vaultmere-restored/{user_id}/{relative path}", "\" read as a separator.
StorageResult<std::string> check_restore_relative_path(const Uuid& user_id, std::string_view file_path,
                                                       std::string_view source_folder);

// The n-th keep-both key: "{stem} ({n}){.ext}" in the key's last segment (the extension after
// its last "."; ".profile" has an empty stem).
std::string keep_both_remote_key(std::string_view key, std::uint32_t n);

// Whether anything (a file, folder or link, dangling or not) has this name.
bool restore_target_exists(const std::filesystem::path& target);

}  // namespace vm
