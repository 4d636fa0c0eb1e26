/*
 * Turns storage operations on keys into Drive requests, in two stages: the key is first resolved
 * to a folder id and a file name, then a search in that folder gives the file id the real request
 * needs. Both stages run inside with_one_refresh, which supplies the token and may run a stage a
 * second time, so the work in a stage must be repeatable. Errors travel inside as DriveResult and
 * become StorageError at the public storage methods. Streamed uploads open a session here and then
 * live in DriveStreamedPut, which borrows the adaptor for its requests and its token. The access
 * token is the state that operations share and replace; create obtains the first one before the
 * adaptor is handed out.
 */
#include "adapters/storage/google_drive/google_drive_storage_adaptor.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>

#include "adapters/http/request_failure.h"
#include "adapters/http/url.h"
#include "adapters/storage/google_drive/drive_query.h"
#include "domain/hash.h"
#include "domain/random.h"
#include "log/log.h"

namespace vm {
namespace {

constexpr std::string_view kGoogleDriveStorageAdaptorLog = kGoogleDriveLogTarget;
// Shared by the file stage of the operations; the two folder resolvers pass their own text, so the
// log shows which stage met the 401.
constexpr std::string_view kRetryWarning = "Google Drive 401 — refreshing access token";

http::ClientOptions drive_client_options(const GoogleEndpoints& endpoints) {
  http::ClientOptions o;
  // No total cap: a whole chunk travels in one request. A transfer that stops moving fails.
  o.low_speed_bytes = 1;
  o.low_speed_time = endpoints.stall_timeout;
  return o;
}

// Removes every slash at the end, so that a path such as "/token" can be appended without doubling
// it. A base ending in "//" loses both; an empty string stays empty.
std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Sixteen random bytes give 32 hex digits after the prefix. The data is not searched for the
// boundary, so its randomness is what keeps it from occurring inside the file bytes.
std::string multipart_boundary() {
  std::array<std::uint8_t, 16> random{};
  fill_thread_random(random);
  return "vaultmere-" + hex_encode(random);
}

// The metadata of a new file. "parents" is an array even for one folder, and it must be sent:
// Drive puts a file created without a parent in the top folder of the user's drive, where the
// search by folder would not find it.
std::string create_metadata(std::string_view name, std::string_view folder_id) {
  json::Writer w;
  w.begin_object();
  w.key("name");
  w.string_value(name);
  w.key("parents");
  w.begin_array();
  w.string_value(folder_id);
  w.end_array();
  w.end_object();
  return w.take();
}

// Two form-data parts, "metadata" (JSON) then "file" (the bytes), neither with a file name.
std::string multipart_body(std::string_view boundary, std::string_view metadata, const Bytes& data) {
  std::string body;
  // The boundary occurs three times and the fixed header text stays below 256 bytes, so this bound
  // covers the whole body and appending the data causes no reallocation.
  body.reserve(data.size() + metadata.size() + 4 * boundary.size() + 256);
  body += "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n";
  body += "Content-Type: application/json\r\n\r\n";
  body += metadata;
  body += "\r\n--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"file\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body.append(reinterpret_cast<const char*>(data.data()), data.size());
  // The line break before the dashes belongs to the delimiter and not to the file, so the stored
  // bytes end exactly where data ends. The two dashes after the boundary mark the end of the body.
  body += "\r\n--" + std::string(boundary) + "--\r\n";
  return body;
}

}  // namespace

// folders_ is built from http_, so http_ must stay declared before it in the class: members are
// initialised in the order of declaration, whatever the order of this list.
GoogleDriveStorageAdaptor::GoogleDriveStorageAdaptor(GoogleDriveCredentials credentials,
                                                     const GoogleEndpoints& endpoints,
                                                     std::shared_ptr<http::HttpClient> http)
    : client_id_(std::move(credentials.client_id)),
      client_secret_(std::move(credentials.client_secret)),
      refresh_token_(std::move(credentials.refresh_token)),
      token_url_(without_trailing_slash(endpoints.oauth_token_base) + "/token"),
      http_(std::move(http), without_trailing_slash(endpoints.api_base)),
      folders_(http_, std::move(credentials.root_folder_id)) {}

StorageResult<std::unique_ptr<GoogleDriveStorageAdaptor>> GoogleDriveStorageAdaptor::create(
    GoogleDriveCredentials credentials, const Uuid& storage_id, const GoogleEndpoints& endpoints) {
  auto http = http::HttpClient::create(drive_client_options(endpoints));
  if (!http)
    return std::unexpected(StorageError::internal("failed to build HTTP client", transport_cause(http.error())));
  std::unique_ptr<GoogleDriveStorageAdaptor> adaptor(
      new GoogleDriveStorageAdaptor(std::move(credentials), endpoints, std::move(*http)));
  // The session needs its key before adopt_shared can look for a token. The key joins token
  // address, client id, refresh token and storage id, so a change in one of them, such as a new
  // sign-in, leads to a different shared token.
  adaptor->session_.share_as(
      http::storage_token_key(adaptor->token_url_, adaptor->client_id_, adaptor->refresh_token_, storage_id));
  // With an adopted token no request is made here. Should Drive refuse that token later, the first
  // operation to meet the 401 refreshes it.
  if (adaptor->session_.adopt_shared()) {
    log::debug(kGoogleDriveStorageAdaptorLog, "Reusing the Google Drive OAuth access token of this storage");
    return adaptor;
  }
  auto refreshed = adaptor->refresh_access_token();
  if (refreshed) return adaptor;
  // Handled before the general mapping, which knows no storage id and would report
  // PermissionDenied instead of AuthTokenExpired for this storage.
  if (refreshed.error().is_unauthorized()) {
    log::warn(kGoogleDriveStorageAdaptorLog,
              "Google Drive refresh token expired or revoked — marking as AuthTokenExpired",
              {{"storage_id", storage_id.to_string()}});
    return std::unexpected(StorageError::auth_token_expired(storage_id));
  }
  return std::unexpected(map_google_drive_error(std::move(refreshed.error())));
}

// The mode is set after create succeeds and before the caller receives the adaptor. It does not
// change afterwards, so threads sharing the adaptor can read it without a lock.
StorageResult<std::unique_ptr<GoogleDriveStorageAdaptor>> GoogleDriveStorageAdaptor::new_for_restored_files(
    GoogleDriveCredentials credentials, const Uuid& storage_id, const GoogleEndpoints& endpoints) {
  auto adaptor = create(std::move(credentials), storage_id, endpoints);
  if (adaptor) (*adaptor)->restored_mode_ = true;
  return adaptor;
}

// Asks the token endpoint for a new access token and puts it into session_ as the very last step,
// after the reply has been checked and decoded. It is const because the operations that call it
// through with_one_refresh are const.
DriveResult<void> GoogleDriveStorageAdaptor::refresh_access_token() const {
  log::debug(kGoogleDriveStorageAdaptorLog, "Refreshing Google Drive OAuth access token");
  std::vector<std::pair<std::string, std::string>> form{{"client_id", client_id_},
                                                        {"client_secret", std::string(client_secret_.view())},
                                                        {"refresh_token", std::string(refresh_token_.view())},
                                                        {"grant_type", "refresh_token"}};
  http::Request request{.method = "POST",
                        .url = token_url_,
                        .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                        .body = http::form_encode(form)};
  // The form holds plain copies of the client secret and the refresh token. They are wiped once
  // encoded; the encoded body is marked as secret for the send.
  for (auto& [name, value] : form) wipe_string(value);
  auto reply = http_.send(std::move(request), /*secret_body=*/true);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->ok()) {
    std::string body = reply_text(*reply);
    log::error(kGoogleDriveStorageAdaptorLog, "Google Drive OAuth token refresh failed",
               {{"status", http::status_display(reply->status)}, {"body", body}});
    // OAuth token endpoints answer 400, and not only 401, for an expired or revoked refresh token,
    // so both count as Unauthorized. Other statuses keep their usual meaning, for example 503 as
    // Transient.
    if (reply->status == 400 || reply->status == 401)
      return std::unexpected(GoogleDriveError::unauthorized(make_cause("Message", body)));
    return std::unexpected(google_drive_request_failure(reply->status, body, "token refresh"));
  }
  auto token = drive::decode_reply<drive::TokenResponse>(*reply);
  // The lifetime is read from the same body as the token, so it must be taken before the wipe
  // below. The wipe in turn precedes the check of the token, so that a reply that fails to decode
  // is wiped too.
  auto lifetime = http::token_lifetime(reply->body);
  wipe_string(reply->body);
  if (!token) return std::unexpected(std::move(token.error()));
  log::info(kGoogleDriveStorageAdaptorLog, "Google Drive OAuth access token refreshed successfully");
  session_.store(SecretString(token->access_token.view()), lifetime);
  return {};
}

