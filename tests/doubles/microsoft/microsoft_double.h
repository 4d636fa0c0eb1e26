#pragma once
// A loopback double of the Microsoft identity platform (v2.0 endpoints) and of Microsoft
// Graph v1.0 as the OneDrive adaptor and the Microsoft sign-in use them: the App Folder
// addressed by path. Two more servers stand for other hosts: the download host that
// content redirects lead to, and a foreign host that next links can be made to point at.
// All state is in memory; every method is thread-safe.
//
//   MicrosoftDouble ms;
//   ms.start();
//   auto refresh = ms.issue_refresh_token();
//   ms.put_file("vaultmere/u1/ab12", "bytes");
//   ... build the adaptor with ms.login_base_url() and ms.graph_base_url() ...
//   ms.set_children_page_size(2);
//   ms.set_next_link_origin(MicrosoftDouble::NextLinkOrigin::Foreign);
//   EXPECT_EQ(ms.foreign_server().requests().size(), 0u);   // the link was not followed
//
// Endpoints of the main server (one log, in order):
// - GET  /{tenant}/oauth2/v2.0/authorize   the consent step. The tenant segment is read raw
//   from the target and percent-decoded; known tenants: common, organizations, consumers and
//   Options::tenants (others: a 400 page, AADSTS90002). An unknown client_id, or a
//   redirect_uri that is not http on localhost/127.0.0.1 with a port above 0 and the
//   registered path, gives a 400 page and no redirect. Other faults redirect with "error":
//   unknown or repeated parameters, response_type other than code, response_mode other than
//   query, unknown scopes, a code_challenge_method other than S256 or a challenge that is
//   not 43 Base64url characters, an unknown prompt. Success: 302 to the redirect URI with
//   "code" then "state".
// - POST /{tenant}/oauth2/v2.0/token        grant_type authorization_code (client_id, code,
//   redirect_uri equal to the consent step's, code_verifier matching the S256 challenge,
//   optional scope; one use per code) and refresh_token (client_id, refresh_token, scope
//   within the granted scopes). A client_secret is refused (public client: 401
//   invalid_client, AADSTS700025). Errors are Microsoft's JSON (error, error_description,
//   error_codes, ...). A refresh token comes with a code only for offline_access; refresh
//   replies carry one according to set_refresh_rotation.
// - GET  /oidc/userinfo                      {"sub", "name", "given_name", "family_name",
//   "picture", "email" (with the email scope and when the account has one),
//   "preferred_username" (with the profile scope and when the account has one)}.
// - Graph under /v1.0 (bearer token required: 401 InvalidAuthenticationToken otherwise; a
//   token without a Files scope gets 403 accessDenied):
//   GET    /me/drive/special/approot                  the App Folder's item
//   GET    /me/drive/special/approot:/{path}          an item's metadata ($select honoured)
//   DELETE /me/drive/special/approot:/{path}          204, folders with their contents
//   PUT    /me/drive/special/approot:/{path}:/content 201 new, 200 replaced; makes missing
//                                                     folders; 409 when a segment is a file
//   GET    /me/drive/special/approot:/{path}:/content the bytes, or 302 to the download host
//   GET    /me/drive/special/approot:/{path}:/children  one page; "@odata.nextLink" is an
//                                                     absolute items/{id}/children?$skiptoken=
//                                                     address on the Graph or foreign origin
//   GET    /me/drive/items/{id}/children              pages by id (also on the foreign host)
//   POST   /me/drive/special/approot:/{path}:/createUploadSession  200 {"uploadUrl",
//                                                     "expirationDateTime", "nextExpectedRanges"}
//   PUT    /upload/sessions/{token}                   one fragment, "Content-Range: bytes
//                                                     a-b/total": in order (416 otherwise), a
//                                                     multiple of 320 KiB unless the last (400),
//                                                     the total as the first fragment's; 202
//                                                     {"nextExpectedRanges": ["{n}-"]} until the
//                                                     last makes the file (201 new, 200 replaced)
//                                                     and closes the session
//   DELETE /upload/sessions/{token}                   204, the session and its bytes forgotten
//   Upload addresses are pre-authenticated: a request to one with an Authorization header is
//   401, an unknown or closed session 404.
//   The path is read from the raw target: a literal ":" ends it, every segment is
//   percent-decoded on its own (so %3A is a colon inside a name, %2F is refused), an empty
//   segment is 400 invalidRequest. Query parameters other than $select (items) and
//   $skiptoken (pages by id) are refused with 400; names are percent-decoded first, so
//   %24select is $select. Missing items: 404 itemNotFound.
// - Download host: GET /download/{opaque} serves an item's current bytes without any
//   credential and refuses (401) a request that carries an Authorization header.
//
// Paths in the logs and in faults are percent-decoded; LoggedRequest::target is as sent.
// Item paths in this interface are relative to the App Folder ("vaultmere/u1/ab12"),
// unencoded, "/"-separated.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doubles/common/loopback_http_server.h"
#include "doubles/common/oauth_grants.h"

