#pragma once
// OneDriveStorageAdaptor: the storage port over Microsoft Graph, inside the application's
// App Folder of the user's OneDrive. Every object is one file addressed by its path (no item
// ids are looked up), so each operation but list is one Graph request per attempt.
//
// An adaptor exists only after a first successful token refresh, or with the token another
// adaptor of the same storage and sign-in in this process obtained, while that one is valid
// for more than a minute more (http::SharedTokens). The access token is used until Graph
// answers 401; the operation then refreshes once and repeats once. A refresh
// token renewed by the token endpoint replaces the old one in memory only: the next adaptor
// for the storage starts again from the stored credentials.
//
// Failures leave as StorageError through map_onedrive_error (onedrive_error.h).
// A missing object: get is NotFound, remove succeeds, exists is false, list gives no keys.
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/http/bearer_session.h"
#include "adapters/http/http_client.h"
#include "adapters/storage/onedrive/microsoft_endpoints.h"
#include "adapters/storage/onedrive/onedrive_config.h"
#include "adapters/storage/onedrive/onedrive_error.h"
#include "api_types/uuid.h"
#include "domain/secret.h"
#include "ports/storage.h"

namespace vm {

// The fragments of a streamed put: Graph takes an upload session's fragments in multiples
// of 320 KiB (the last excepted), up to 60 MiB; 32 of them are 10 MiB.
inline constexpr std::size_t kOneDriveUploadFragmentBytes = 32u * 320u * 1024u;

class OneDriveStreamedPut;

class OneDriveStorageAdaptor final : public StoragePort {
 public:
  // Builds the HTTP client and refreshes the access token once (or takes the shared one). A refresh token that the
  // token endpoint refuses (400 or 401) gives AuthTokenExpired with `storage_id`; other
  // failures are mapped; a client that cannot be built is Internal "failed to build HTTP client".
  static StorageResult<std::unique_ptr<OneDriveStorageAdaptor>> create(OneDriveCredentials credentials,
                                                                       const Uuid& storage_id,
                                                                       const MicrosoftEndpoints& endpoints = {});
  // The same, for an adaptor whose keys are restored-file keys.
  static StorageResult<std::unique_ptr<OneDriveStorageAdaptor>> new_for_restored_files(
      OneDriveCredentials credentials, const Uuid& storage_id, const MicrosoftEndpoints& endpoints = {});

  StorageResult<void> put(std::string_view key, Bytes data) const override;
  // With its total, an upload session: created on the key's path (replacing the file at the
  // end), fragments of kOneDriveUploadFragmentBytes sent to its pre-authenticated address
  // without the bearer token, the session deleted when the upload fails or is dropped. The
  // address is taken only on Microsoft's upload hosts over https (or below the configured
  // Graph base). Without a total (or with 0, which a session cannot take) the port's
  // buffered put: every fragment's range names the total.
  StorageResult<std::unique_ptr<StreamedPut>> begin_put(std::string_view key,
                                                        std::optional<std::uint64_t> total = {}) const override;
  StorageResult<Bytes> get(std::string_view key) const override;
  StorageResult<void> remove(std::string_view key) const override;
  // The prefix is "{user_id}/" (or "{user_id}/locks/") and the beginning of a name, perhaps
  // empty: that folder is listed and "{user_id}/{name}" kept for every child whose key begins with the
  // prefix, folders included, in Graph's order.
  StorageResult<std::vector<std::string>> list(std::string_view prefix) const override;
  StorageResult<bool> exists(std::string_view key) const override;
  // The children of the folder named as list names it, folders included (as entries that
  // are no objects), with Graph's lastModifiedDateTime.
  StorageResult<std::vector<StorageEntry>> list_entries(std::string_view folder) const override;

  // The address at which the OneDrive web site shows a restored file (restored-file mode).
  StorageResult<std::string> item_web_url(std::string_view key) const;

  // One token request; on success the access token (and a refresh token the reply carries)
  // replace the current ones. A failure changes nothing. 400/401: Unauthorized.
  OneDriveResult<void> refresh_access_token() const;
  // A copy of the current access token.
  SecretString access_token() const { return session_.access_token(); }

  // Absolute Graph addresses of a key's item and of its content; refusals as in
  // onedrive_paths.h.
  OneDriveResult<std::string> item_path(std::string_view key) const;
  OneDriveResult<std::string> content_path(std::string_view key) const;

  bool restored_mode() const { return restored_mode_; }
  const std::string& tenant() const { return tenant_; }
  const std::string& graph_base_url() const { return graph_base_url_; }

 private:
  OneDriveStorageAdaptor(std::shared_ptr<http::HttpClient> client, OneDriveCredentials credentials,
                         const MicrosoftEndpoints& endpoints);

  // The token endpoint of the tenant.
  std::string token_url() const;
  // Runs `attempt` through the session (one refresh and one more run after Unauthorized);
  // every error leaves mapped.
  template <class T, class Attempt>
  StorageResult<T> with_token_retry(Attempt attempt) const;
  // One request carrying the bearer token; `max_reply` in place of the client's reply limit.
  OneDriveResult<OneDriveReply> send_authorized(std::string method, std::string url, const SecretString& token,
                                                std::vector<http::Header> headers = {}, std::string body = {},
                                                std::optional<std::size_t> max_reply = std::nullopt) const;
  // Every child of the folder list and list_entries look at, by key, read as a `Page` of
  // Graph's children replies holds it.
  template <class Page>
  using Children = std::vector<std::pair<std::string, typename decltype(Page::value)::value_type>>;
  template <class Page>
  StorageResult<Children<Page>> list_children(std::string_view prefix) const;
  template <class Page>
  OneDriveResult<Children<Page>> list_pages(const std::string& first_page, std::string_view user_id,
                                            const SecretString& token) const;

  // Whether an upload session's address may be given the object's bytes.
  bool upload_address_allowed(std::string_view url) const;

  friend class OneDriveStreamedPut;

  std::shared_ptr<http::HttpClient> http_client_;
  http::BearerSession session_;
  mutable std::shared_mutex refresh_token_mutex_;
  mutable SecretString current_refresh_token_;
  std::string client_id_;
  std::string tenant_;
  std::string graph_base_url_;
  std::string graph_origin_;  // next-page links are followed only on it
  std::string login_base_url_;
  bool restored_mode_ = false;
};

}  // namespace vm
