/*
 * Turns storage keys into folder names and finds or creates the Drive folders they stand for. Each
 * step down the tree searches one parent for a name and creates the folder when the search finds
 * none, both under one FolderLock. Chunk folders go through two caches, filled after a step
 * succeeds; the folder chain of a restored file is walked from the root on each call. A failed
 * step ends the call and stores no id for itself.
 */
#include "adapters/storage/google_drive/drive_folders.h"

#include <mutex>

#include "adapters/storage/google_drive/drive_query.h"
#include "adapters/storage/google_drive/folder_locks.h"

namespace vm {

DriveResult<DriveChunkKey> validate_drive_chunk_key(std::string_view key) {
  // Only the first slash cuts: "u1/ab/cd" gives user "u1" and hash "ab/cd", and "/ab" passes with
  // an empty user id.
  auto slash = key.find('/');
  if (slash == std::string_view::npos)
    return std::unexpected(
        GoogleDriveError::other("invalid chunk key (expected {user_id}/{hash}): " + std::string(key)));
  return DriveChunkKey{key.substr(0, slash), key.substr(slash + 1)};
}

DriveResult<RestoredFileLocation> split_restored_file_key(std::string_view key) {
  std::vector<std::string> segments;
  for (std::size_t start = 0;;) {
    auto slash = key.find('/', start);
    segments.emplace_back(key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // With fewer than three segments no file name would remain after the marker and the user id.
  if (segments.size() < 3 || segments.front() != "vaultmere-restored")
    return std::unexpected(GoogleDriveError::other(
        "invalid restored file key (expected vaultmere-restored/{user_id}/...): " + std::string(key)));
  RestoredFileLocation out;
  // "vaultmere-restored/u1/docs/a.txt" gives the file name "a.txt" and the folders
  // "vaultmere-restored", "u1" and "docs". The name is moved out before pop_back destroys its
  // element.
  out.file_name = std::move(segments.back());
  segments.pop_back();
  out.folder_names = std::move(segments);
  return out;
}

namespace drive {

DriveResult<std::optional<std::string>> DriveFolders::find_folder(const SecretString& token, std::string_view parent_id,
                                                                  std::string_view name) const {
  return http_.first_id(token, folder_search_query(parent_id, name), "folder search");
}

// Does not search first, and Drive accepts two folders of one name, so a second call makes a
// second folder; find_or_create_child is the guarded way in.
DriveResult<std::string> DriveFolders::create_folder(const SecretString& token, std::string_view parent_id,
                                                     std::string_view name) const {
  json::Writer w;
  w.begin_object();
  w.key("mimeType");
  w.string_value(kFolderMimeType);
  w.key("name");
  w.string_value(name);
  w.key("parents");
  w.begin_array();
  w.string_value(parent_id);
  w.end_array();
  w.end_object();
  auto reply = http_.send({.method = "POST",
                           .url = http_.files_url("", {}),
                           .headers = {bearer_header(token), {"Content-Type", "application/json"}},
                           .body = w.take()});
  if (!reply) return std::unexpected(std::move(reply.error()));
  // A refused request still counts as a reply in send, so the status needs its own check before
  // the body is decoded.
  if (!reply->ok()) return std::unexpected(refused(*reply, "folder create"));
  auto created = decode_reply<CreateFileResponse>(*reply);
  if (!created) return std::unexpected(std::move(created.error()));
  return std::move(created->id);
}

DriveResult<std::string> DriveFolders::find_or_create_child(const SecretString& token, std::string_view parent_id,
                                                            std::string_view name) const {
  // Held across the search and the creation so that a concurrent first use finds the folder
  // this one creates instead of making a second one.
  FolderLock lock(parent_id, name);
  auto found = find_folder(token, parent_id, name);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return std::move(**found);
  return create_folder(token, parent_id, name);
}

DriveResult<std::string> DriveFolders::find_or_create_folder(const SecretString& token,
                                                             const std::vector<std::string>& names) const {
  // An empty list of names returns the root folder's id without a request.
  std::string parent = root_folder_id_;
  for (const auto& name : names) {
    auto id = find_or_create_child(token, parent, name);
    if (!id) return std::unexpected(std::move(id.error()));
    parent = std::move(*id);
  }
  return parent;
}

DriveResult<std::string> DriveFolders::resolve_user_folder_id(const SecretString& token,
                                                              std::string_view user_id) const {
  std::optional<std::string> app_folder;
  {
    // Two threads may both find this cache empty; they then take turns in find_or_create_child,
    // and the later one overwrites the stored id.
    std::shared_lock lock(app_folder_mutex_);
    app_folder = app_folder_id_;
  }
  if (!app_folder) {
    auto id = find_or_create_child(token, root_folder_id_, "vaultmere");
    if (!id) return std::unexpected(std::move(id.error()));
    std::unique_lock lock(app_folder_mutex_);
    // Copied into the cache before the move below, which may leave the source string empty.
    app_folder_id_ = *id;
    app_folder = std::move(*id);
  }
  {
    std::shared_lock lock(user_folders_mutex_);
    // The id is copied into the result while the shared lock is still held, so a writer cannot
    // change the string during the copy.
    if (auto it = user_folder_ids_.find(user_id); it != user_folder_ids_.end()) return it->second;
  }
  auto id = find_or_create_child(token, *app_folder, user_id);
  if (!id) return std::unexpected(std::move(id.error()));
  std::unique_lock lock(user_folders_mutex_);
  // A thread that missed the cache at the same time may have stored an id already; this replaces
  // it.
  user_folder_ids_.insert_or_assign(std::string(user_id), *id);
  return std::move(*id);
}

}  // namespace drive
}  // namespace vm
