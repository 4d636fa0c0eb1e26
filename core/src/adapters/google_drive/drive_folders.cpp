// The folder tree of the Google Drive adaptor: key checks, folder search and creation, and
// the two folder caches.
#include <mutex>

#include "adapters/google_drive/drive_http.h"
#include "adapters/google_drive/drive_query.h"
#include "adapters/google_drive/drive_records.h"
#include "adapters/google_drive/folder_locks.h"
#include "adapters/google_drive_storage_adaptor.h"

namespace vm {

// Splits at the first slash and checks only that there is one, so later slashes stay in the second
// part: "u1/ab/cd" gives "u1" and "ab/cd".
DriveResult<DriveChunkKey> validate_drive_chunk_key(std::string_view key) {
  auto slash = key.find('/');
  if (slash == std::string_view::npos)
    return std::unexpected(
        GoogleDriveError::other("invalid chunk key (expected {user_id}/{hash}): " + std::string(key)));
  return DriveChunkKey{key.substr(0, slash), key.substr(slash + 1)};
}

// Cuts the key at each slash, then takes the last segment as the file name and the rest as
// folders: "vaultmere-restored/u1/docs/a.txt" gives the folders "vaultmere-restored", "u1", "docs"
// and the file "a.txt".
DriveResult<RestoredFileLocation> split_restored_file_key(std::string_view key) {
  std::vector<std::string> segments;
  for (std::size_t start = 0;;) {
    auto slash = key.find('/', start);
    // Runs before the end test, so the text after the last slash is kept too, and even an empty
    // key yields one segment, which makes front() valid below.
    segments.emplace_back(key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Three is the least that holds the prefix, a user and a file name. The prefix stays in
  // folder_names as the outermost folder.
  if (segments.size() < 3 || segments.front() != "vaultmere-restored")
    return std::unexpected(GoogleDriveError::other(
        "invalid restored file key (expected vaultmere-restored/{user_id}/...): " + std::string(key)));
  RestoredFileLocation out;
  // Moved out before pop_back, which destroys the element.
  out.file_name = std::move(segments.back());
  segments.pop_back();
  out.folder_names = std::move(segments);
  return out;
}

DriveResult<std::optional<std::string>> GoogleDriveStorageAdaptor::find_folder(const SecretString& token,
                                                                               std::string_view parent_id,
                                                                               std::string_view name) const {
  return first_id(token, drive::folder_search_query(parent_id, name), "folder search");
}

// Creates without searching first. Drive allows several folders of one name under the same parent,
// so find_or_create_child calls this only after a search under its lock.
DriveResult<std::string> GoogleDriveStorageAdaptor::create_folder(const SecretString& token, std::string_view parent_id,
                                                                  std::string_view name) const {
  json::Writer w;
  w.begin_object();
  w.key("mimeType");
  w.string_value(drive::kFolderMimeType);
  w.key("name");
  w.string_value(name);
  // Drive takes the parents as an array; without it the folder would land in the root of My Drive.
  w.key("parents");
  w.begin_array();
  w.string_value(parent_id);
  w.end_array();
  w.end_object();
  auto reply = send({.method = "POST",
                     .url = files_url("", {}),
                     .headers = {drive::bearer_header(token), {"Content-Type", "application/json"}},
                     .body = w.take()});
  // Failures are told apart in order: no reply at all, a refusing status (401 becomes
  // Unauthorized), then a body that does not decode.
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->ok()) return std::unexpected(drive::refused(*reply, "folder create"));
  auto created = drive::decode_reply<drive::CreateFileResponse>(*reply);
  if (!created) return std::unexpected(std::move(created.error()));
  return std::move(created->id);
}

DriveResult<std::string> GoogleDriveStorageAdaptor::find_or_create_child(const SecretString& token,
                                                                         std::string_view parent_id,
                                                                         std::string_view name) const {
  // Held across the search and the creation so that a concurrent first use finds the folder
  // this one creates instead of making a second one.
  drive::FolderLock lock(parent_id, name);
  auto found = find_folder(token, parent_id, name);
  // A failed search must not pass for "no such folder", or a passing error would create a
  // duplicate.
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return std::move(**found);
  return create_folder(token, parent_id, name);
}

// Walks down from the root folder, each id becoming the parent of the next name; an empty list
// gives the root folder itself. A failure midway leaves the folders made so far, which a later
// call finds again.
DriveResult<std::string> GoogleDriveStorageAdaptor::find_or_create_folder(const SecretString& token,
                                                                          const std::vector<std::string>& names) const {
  std::string parent = root_folder_id_;
  for (const auto& name : names) {
    auto id = find_or_create_child(token, parent, name);
    if (!id) return std::unexpected(std::move(id.error()));
    parent = std::move(*id);
  }
  return parent;
}

// Resolves the app folder, then the user's folder inside it, each from its cache or by
// find_or_create_child. Neither cache mutex is held during a request, so two threads may both
// miss; the folder lock then lets the second find what the first created.
DriveResult<std::string> GoogleDriveStorageAdaptor::resolve_user_folder_id(const SecretString& token,
                                                                           std::string_view user_id) const {
  std::optional<std::string> app_folder;
  {
    std::shared_lock lock(app_folder_mutex_);
    app_folder = app_folder_id_;
  }
  if (!app_folder) {
    auto id = find_or_create_child(token, root_folder_id_, "vaultmere");
    if (!id) return std::unexpected(std::move(id.error()));
    std::unique_lock lock(app_folder_mutex_);
    // Copied into the cache first, since the next line moves the id away.
    app_folder_id_ = *id;
    app_folder = std::move(*id);
  }
  {
    std::shared_lock lock(user_folders_mutex_);
    // The id is copied into the result while the shared lock is still held, so a concurrent insert
    // cannot disturb it.
    if (auto it = user_folder_ids_.find(user_id); it != user_folder_ids_.end()) return it->second;
  }
  auto id = find_or_create_child(token, *app_folder, user_id);
  if (!id) return std::unexpected(std::move(id.error()));
  std::unique_lock lock(user_folders_mutex_);
  // A thread that lost the race simply stores its id over the existing entry.
  user_folder_ids_.insert_or_assign(std::string(user_id), *id);
  return std::move(*id);
}

DriveResult<std::string> GoogleDriveStorageAdaptor::find_file_web_link(const SecretString& token,
                                                                       std::string_view folder_id,
                                                                       std::string_view file_name) const {
  // Drive returns just the fields named here, so webViewLink has to be asked for.
  auto found = first_match(token, drive::file_search_query(folder_id, file_name), "files(id, webViewLink)",
                           "file search");
  if (!found) return std::unexpected(std::move(found.error()));
  // The search worked but matched nothing, which callers can tell from a failed request; a match
  // without a link is a third case, reported below.
  if (!*found) return std::unexpected(GoogleDriveError::not_found());
  if (!(*found)->web_view_link)
    return std::unexpected(GoogleDriveError::other(std::string("Google Drive did not return a webViewLink")));
  return std::move(*(*found)->web_view_link);
}

}  // namespace vm