namespace vm::test {

struct MicrosoftAccount {
  std::string sub = "AAAAAAAAAAAAAAAAAAAAAPl9Xz2Wy4cQm0u3rRkT0dk";
  std::string name = "Drive Owner";
  std::optional<std::string> email = "drive.owner@example.com";
  std::optional<std::string> preferred_username = "drive.owner@example.com";
};

// One item of the App Folder as the double stores it.
struct GraphItem {
  std::string id;
  std::string name;
  std::string path;  // relative to the App Folder, "" for the App Folder itself
  bool folder = false;
  std::string content;
};

// Token revocation and inspection: OAuthTokenControls (doubles/common/oauth_grants.h).
class MicrosoftDouble : public OAuthTokenControls {
 public:
  struct Options {
    std::string client_id = "3f0c9a51-7d2e-4b8a-9c61-2e5f0d7a4b19";
    // Redirect URIs are registered by path: any loopback port is accepted with it.
    std::string redirect_path = "/api/storage/onedrive/callback";
    std::vector<std::string> tenants;  // accepted besides common, organizations, consumers
    MicrosoftAccount account;          // consents and owns the drive
  };

  // What a refresh_token grant answers besides the access token.
  enum class RefreshRotation {
    None,                // no refresh_token member
    Rotate,              // a new refresh token; the old one stays valid (the default)
    RotateAndRevokeOld,  // a new refresh token; the one sent is revoked
  };
  enum class NextLinkOrigin { Graph, Foreign };

  MicrosoftDouble();
  explicit MicrosoftDouble(Options options);
  ~MicrosoftDouble();
  MicrosoftDouble(const MicrosoftDouble&) = delete;
  MicrosoftDouble& operator=(const MicrosoftDouble&) = delete;

  void start();
  void stop();

  // Base addresses, without a trailing "/" (valid after start()).
  std::string login_base_url() const;   // MICROSOFT_LOGIN_BASE_URL: "http://127.0.0.1:{port}"
  std::string graph_base_url() const;   // MICROSOFT_GRAPH_BASE_URL: origin + "/v1.0"
  std::string graph_origin() const;     // the user-info host: /oidc/userinfo
  std::string download_origin() const;  // where content redirects lead
  std::string foreign_origin() const;   // another host, for next links

  // Logs and faults: login, user info and Graph share server(); the others are their own.
  LoopbackHttpServer& server();
  LoopbackHttpServer& download_server();
  LoopbackHttpServer& foreign_server();
  // Every POST to a token endpoint, whatever the tenant segment.
  std::vector<LoggedRequest> token_requests() const;

  // --- OAuth ---
  const std::string& client_id() const;
  // Scopes of tokens made directly: "openid profile email offline_access Files.ReadWrite.AppFolder".
  static std::vector<std::string> default_scopes();
  void set_consenting_account(MicrosoftAccount account);
  std::string issue_access_token(std::optional<std::vector<std::string>> scopes = std::nullopt);
  std::string issue_refresh_token(std::optional<std::vector<std::string>> scopes = std::nullopt);
  void set_refresh_rotation(RefreshRotation rotation);

  // --- App Folder ---
  std::string app_folder_id() const;
  // Stores a file, making missing folders on the way; replaces the content of a file.
  void put_file(const std::string& path, std::string content);
  // Moves the clock of the items' lastModifiedDateTime (which is Graph's own, never the
  // client's) by `offset` from now on.
  void set_clock_offset(std::chrono::system_clock::duration offset);
  void add_folder(const std::string& path);  // with missing parents
  void remove(const std::string& path);      // with contents; no-op when absent
  std::optional<GraphItem> item(const std::string& path) const;
  std::vector<GraphItem> children(const std::string& path) const;  // "" = the App Folder
  std::vector<GraphItem> items() const;                            // every item below the App Folder, depth first

  // Children pages hold at most this many items (default 200, as Graph).
  void set_children_page_size(std::size_t size);
  void set_next_link_origin(NextLinkOrigin origin);
  // When on, content GETs answer 302 to the download host as Graph does; off (the default),
  // they answer 200 with the bytes.
  void set_content_redirect(bool on);
  // The server paths of the open upload sessions (for faults on their fragments).
  std::vector<std::string> upload_session_paths() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vm::test