// The return type is whatever the sequence returns, so the sequence must yield a DriveResult whose
// error can say Unauthorized. As it may run twice, it must not move from what it captures: the
// second run would find it empty.
template <class Sequence>
auto GoogleDriveStorageAdaptor::with_one_refresh(std::string_view warning, Sequence&& sequence) const
    -> decltype(sequence(SecretString())) {
  return session_.with_one_refresh(kGoogleDriveStorageAdaptorLog, warning, sequence,
                                   [this] { return refresh_access_token(); });
}

// Splits and checks the key before any request, then resolves the user's folder. This stage has
// its own single refresh, apart from the one of the file stage that follows, so one operation can
// refresh twice in all.
DriveResult<DriveObjectLocation> GoogleDriveStorageAdaptor::resolve_user_folder(std::string_view key) const {
  auto parts = validate_drive_chunk_key(key);
  if (!parts) return std::unexpected(std::move(parts.error()));
  std::string user_id(parts->user_id);
  auto folder =
      with_one_refresh("Google Drive 401 resolving user folder — refreshing token",
                       [&](const SecretString& token) { return folders_.resolve_user_folder_id(token, user_id); });
  if (!folder) return std::unexpected(std::move(folder.error()));
  return DriveObjectLocation{std::move(*folder), std::string(parts->hash)};
}

