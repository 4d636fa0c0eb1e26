#pragma once
// GoogleDriveStorageAdaptor: the storage port over a user's Google Drive (Drive v3 with an
// OAuth 2.0 access token obtained from the storage's refresh token).
//
// Layout below the storage's root folder ("Vaultmere Backups", made at sign-in):
//   vaultmere/{user_id}/{hash}                      chunk objects
//   vaultmere/{user_id}/locks/{name}                lock objects: files named "locks/{name}"
//   vaultmere-restored/{user_id}/{relative path}    files a restore wrote to this storage
// Every folder is found by a search on its parent and name and created when missing; the
// ids of "vaultmere" and of each user's folder are cached for the adaptor's life
// (drive_folders.h).
//
// Every object is one Drive file found by name in its folder; operations act on the first
// file a search returns. A request answered 401 refreshes the access token once and runs its
// whole sequence once more; nothing else is retried. A missing object: get is NotFound,
// exists is false, remove succeeds. Failures leave as StorageError (map_google_drive_error).
//
// May be shared between threads; the token (http::BearerSession) and the caches are each
// behind their own lock, which is never held across a request.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/http/bearer_session.h"
#include "adapters/http/http_client.h"
#include "adapters/storage/google_drive/drive_folders.h"
#include "adapters/storage/google_drive/drive_http.h"
#include "adapters/storage/google_drive/google_drive_config.h"
#include "adapters/storage/google_drive/google_drive_error.h"
#include "adapters/storage/google_drive/google_endpoints.h"
#include "api_types/uuid.h"
#include "domain/secret.h"
#include "ports/storage.h"

namespace vm {

// The size of the pieces of a streamed put: Drive takes the pieces of a resumable upload in
// multiples of 256 KiB (all but the last).
inline constexpr std::size_t kDriveUploadPieceBytes = 32u * (256u << 10);

class DriveStreamedPut;

class GoogleDriveStorageAdaptor final : public StoragePort {
 public:
  // Builds the adaptor and exchanges the refresh token for an access token, unless an
  // adaptor of the same storage and sign-in in this process obtained one that is valid for
  // more than a minute more: that one is used (http::SharedTokens). A refresh token that
  // Google refuses (400 or 401) is AuthTokenExpired with `storage_id`; any other failure is
  // mapped (Network for no reply, 429 and 5xx).
  static StorageResult<std::unique_ptr<GoogleDriveStorageAdaptor>> create(GoogleDriveCredentials credentials,
                                                                          const Uuid& storage_id,
                                                                          const GoogleEndpoints& endpoints = {});
  // The same, for an adaptor whose get, put, remove and exists take restored-file keys
  // ("vaultmere-restored/{user_id}/..."); list still takes a chunk prefix.
  static StorageResult<std::unique_ptr<GoogleDriveStorageAdaptor>> new_for_restored_files(
      GoogleDriveCredentials credentials, const Uuid& storage_id, const GoogleEndpoints& endpoints = {});

  StorageResult<void> put(std::string_view key, Bytes data) const override;
  // A resumable upload: the session is opened on the file (created, or the existing one
  // updated) and the bytes go in pieces of kDriveUploadPieceBytes; cancelled when dropped
  // or failed.
  StorageResult<std::unique_ptr<StreamedPut>> begin_put(std::string_view key,
                                                        std::optional<std::uint64_t> total = {}) const override;
  StorageResult<Bytes> get(std::string_view key) const override;
  StorageResult<void> remove(std::string_view key) const override;
  // The keys "{user_id}/{name}" of the files in the user's folder named by the prefix
  // ("{user_id}/..."), those that begin with the prefix; folders and trashed files are not
  // listed. A prefix without "/" is refused.
  StorageResult<std::vector<std::string>> list(std::string_view prefix) const override;
  StorageResult<bool> exists(std::string_view key) const override;
  // The items of the user's folder whose keys begin with `folder` ("{user_id}/locks/"),
  // folders and documents included (as entries that are no objects), with Drive's
  // modifiedTime. A folder without "/" is refused.
  StorageResult<std::vector<StorageEntry>> list_entries(std::string_view folder) const override;

  bool restored_mode() const { return restored_mode_; }

  // --- token (also for the command that opens a restored file) ---
  // Obtains a new access token with the refresh token and stores it. Unauthorized when the
  // token endpoint answers 400 or 401; a failure leaves the previous token in place.
  DriveResult<void> refresh_access_token() const;
  // A copy of the current access token; never fails, never refreshes.
  SecretString access_token() const { return session_.access_token(); }

  // --- folders (also for the command that opens a restored file) ---
  // The id of the last folder of the chain of `names` from the root folder, creating the
  // missing ones; nothing is cached.
  DriveResult<std::string> find_or_create_folder(const SecretString& token,
                                                 const std::vector<std::string>& names) const {
    return folders_.find_or_create_folder(token, names);
  }
  // The folder and file name of a chunk key (or of a listing prefix); refreshes the token
  // once when Drive refuses it.
  DriveResult<DriveObjectLocation> resolve_user_folder(std::string_view key) const;
  // The folder and file name of a restored-file key, creating the folders; the same single
  // refresh.
  DriveResult<DriveObjectLocation> resolve_restored_folder(std::string_view key) const;
  // The web link of the first untrashed file (not folder) of that name in the folder;
  // NotFound when there is none.
  DriveResult<std::string> find_file_web_link(const SecretString& token, std::string_view folder_id,
                                              std::string_view file_name) const;
  // The web link of a restored file ("vaultmere-restored/{user_id}/..."), the page where
  // Google Drive shows it: its folders are found, and created when missing, as a restore into
  // this storage creates them; then the file is looked up in the last one. Each of the two
  // steps refreshes the token once when Drive refuses it. A file that is not there is
  // NotFound; a key of another form is refused before any request.
  StorageResult<std::string> file_web_link(std::string_view key) const;

 private:
  friend class DriveStreamedPut;
  GoogleDriveStorageAdaptor(GoogleDriveCredentials credentials, const GoogleEndpoints& endpoints,
                            std::shared_ptr<http::HttpClient> http);

  // Runs `sequence` with the current token and, when it ends Unauthorized, logs `warning`,
  // refreshes once and runs it once more.
  template <class Sequence>
  auto with_one_refresh(std::string_view warning, Sequence&& sequence) const -> decltype(sequence(SecretString()));

  DriveResult<DriveObjectLocation> resolve_key(std::string_view key) const;
  DriveResult<std::optional<std::string>> find_file(const SecretString& token, std::string_view folder_id,
                                                    std::string_view name) const;
  // Every file a search finds, page after page, with `fields` of each, read as a `Page` of
  // Drive's list replies holds it.
  template <class Page>
  using Files = typename decltype(Page::files)::value_type;
  template <class Page>
  DriveResult<Files<Page>> list_files(const SecretString& token, std::string q, std::string_view fields) const;

  std::string client_id_;
  SecretString client_secret_;
  SecretString refresh_token_;
  std::string token_url_;
  drive::DriveHttp http_;
  drive::DriveFolders folders_;
  http::BearerSession session_;
  bool restored_mode_ = false;
};

}  // namespace vm
