#pragma once
// A loopback double of Google Drive v3 and Google's OAuth 2.0 endpoints, for the Google
// Drive storage adaptor and the Google sign-in. One HTTP server on 127.0.0.1 plays every
// Google host (accounts, OAuth token, Drive API, upload, user info), so one request log
// shows the whole exchange in order. All state is in memory; every method is thread-safe.
//
//   GoogleDouble google;
//   google.start();
//   auto refresh = google.issue_refresh_token();           // credentials for an adaptor
//   std::string root = google.add_folder("Vaultmere Backups", google.drive_root_id());
//   ... build the adaptor with google.drive_api_base_url(), google.oauth_token_base_url() ...
//   google.revoke_all_access_tokens();                     // the next Drive call gets 401
//   google.server().add_fault("GET", "/drive/v3/files", {.status = 503});
//
// Endpoints, each checking what Google checks and answering in Google's shapes:
// - GET  /o/oauth2/v2/auth       the consent step (the browser's request): validates the
//   parameters, then answers 302 to the redirect URI with "state", "code" and "scope"
//   (the code holds a "/", sent as %2F). An unknown client or a redirect URI that is not
//   http on localhost/127.0.0.1 with a port gives a 400 page and no redirect; other faults
//   redirect with "error" (invalid_request, unsupported_response_type, invalid_scope).
//   Only the parameters the sign-in sends (client_id, redirect_uri, response_type, scope,
//   access_type, prompt, code_challenge, code_challenge_method, state) and login_hint are
//   accepted; a repeated or unknown one is invalid_request; the challenge method must be
//   S256 with a 43-character challenge.
// - POST /token                   grant_type authorization_code (code, client_id,
//   client_secret, redirect_uri equal to the consent step's, code_verifier whose S256
//   transform equals the challenge; one use per code) and refresh_token (client_id,
//   client_secret, refresh_token). Form bodies only; repeated fields are invalid_request.
//   A wrong client secret is 401 invalid_client; a bad code, verifier, redirect URI or a
//   revoked refresh token is 400 invalid_grant. Replies carry access_token, expires_in,
//   scope, token_type and, with openid, an id_token. A refresh token comes with a code only
//   for access_type=offline, and then only with prompt=consent or on the account's first
//   grant to the client (as Google does); never with a refresh.
// - GET  /oauth2/v1/userinfo      {"id", "email" (only with an email scope),
//   "verified_email", "picture"} of the token's account.
// - Drive (bearer token required, 401 with Google's error body otherwise; a token without a
//   Drive scope gets 403 insufficientPermissions):
//   GET    /drive/v3/files        search/list: q, fields, pageSize (1..1000, default 100),
//                                 pageToken (valid only with the same q)
//   POST   /drive/v3/files        create from JSON metadata (name, mimeType, parents)
//   GET    /drive/v3/files/{id}   metadata, or the content with alt=media (403
//                                 fileNotDownloadable for folders)
//   DELETE /drive/v3/files/{id}   permanent, with all descendants; 204
//   POST   /upload/drive/v3/files?uploadType=multipart   metadata part (JSON) then the
//                                 content part; multipart/related or multipart/form-data
//   PATCH  /upload/drive/v3/files/{id}?uploadType=media   replaces the content only
//   Query parameters other than those named (and the harmless supportsAllDrives,
//   includeItemsFromAllDrives, spaces, prettyPrint, acknowledgeAbuse) are refused
//   (400 invalidParameter); a repeated one is 400 invalid. "fields" selectors are
//   honoured (kind, nextPageToken, incompleteSearch, files(...), and per file kind, id,
//   name, mimeType, parents, trashed, webViewLink, size, modifiedTime, or *); an unknown
//   field is 400.
//   Listings are in creation order. As on Drive, trashed items are found unless the query
//   says "trashed = false", and several items of one name may share a parent.
//
// The q language understood (anything else is 400 "Invalid Value" on q):
//   term ("and" term)*, where term is one of
//     'ID' in parents | name = 'TEXT' | mimeType = 'TEXT' | mimeType != 'TEXT'
//     | trashed = true | trashed = false
//   Literals are in single quotes with \' and \\ as the only escapes; words are
//   case-sensitive; spaces between tokens may be left out where a quote or an operator
//   separates them. 'root' names the Drive's root.
//
// Paths in the log and in faults are percent-decoded; LoggedRequest::target is as sent.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doubles/common/loopback_http_server.h"
#include "doubles/common/oauth_grants.h"