// The folder chain is walked with find_or_create_folder for reads as well. In restored mode even
// get, exists and remove therefore create folders that are missing before they look for the file.
DriveResult<DriveObjectLocation> GoogleDriveStorageAdaptor::resolve_restored_folder(std::string_view key) const {
  auto location = split_restored_file_key(key);
  if (!location) return std::unexpected(std::move(location.error()));
  auto folder = with_one_refresh(
      "Google Drive 401 resolving restored folder — refreshing token",
      [&](const SecretString& token) { return folders_.find_or_create_folder(token, location->folder_names); });
  if (!folder) return std::unexpected(std::move(folder.error()));
  return DriveObjectLocation{std::move(*folder), std::move(location->file_name)};
}

// The one place where the mode matters: put, begin_put, get, remove and exists come through here.
// The listings call resolve_user_folder directly and file_web_link calls resolve_restored_folder,
// whatever the mode.
DriveResult<DriveObjectLocation> GoogleDriveStorageAdaptor::resolve_key(std::string_view key) const {
  return restored_mode_ ? resolve_restored_folder(key) : resolve_user_folder(key);
}

// Has three outcomes that callers must keep apart: an error when the search failed, an empty
// optional when no file has that name, and otherwise the file id.
DriveResult<std::optional<std::string>> GoogleDriveStorageAdaptor::find_file(const SecretString& token,
                                                                             std::string_view folder_id,
                                                                             std::string_view name) const {
  return http_.first_id(token, drive::file_search_query(folder_id, name), "file search");
}

// Searches first and then updates or creates. Drive allows several files of one name in a folder,
// so creating without the search would add a second file instead of replacing the content.
StorageResult<void> GoogleDriveStorageAdaptor::put(std::string_view key, Bytes data) const {
  auto where = resolve_key(key);
  if (!where) return std::unexpected(map_google_drive_error(std::move(where.error())));
  auto done = with_one_refresh(kRetryWarning, [&](const SecretString& token) -> DriveResult<void> {
    auto found = find_file(token, where->folder_id, where->file_name);
    if (!found) return std::unexpected(std::move(found.error()));
    http::Request request{.method = "POST", .headers = {drive::bearer_header(token)}};
    std::string_view context;
    if (*found) {
      // Only the content changes; the file keeps its id, name and parent.
      request.method = "PATCH";
      request.url = http_.upload_url("/" + http::percent_encode(**found), "uploadType=media");
      request.headers.push_back({"Content-Type", "application/octet-stream"});
      // The bytes are copied and not moved, because a 401 makes the whole sequence run again and
      // the second request needs the same data.
      request.body.assign(reinterpret_cast<const char*>(data.data()), data.size());
      context = "file update";
    } else {
      std::string boundary = multipart_boundary();
      request.url = http_.upload_url("", "uploadType=multipart");
      request.headers.push_back({"Content-Type", "multipart/form-data; boundary=" + boundary});
      request.body = multipart_body(boundary, create_metadata(where->file_name, where->folder_id), data);
      context = "file create";
    }
    auto reply = http_.send(std::move(request));
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->ok()) return std::unexpected(drive::refused(*reply, context));
    return {};
  });
  if (!done) return std::unexpected(map_google_drive_error(std::move(done.error())));
  return {};
}

