#pragma once
// The folder tree of the Google Drive adaptor below the storage's root folder:
//   vaultmere/{user_id}/                       chunk objects
//   vaultmere-restored/{user_id}/{path...}/    files a restore wrote to this storage
// Key checks, folder search and creation, and the caches of the "vaultmere" folder id and of
// each user's folder id, kept for the adaptor's life.
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/storage/google_drive/drive_http.h"

namespace vm {

// A chunk key cut at its first "/" (both parts borrowed from the key).
struct DriveChunkKey {
  std::string_view user_id;
  std::string_view hash;
};
// Other "invalid chunk key (expected {user_id}/{hash}): {key}" when the key has no "/".
DriveResult<DriveChunkKey> validate_drive_chunk_key(std::string_view key);

// A restored-file key split into its folder names (from "vaultmere-restored" and the user
// id on) and the file name; Other "invalid restored file key (expected
// vaultmere-restored/{user_id}/...): {key}" unless it has three segments or more and the
// first is "vaultmere-restored". Empty segments are kept as names.
struct RestoredFileLocation {
  std::vector<std::string> folder_names;
  std::string file_name;
};
DriveResult<RestoredFileLocation> split_restored_file_key(std::string_view key);

// A folder id and the name of an object in it.
struct DriveObjectLocation {
  std::string folder_id;
  std::string file_name;
};

namespace drive {

// May be shared between threads: each cache is behind its own lock, never held across a
// request.
class DriveFolders {
 public:
  DriveFolders(const DriveHttp& http, std::string root_folder_id)
      : http_(http), root_folder_id_(std::move(root_folder_id)) {}

  // The first untrashed folder of that name under the parent, if any.
  DriveResult<std::optional<std::string>> find_folder(const SecretString& token, std::string_view parent_id,
                                                      std::string_view name) const;
  DriveResult<std::string> create_folder(const SecretString& token, std::string_view parent_id,
                                         std::string_view name) const;
  // The id of the last folder of the chain of `names` from the root folder, creating the
  // missing ones; nothing is cached.
  DriveResult<std::string> find_or_create_folder(const SecretString& token,
                                                 const std::vector<std::string>& names) const;
  // The id of the user's chunk folder, through and into the two caches.
  DriveResult<std::string> resolve_user_folder_id(const SecretString& token, std::string_view user_id) const;

 private:
  DriveResult<std::string> find_or_create_child(const SecretString& token, std::string_view parent_id,
                                                std::string_view name) const;

  const DriveHttp& http_;
  std::string root_folder_id_;
  mutable std::shared_mutex app_folder_mutex_;
  mutable std::optional<std::string> app_folder_id_;
  mutable std::shared_mutex user_folders_mutex_;
  mutable std::map<std::string, std::string, std::less<>> user_folder_ids_;
};

}  // namespace drive
}  // namespace vm