namespace vm::test {

struct GoogleAccount {
  std::string id = "104938271650938475610";
  std::string email = "drive.owner@example.com";
};

// One Drive item as the double stores it.
struct DriveFile {
  std::string id;
  std::string name;
  std::string mime_type;             // kDriveFolderMimeType for folders
  std::vector<std::string> parents;  // one parent id; the root folder has none
  bool trashed = false;
  std::string content;  // bytes of a file; empty for folders
  // Drive's modifiedTime: when the item was made or its content last written, on the
  // double's clock (never a time the client sent).
  std::chrono::system_clock::time_point modified{};
  bool is_folder() const;
};

inline constexpr std::string_view kDriveFolderMimeType = "application/vnd.google-apps.folder";

// Token revocation and inspection: OAuthTokenControls (doubles/common/oauth_grants.h).
class GoogleDouble : public OAuthTokenControls {
 public:
  struct Options {
    std::string client_id = "vaultmere-test.apps.googleusercontent.example";
    std::string client_secret = "test-client-secret";
    GoogleAccount account;  // the account that consents and owns the Drive
  };

  GoogleDouble();
  explicit GoogleDouble(Options options);
  ~GoogleDouble();
  GoogleDouble(const GoogleDouble&) = delete;
  GoogleDouble& operator=(const GoogleDouble&) = delete;

  void start();
  void stop();

  // Base addresses of the host roles, "http://127.0.0.1:{port}" without a trailing "/"
  // (all one server). The product's endpoint settings take these in place of Google's hosts.
  std::string accounts_base_url() const;     // consent page /o/oauth2/v2/auth
  std::string oauth_token_base_url() const;  // /token
  std::string drive_api_base_url() const;    // /drive/v3/files, /oauth2/v1/userinfo, scope URLs
  std::string upload_base_url() const;       // /upload/drive/v3/files
  std::string userinfo_base_url() const;     // /oauth2/v1/userinfo

  // The request log and scripted faults of all the endpoints above.
  LoopbackHttpServer& server();

  // --- OAuth ---
  const std::string& client_id() const;
  const std::string& client_secret() const;
  // Scopes of tokens made directly: the Drive per-file scope (on drive_api_base_url(), so
  // call after start()), openid and email. Any scope ending in /auth/drive.file or
  // /auth/drive counts as a Drive scope.
  std::vector<std::string> default_scopes() const;
  // The account whose consent the next authorise step records (and whose Drive it is).
  void set_consenting_account(GoogleAccount account);
  GoogleAccount consenting_account() const;

  // Tokens for the consenting account and the configured client, valid until revoked.
  std::string issue_access_token(std::optional<std::vector<std::string>> scopes = std::nullopt);
  std::string issue_refresh_token(std::optional<std::vector<std::string>> scopes = std::nullopt);

  // --- Drive store ---
  // The id of "My Drive" (also addressed as 'root'). Items made without a parent go there.
  std::string drive_root_id() const;
  // Seeds a folder or file under `parent_id` ("root" accepted); `id` is generated when
  // absent (Drive-like: letters, digits, "-" and "_"). Returns the id.
  std::string add_folder(std::string name, std::string parent_id, std::optional<std::string> id = std::nullopt);
  std::string add_file(std::string name, std::string parent_id, std::string content,
                       std::string mime_type = "application/octet-stream",
                       std::optional<std::string> id = std::nullopt);
  void set_trashed(const std::string& id, bool trashed);
  void set_content(const std::string& id, std::string content);
  // Moves the double's clock (modifiedTime) by `offset` from now on.
  void set_clock_offset(std::chrono::system_clock::duration offset);
  void remove(const std::string& id);  // with descendants, as a Drive delete

  std::optional<DriveFile> item(const std::string& id) const;
  std::vector<DriveFile> items() const;  // every item but the root, in creation order
  // Children of a folder in creation order, trashed ones included.
  std::vector<DriveFile> children(const std::string& parent_id) const;
  // Children of `parent_id` with exactly this name (folders and files, trashed included).
  std::vector<DriveFile> find(const std::string& parent_id, std::string_view name) const;
  // Walks names from `parent_id`, taking at each level the first untrashed child of that
  // name; none when a level is missing.
  std::optional<DriveFile> at_path(const std::string& parent_id, const std::vector<std::string>& names) const;

  // Pages hold at most this many items whatever pageSize asks (Drive may return fewer
  // than asked); lets tests page through a few files. 0 = no cap.
  void set_page_size_cap(std::size_t cap);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vm::test