// One resumable upload session. Pieces are sent with "Content-Range: bytes a-b/*" until the
// last, which names the total; Drive answers 308 to a piece it kept and 200 or 201 once the
// file is whole.
class DriveStreamedPut final : public StreamedPut {
 public:
  // Takes an already opened session; no request is made until a piece is full or finish is called.
  DriveStreamedPut(const GoogleDriveStorageAdaptor& drive, std::string session)
      : drive_(drive), session_(std::move(session)) {
    // One piece is 32 times 256 KiB, that is 8388608 bytes. write never fills beyond that and
    // clear keeps the capacity, so this is the only allocation the buffer needs.
    piece_.reserve(kDriveUploadPieceBytes);
  }
  // A copy would share the session address, and destroying one unfinished copy would cancel the
  // upload of the other.
  DriveStreamedPut(const DriveStreamedPut&) = delete;
  DriveStreamedPut& operator=(const DriveStreamedPut&) = delete;
  ~DriveStreamedPut() override {
    // Tests done_ and not ended_: an upload that failed has ended_ set but still has an open
    // session, which is cancelled below.
    if (done_) return;
    // A session never finished expires by itself; cancelling frees it at once.
    (void)drive_.with_one_refresh(kRetryWarning, [&](const SecretString& token) -> DriveResult<void> {
      auto reply = drive_.http_.send(
          {.method = "DELETE", .url = session_, .headers = {drive::bearer_header(token), {"Content-Length", "0"}}});
      if (!reply) return std::unexpected(std::move(reply.error()));
      // Only a 401 is passed on, to get the refresh and the second try. Other statuses are
      // accepted, as a destructor has no caller to report them to.
      if (reply->status == 401) return std::unexpected(GoogleDriveError::unauthorized());
      return {};
    });
  }

  // Cuts the input into full pieces and keeps the rest for later. A first write of 20 MiB sends
  // two pieces of 8 MiB and leaves 4 MiB in piece_; an empty write does nothing.
  StorageResult<void> write(std::span<const std::uint8_t> bytes) override {
    if (ended_) return ended();
    while (!bytes.empty()) {
      // piece_ is never full at this point, because a full one is sent and cleared at once and a
      // failed send ends the upload. So n is at least 1 and the loop always advances.
      std::size_t n = std::min(bytes.size(), kDriveUploadPieceBytes - piece_.size());
      piece_.insert(piece_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      if (piece_.size() == kDriveUploadPieceBytes)
        if (auto sent = send_piece(false); !sent) return sent;
    }
    return {};
  }

  StorageResult<void> finish() override {
    if (ended_) return ended();
    // Sent even when piece_ is empty, since only this request names the total and lets Drive
    // complete the file.
    if (auto sent = send_piece(true); !sent) return sent;
    // Reached only after Drive confirmed the whole file. When the last piece fails, done_ stays
    // false and the destructor cancels the session.
    ended_ = done_ = true;
    return {};
  }

 private:
  StorageResult<void> send_piece(bool last) {
    std::string total = last ? std::to_string(sent_ + piece_.size()) : "*";
    std::string range = piece_.empty() ? "bytes */" + total
                                       : "bytes " + std::to_string(sent_) + "-" +
                                             std::to_string(sent_ + piece_.size() - 1) + "/" + total;
    // A repeat after a 401 sends the same bytes under the same range, because range is fixed
    // outside the sequence and sent_ and piece_ change only once it has succeeded.
    auto done = drive_.with_one_refresh(kRetryWarning, [&](const SecretString& token) -> DriveResult<void> {
      http::Request request{
          .method = "PUT", .url = session_, .headers = {drive::bearer_header(token), {"Content-Range", range}}};
      request.body.assign(reinterpret_cast<const char*>(piece_.data()), piece_.size());
      auto reply = drive_.http_.send(std::move(request));
      if (!reply) return std::unexpected(std::move(reply.error()));
      // 308 means "go on", so it is right for every piece but the last, where it would mean that
      // the file is still incomplete. For the other pieces the Range header is compared too: after
      // the second full piece it must read "bytes=0-16777215", and a missing header counts as a
      // mismatch.
      bool kept = last ? reply->ok() : reply->status == 308;
      if (!kept) {
        if (!reply->ok() && reply->status != 308) return std::unexpected(drive::refused(*reply, "upload piece"));
        // Left for this error are a 2xx answer to a piece that was not the last and a 308 to the
        // last one. Neither is a refused request, so the status itself is the message.
        return std::unexpected(
            GoogleDriveError::other("Drive answered " + std::to_string(reply->status) + " to an upload piece"));
      }
      // What Drive holds must be everything sent, or the file would have a hole.
      if (!last && reply->header("range").value_or("") != "bytes=0-" + std::to_string(sent_ + piece_.size() - 1))
        return std::unexpected(GoogleDriveError::other("Drive kept only part of an upload piece"));
      return {};
    });
    if (!done) {
      // After a failed piece nothing more may be added, since later bytes would follow a gap.
      // Further calls of write and finish then return the error of ended().
      ended_ = true;
      return std::unexpected(map_google_drive_error(std::move(done.error())));
    }
    // The count must be raised before the clear, which sets the size to 0.
    sent_ += piece_.size();
    piece_.clear();
    return {};
  }
  static std::unexpected<StorageError> ended() {
    return std::unexpected(StorageError::internal("Google Drive upload has already ended"));
  }

  // A reference, not ownership: the adaptor must outlive the upload, whose destructor may still
  // send a request through it.
  const GoogleDriveStorageAdaptor& drive_;
  std::string session_;
  Bytes piece_;
  // Counts the bytes Drive has confirmed, without those waiting in piece_. It is thus the offset
  // of the next piece, and a multiple of the piece size until finish.
  std::uint64_t sent_ = 0;
  bool ended_ = false;  // failed or finished: nothing more is taken
  bool done_ = false;   // finished: no session to cancel
};

// The total is not needed, because the last piece names it. The stream returned refers to this
// adaptor and must not outlive it.
StorageResult<std::unique_ptr<StreamedPut>> GoogleDriveStorageAdaptor::begin_put(
    std::string_view key, std::optional<std::uint64_t> /*total*/) const {
  auto where = resolve_key(key);
  if (!where) return std::unexpected(map_google_drive_error(std::move(where.error())));
  auto session = with_one_refresh(kRetryWarning, [&](const SecretString& token) -> DriveResult<std::string> {
    auto found = find_file(token, where->folder_id, where->file_name);
    if (!found) return std::unexpected(std::move(found.error()));
    http::Request request{.method = "POST",
                          .headers = {drive::bearer_header(token),
                                      {"Content-Type", "application/json; charset=UTF-8"},
                                      {"X-Upload-Content-Type", "application/octet-stream"}}};
    if (*found) {
      // Only the content changes; the file keeps its id, name and parent.
      request.method = "PATCH";
      request.url = http_.upload_url("/" + http::percent_encode(**found), "uploadType=resumable");
      // Empty metadata: the request opens the session for new content and changes none of the
      // file's properties.
      request.body = "{}";
    } else {
      request.url = http_.upload_url("", "uploadType=resumable");
      request.body = create_metadata(where->file_name, where->folder_id);
    }
    auto reply = http_.send(std::move(request));
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->ok()) return std::unexpected(drive::refused(*reply, "upload session"));
    // The session's address carries the token on every piece: only Drive's own upload address.
    std::string base = http_.upload_url("", "");
    base.pop_back();
    auto location = reply->header("location");
    if (!location || !location->starts_with(base))
      return std::unexpected(GoogleDriveError::other("Drive opened an upload session without its address"));
    // An owned copy, because the address is used for every later piece, long after this reply is
    // gone.
    return std::string(*location);
  });
  if (!session) return std::unexpected(map_google_drive_error(std::move(session.error())));
  return std::make_unique<DriveStreamedPut>(*this, std::move(*session));
}

StorageResult<Bytes> GoogleDriveStorageAdaptor::get(std::string_view key) const {
  auto where = resolve_key(key);
  if (!where) return std::unexpected(map_google_drive_error(std::move(where.error())));
  auto got = with_one_refresh(kRetryWarning, [&](const SecretString& token) -> DriveResult<Bytes> {
    auto found = find_file(token, where->folder_id, where->file_name);
    if (!found) return std::unexpected(std::move(found.error()));
    // Two ways lead to NotFound: the search finds nothing, or the file disappears before the
    // download and Drive answers 404 below.
    if (!*found) return std::unexpected(GoogleDriveError::not_found());
    auto reply = http_.send({.url = http_.files_url("/" + http::percent_encode(**found), {{"alt", "media"}}),
                             .headers = {drive::bearer_header(token)},
                             .max_response_bytes = kMaxGetBytes});
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->status == 404) return std::unexpected(GoogleDriveError::not_found());
    if (!reply->ok()) return std::unexpected(drive::refused(*reply, "file download"));
    return Bytes(reply->body.begin(), reply->body.end());
  });
  if (!got) return std::unexpected(map_google_drive_error(std::move(got.error())));
  return std::move(*got);
}

StorageResult<void> GoogleDriveStorageAdaptor::remove(std::string_view key) const {
  auto where = resolve_key(key);
  if (!where) return std::unexpected(map_google_drive_error(std::move(where.error())));
  auto done = with_one_refresh(kRetryWarning, [&](const SecretString& token) -> DriveResult<void> {
    auto found = find_file(token, where->folder_id, where->file_name);
    if (!found) return std::unexpected(std::move(found.error()));
    // Nothing to delete counts as done, so a remove can be repeated after a failure whose outcome
    // is unknown.
    if (!*found) return {};
    auto reply = http_.send({.method = "DELETE",
                             .url = http_.files_url("/" + http::percent_encode(**found), {}),
                             .headers = {drive::bearer_header(token)}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Gone between the search and the delete: gone all the same.
    if (reply->status == 404 || reply->ok()) return {};
    return std::unexpected(drive::refused(*reply, "file delete"));
  });
  if (!done) return std::unexpected(map_google_drive_error(std::move(done.error())));
  return {};
}

// Answers from the search alone. A failed search is returned as an error and not as false, so that
// a caller does not take a network failure for a missing object.
StorageResult<bool> GoogleDriveStorageAdaptor::exists(std::string_view key) const {
  auto where = resolve_key(key);
  if (!where) return std::unexpected(map_google_drive_error(std::move(where.error())));
  auto found = with_one_refresh(
      kRetryWarning, [&](const SecretString& token) { return find_file(token, where->folder_id, where->file_name); });
  if (!found) return std::unexpected(map_google_drive_error(std::move(found.error())));
  return found->has_value();
}

template <class Page>
DriveResult<GoogleDriveStorageAdaptor::Files<Page>> GoogleDriveStorageAdaptor::list_files(
    const SecretString& token, std::string q, std::string_view fields) const {
  // Local to one run of the sequence: when a 401 comes on a later page, the repeat starts with an
  // empty list at the first page, and no file is listed twice.
  Files<Page> files;
  std::optional<std::string> page_token;
  while (true) {
    // Drive returns just the fields that are named, so without nextPageToken here the listing
    // would stop after the first page. The page token belongs to its search, which is why q is
    // sent unchanged each time. With at most 1000 files a page, 2500 files need at least three
    // requests.
    std::vector<std::pair<std::string, std::string>> query{
        {"q", q}, {"fields", "nextPageToken,files(" + std::string(fields) + ")"}, {"pageSize", "1000"}};
    if (page_token) query.emplace_back("pageToken", *page_token);
    auto reply = http_.send({.url = http_.files_url("", query), .headers = {drive::bearer_header(token)}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->ok()) return std::unexpected(drive::refused(*reply, "file list"));
    auto page = drive::decode_reply<Page>(*reply);
    if (!page) return std::unexpected(std::move(page.error()));
    if (page->files) std::ranges::move(*page->files, std::back_inserter(files));
    // The token alone ends the loop. A page without files that still carries a token is followed
    // by the next one.
    if (!page->next_page_token || page->next_page_token->empty()) return files;
    page_token = std::move(page->next_page_token);
  }
}

StorageResult<std::vector<std::string>> GoogleDriveStorageAdaptor::list(std::string_view prefix) const {
  auto where = resolve_user_folder(prefix);
  if (!where) return std::unexpected(map_google_drive_error(std::move(where.error())));
  auto files = with_one_refresh(kRetryWarning, [&](const SecretString& token) {
    return list_files<drive::PagedResponse>(token, drive::file_list_query(where->folder_id), "id,name");
  });
  if (!files) return std::unexpected(map_google_drive_error(std::move(files.error())));
  // resolve_user_folder has refused a prefix without "/", so find does locate one and user_id is
  // the part before it.
  std::string_view user_id = prefix.substr(0, prefix.find('/'));
  std::vector<std::string> keys;
  for (const auto& file : *files) {
    std::string key = std::string(user_id) + "/" + file.name;
    // The search covers the whole folder and the prefix is applied here. For the prefix "u1/ab", a
    // file "abc" gives the key "u1/abc" and is kept, while "b0" is dropped. Lock files have
    // "locks/" in their names and so appear under "u1/" as well.
    if (key.starts_with(prefix)) keys.push_back(std::move(key));
  }
  return keys;
}

StorageResult<std::vector<StorageEntry>> GoogleDriveStorageAdaptor::list_entries(std::string_view folder) const {
  auto where = resolve_user_folder(folder);
  if (!where) return std::unexpected(map_google_drive_error(std::move(where.error())));
  // Folders and documents that cannot be downloaded are entries too.
  auto files = with_one_refresh(kRetryWarning, [&](const SecretString& token) {
    return list_files<drive::ListedFilesPage>(token, drive::item_list_query(where->folder_id),
                                              "name,mimeType,modifiedTime,size");
  });
  if (!files) return std::unexpected(map_google_drive_error(std::move(files.error())));
  std::string_view user_id = folder.substr(0, folder.find('/'));
  std::vector<StorageEntry> entries;
  for (const auto& file : *files) {
    std::string key = std::string(user_id) + "/" + file.name;
    if (!key.starts_with(folder)) continue;
    // Checked after the prefix filter, so only a matching item can cause it. The whole listing
    // then fails, rather than leaving the entry out or inventing a time for it.
    if (!file.modified_time)
      return std::unexpected(StorageError::internal("Google Drive listed a file without its modifiedTime"));
    // An item is an object only when it has a size and is no folder. Google's own documents come
    // without a size and are therefore listed with is_object false.
    StorageEntry entry{.key = std::move(key),
                       .modified = file.modified_time->to_time_point(),
                       .is_object = file.size.has_value() && file.mime_type != drive::kFolderMimeType};
    if (entry.is_object) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(file.size->data(), file.size->data() + file.size->size(), n);
      // Drive sends the size as decimal text. It is accepted only if all of it is a number that
      // fits 64 bits: "1048576" sets the size, while "12x" or a number too large leaves the
      // entry's size untouched.
      if (ec == std::errc() && end == file.size->data() + file.size->size()) entry.size = n;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Makes its search with the token given and does not refresh, so a caller that wants the second
// try must wrap it, as file_web_link does.
DriveResult<std::string> GoogleDriveStorageAdaptor::find_file_web_link(const SecretString& token,
                                                                       std::string_view folder_id,
                                                                       std::string_view file_name) const {
  auto found =
      http_.first_match(token, drive::file_search_query(folder_id, file_name), "files(id, webViewLink)", "file search");
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(GoogleDriveError::not_found());
  // A file that exists but has no link is reported as Other, to keep it apart from a missing file.
  if (!(*found)->web_view_link)
    return std::unexpected(GoogleDriveError::other(std::string("Google Drive did not return a webViewLink")));
  return std::move(*(*found)->web_view_link);
}

StorageResult<std::string> GoogleDriveStorageAdaptor::file_web_link(std::string_view key) const {
  auto where = resolve_restored_folder(key);
  if (!where) return std::unexpected(map_google_drive_error(std::move(where.error())));
  auto link = with_one_refresh(kRetryWarning, [&](const SecretString& token) {
    return find_file_web_link(token, where->folder_id, where->file_name);
  });
  if (!link) return std::unexpected(map_google_drive_error(std::move(link.error())));
  return std::move(*link);
}

}  // namespace vm
