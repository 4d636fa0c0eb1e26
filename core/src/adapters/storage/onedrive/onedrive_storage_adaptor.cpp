/*
 * Turns storage operations on keys into Microsoft Graph requests. An operation derives its address
 * from the key, then passes a lambda to with_token_retry, which supplies the access token, may run
 * the lambda again after a refresh, and maps a remaining error to StorageError. The state shared
 * between calls is the sign-in: session_ holds the access token, and current_refresh_token_,
 * guarded by its mutex, is what the next refresh sends. A write of known size becomes an upload
 * object that takes its bytes through write and is completed by finish. That object refers back to
 * the adaptor, which must outlive it.
 */
#include "adapters/storage/onedrive/onedrive_storage_adaptor.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "adapters/http/reply_text.h"
#include "adapters/http/request_failure.h"
#include "adapters/http/url.h"
#include "adapters/storage/onedrive/onedrive_paths.h"
#include "api_types/providers.h"
#include "log/log.h"

namespace vm {
namespace {

constexpr std::string_view kOnedriveStorageAdaptorLog = "vaultmere_core::adapters::onedrive_storage_adaptor";

namespace records = api::onedrive_storage_adaptor;

std::string without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// A 2xx body that the caller decodes: unreadable or undecodable is Other.
template <class T>
OneDriveResult<T> decode_reply(const OneDriveReply& reply) {
  // A success status does not mean that the body was read, so this is tested before anything is
  // parsed.
  if (reply.body_error) return std::unexpected(OneDriveError::other(reply.body_error));
  auto value = json::from_json_bytes<T>(std::string_view(reply.response.body));
  if (!value) return std::unexpected(OneDriveError::other(decode_cause(value.error())));
  return std::move(*value);
}

// Gives null when the client cannot be created; create turns that into its Internal error.
std::shared_ptr<http::HttpClient> build_client(const MicrosoftEndpoints& endpoints) {
  http::ClientOptions o;
  // With a floor of one byte per second, a transfer is given up for standing still over
  // stall_timeout, not for its total length. A large file on a slow line can therefore finish.
  o.low_speed_bytes = 1;
  o.low_speed_time = endpoints.stall_timeout;
  // Content downloads answer with a redirect to a pre-authenticated address on another
  // host; the client does not carry the bearer token there.
  o.follow_redirects = true;
  // The client itself sets no practical limit on a reply; get passes kMaxGetBytes with its own
  // request.
  o.max_response_bytes = std::numeric_limits<std::size_t>::max();
  auto client = http::HttpClient::create(std::move(o));
  return client ? std::move(*client) : nullptr;
}

}  // namespace

// Members are initialised in their declaration order, so graph_base_url_ must stay declared before
// graph_origin_, which is computed from it. A base address that cannot be parsed leaves the origin
// empty. No request is made here; create obtains the token.
OneDriveStorageAdaptor::OneDriveStorageAdaptor(std::shared_ptr<http::HttpClient> client,
                                               OneDriveCredentials credentials, const MicrosoftEndpoints& endpoints)
    : http_client_(std::move(client)),
      current_refresh_token_(std::move(credentials.refresh_token)),
      client_id_(std::move(credentials.client_id)),
      tenant_(onedrive_tenant_or_default(credentials.tenant)),
      graph_base_url_(without_trailing_slashes(endpoints.graph_base_url)),
      graph_origin_(http::url_origin(graph_base_url_).value_or(std::string())),
      login_base_url_(without_trailing_slashes(endpoints.login_base_url)) {}

StorageResult<std::unique_ptr<OneDriveStorageAdaptor>> OneDriveStorageAdaptor::create(
    OneDriveCredentials credentials, const Uuid& storage_id, const MicrosoftEndpoints& endpoints) {
  auto client = build_client(endpoints);
  if (!client)
    return std::unexpected(
        StorageError::internal("failed to build HTTP client", make_cause("Http", "failed to initialise libcurl")));
  std::unique_ptr<OneDriveStorageAdaptor> adaptor(
      new OneDriveStorageAdaptor(std::move(client), std::move(credentials), endpoints));
  // The session must know its sharing key before adopt_shared can look for a token. The key covers
  // the token endpoint, client, refresh token and storage, so an adaptor with a different sign-in
  // does not pick up this one's token.
  adaptor->session_.share_as(
      http::storage_token_key(adaptor->token_url(), adaptor->client_id_, adaptor->current_refresh_token_, storage_id));
  if (adaptor->session_.adopt_shared()) {
    log::debug(kOnedriveStorageAdaptorLog, "Reusing the Microsoft OneDrive OAuth access token of this storage");
    return adaptor;
  }
  auto refreshed = adaptor->refresh_access_token();
  if (refreshed) return adaptor;
  // Only a refused sign-in is reported as an expired token. An unreachable or failing token
  // endpoint takes the general mapping below.
  if (refreshed.error().kind() == OneDriveError::Kind::Unauthorized) {
    log::warn(kOnedriveStorageAdaptorLog, "Microsoft OneDrive refresh token expired or revoked",
              {{"storage_id", storage_id.to_string()}});
    return std::unexpected(StorageError::auth_token_expired(storage_id));
  }
  return std::unexpected(map_onedrive_error(std::move(refreshed.error())));
}

StorageResult<std::unique_ptr<OneDriveStorageAdaptor>> OneDriveStorageAdaptor::new_for_restored_files(
    OneDriveCredentials credentials, const Uuid& storage_id, const MicrosoftEndpoints& endpoints) {
  auto adaptor = create(std::move(credentials), storage_id, endpoints);
  // Setting the mode after create is early enough: obtaining the token involves no key, and the
  // flag is first read when item_path translates one.
  if (adaptor) (*adaptor)->restored_mode_ = true;
  return adaptor;
}

// ---- tokens

std::string OneDriveStorageAdaptor::token_url() const {
  return login_base_url_ + "/" + encode_onedrive_path_segment(tenant_) + "/oauth2/v2.0/token";
}

// Const because the const storage operations reach it through with_token_retry; the refresh token
// it replaces is mutable for that reason.
OneDriveResult<void> OneDriveStorageAdaptor::refresh_access_token() const {
  log::debug(kOnedriveStorageAdaptorLog, "Refreshing Microsoft OneDrive OAuth access token");
  // The lock covers only the copy. Holding it during the request would keep other threads from the
  // token for as long as the network takes.
  SecretString refresh_token = [&] {
    std::shared_lock lock(refresh_token_mutex_);
    return current_refresh_token_.clone();
  }();
  std::vector<std::pair<std::string, std::string>> fields{{"client_id", client_id_},
                                                          {"refresh_token", std::string(refresh_token.view())},
                                                          {"grant_type", "refresh_token"},
                                                          {"scope", std::string(kOneDriveOauthScope)}};
  http::Request request{.method = "POST",
                        .url = token_url(),
                        .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                        .body = http::form_encode(fields)};
  // form_encode has put its own copy of the token into request.body, so both plain copies have to
  // be wiped: this one now, the body once it has been sent.
  wipe_string(fields[1].second);
  auto reply = onedrive_send(*http_client_, request);
  // Comes before the error check so that the body is wiped whether or not the request got through.
  wipe_string(request.body);
  if (!reply) return std::unexpected(std::move(reply.error()));

  if (reply->ok()) {
    auto tokens = decode_reply<records::TokenResponse>(*reply);
    // The lifetime is read from the raw body, so this must stay ahead of the wipe in the next
    // statement. The wipe in turn precedes the decoding check, so an undecodable reply is cleared
    // as well.
    auto lifetime = reply->body_error ? std::nullopt : http::token_lifetime(reply->response.body);
    wipe_string(reply->response.body);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    session_.store(SecretString(tokens->access_token.view()), lifetime);
    // A reply may leave the refresh token out; the current one then stays in use. The exclusive
    // lock keeps a concurrent refresh from copying a half-replaced value.
    if (tokens->refresh_token) {
      std::unique_lock lock(refresh_token_mutex_);
      current_refresh_token_ = SecretString(tokens->refresh_token->view());
    }
    log::info(kOnedriveStorageAdaptorLog, "Microsoft OneDrive OAuth access token refreshed successfully");
    return {};
  }

  std::string body = onedrive_reply_text(*reply);
  log::error(kOnedriveStorageAdaptorLog, "Microsoft OneDrive OAuth token refresh failed",
             {{"status", http::status_display(reply->status())}, {"body", body}});
  long status = reply->status();
  // OAuth answers an expired or revoked refresh token with 400 (invalid_grant), so 400 counts as a
  // refused sign-in here just like 401. The remaining statuses are split into transient and other
  // failures.
  if (status == 400 || status == 401) return std::unexpected(OneDriveError::unauthorized(make_cause("Message", body)));
  std::string message = onedrive_failure_message(status, body, "token refresh");
  if (onedrive_transient_status(status)) return std::unexpected(OneDriveError::transient(message));
  return std::unexpected(OneDriveError::other(std::move(message)));
}

// ---- addresses

OneDriveResult<std::string> OneDriveStorageAdaptor::item_path(std::string_view key) const {
  // The same key can lead to a different path in restored mode, so the flag goes along with it. A
  // key that is refused ends the operation before any request.
  auto relative = onedrive_relative_path(key, restored_mode_);
  if (!relative) return std::unexpected(std::move(relative.error()));
  return onedrive_approot_address(graph_base_url_, *relative);
}

// Graph closes a path with a colon before naming something that belongs to the item, hence
// ":/content" here and ":/createUploadSession" and ":/children" elsewhere. A refused key passes
// through unchanged as the error.
OneDriveResult<std::string> OneDriveStorageAdaptor::content_path(std::string_view key) const {
  auto item = item_path(key);
  if (item) *item += ":/content";
  return item;
}

// ---- requests

OneDriveResult<OneDriveReply> OneDriveStorageAdaptor::send_authorized(std::string method, std::string url,
                                                                      const SecretString& token,
                                                                      std::vector<http::Header> headers,
                                                                      std::string body,
                                                                      std::optional<std::size_t> max_reply) const {
  // The bearer header goes to the front so that the wipe after sending finds it with front(),
  // however many headers the caller gave.
  headers.insert(headers.begin(), http::bearer_authorization(token.view()));
  http::Request request{.method = std::move(method),
                        .url = std::move(url),
                        .headers = std::move(headers),
                        .body = std::move(body),
                        .max_response_bytes = max_reply};
  auto reply = onedrive_send(*http_client_, request);
  wipe_string(request.headers.front().value);
  return reply;
}

// `attempt` may run twice, so it must not use up what it captures: callers hold the address by
// reference and copy it into each request. Errors are mapped only after the session is done,
// because the session decides on a refresh by the unmapped Unauthorized kind.
template <class T, class Attempt>
StorageResult<T> OneDriveStorageAdaptor::with_token_retry(Attempt attempt) const {
  OneDriveResult<T> outcome =
      session_.with_one_refresh(kOnedriveStorageAdaptorLog, "Microsoft OneDrive 401 — refreshing access token", attempt,
                                [this] { return refresh_access_token(); });
  if (!outcome) return std::unexpected(map_onedrive_error(std::move(outcome.error())));
  // A void result has no value to move out, so it needs a branch of its own.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*outcome);
  }
}

StorageResult<void> OneDriveStorageAdaptor::put(std::string_view key, Bytes data) const {
  auto url = content_path(key);
  if (!url) return std::unexpected(map_onedrive_error(std::move(url.error())));
  return with_token_retry<void>([&](const SecretString& token) -> OneDriveResult<void> {
    // The body is copied from data inside the lambda, so a repeat after a refresh sends the whole
    // object again. The price is a second copy of the object in memory during the request.
    auto reply = send_authorized("PUT", *url, token, {{"Content-Type", "application/octet-stream"}},
                                 std::string(data.begin(), data.end()));
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->ok()) return std::unexpected(onedrive_request_failure(*reply, "file upload"));
    return {};
  });
}

// One upload session. Fragments go with "Content-Range: bytes {from}-{to}/{total}"; Graph
// answers 202 naming the next range it expects, then 200 or 201 with the item once the
// last arrives. The item appears only then.
class OneDriveStreamedPut final : public StreamedPut {
 public:
  OneDriveStreamedPut(const OneDriveStorageAdaptor& drive, std::string url, std::uint64_t total)
      : drive_(drive), url_(std::move(url)), total_(total) {
    // Room for one fragment at most: a total of 3 MiB reserves 3 MiB, a total of 1 GiB reserves 10
    // MiB. write keeps within this, so the buffer does not grow again.
    fragment_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total_, kOneDriveUploadFragmentBytes)));
  }
  // A copy would share the session address, and destroying either one could delete the session the
  // other is still filling.
  OneDriveStreamedPut(const OneDriveStreamedPut&) = delete;
  OneDriveStreamedPut& operator=(const OneDriveStreamedPut&) = delete;
  // May block on a network request, and uses the adaptor's client for it. A failed deletion is
  // only logged, as a destructor has nobody to return it to.
  ~OneDriveStreamedPut() override {
    // Tests done_ and not ended_: a failed upload has ended too, but its session still exists.
    if (!done_) {
      // An unfinished session expires by itself; deleting it drops its fragments at once.
      http::Request request{.method = "DELETE", .url = url_};
      if (auto reply = onedrive_send(*drive_.http_client_, request); !reply || !reply->ok())
        log::debug(kOnedriveStorageAdaptorLog, "Microsoft OneDrive upload session not deleted; it expires by itself");
    }
    wipe_string(url_);
  }

  StorageResult<void> write(std::span<const std::uint8_t> bytes) override {
    if (ended_) return ended();
    // Written as a subtraction because sent_ plus the buffered bytes stays within total_, so it
    // cannot wrap. With a total of 25 MiB, 20 sent and 4 buffered, 1 MiB more is accepted. A
    // longer piece is refused whole and ends the upload.
    if (bytes.size() > total_ - sent_ - fragment_.size()) {
      ended_ = true;
      return std::unexpected(StorageError::internal("OneDrive upload is longer than the size it was begun with"));
    }
    // A single write of 25 MiB sends two fragments of 10 MiB and leaves 5 MiB buffered for finish.
    // With 20 MiB in all, the first 10 are sent and the second 10 wait, although the buffer is
    // full.
    while (!bytes.empty()) {
      // At least 1 on each pass, so the loop advances: a full buffer is either sent below or
      // completes the total, and then the length check has left no bytes over.
      std::size_t n = std::min(bytes.size(), kOneDriveUploadFragmentBytes - fragment_.size());
      fragment_.insert(fragment_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      // A full fragment that ends the file waits for finish, which sends the last.
      if (fragment_.size() == kOneDriveUploadFragmentBytes && sent_ + fragment_.size() < total_)
        if (auto sent = send_fragment(false); !sent) return sent;
    }
    return {};
  }

  StorageResult<void> finish() override {
    if (ended_) return ended();
    // write has already refused any excess, so a difference here means that bytes are missing.
    if (sent_ + fragment_.size() != total_) {
      ended_ = true;
      return std::unexpected(StorageError::internal("OneDrive upload is shorter than the size it was begun with"));
    }
    if (auto sent = send_fragment(true); !sent) return sent;
    // Reached only after the service confirmed the finished item; from then on the destructor has
    // no session to delete.
    ended_ = done_ = true;
    return {};
  }

 private:
  // Needs a non-empty fragment, or `end - 1` would not name its last byte. begin_put refuses a
  // total of 0, and write holds back the bytes that end the file, so finish has some to send.
  StorageResult<void> send_fragment(bool last) {
    // `end` is exclusive while Content-Range is inclusive. With 10485760 bytes sent, 5242880
    // buffered and a total of 15728640, the header reads "bytes 10485760-15728639/15728640".
    std::uint64_t end = sent_ + fragment_.size();
    http::Request request{.method = "PUT",
                          .url = url_,
                          .headers = {{"Content-Range", "bytes " + std::to_string(sent_) + "-" +
                                                            std::to_string(end - 1) + "/" + std::to_string(total_)}}};
    request.body.assign(reinterpret_cast<const char*>(fragment_.data()), fragment_.size());
    auto checked = [&]() -> OneDriveResult<void> {
      auto reply = onedrive_send(*drive_.http_client_, request);
      if (!reply) return std::unexpected(std::move(reply.error()));
      if (!reply->ok()) return std::unexpected(onedrive_request_failure(*reply, "upload fragment"));
      if (last) {
        // A 202 here would mean that the session still waits for bytes, so the item does not exist
        // yet and the upload must not count as finished.
        if (reply->status() == 200 || reply->status() == 201) return {};
        return std::unexpected(OneDriveError::other("OneDrive answered " + std::to_string(reply->status()) +
                                                    " to the last upload fragment"));
      }
      // Any other success status, even 200 or 201, is an error before the last fragment: the
      // service would regard the file as complete too early.
      if (reply->status() != 202)
        return std::unexpected(
            OneDriveError::other("OneDrive answered " + std::to_string(reply->status()) + " to an upload fragment"));
      // The session must expect what follows the bytes sent, or the file would have a hole.
      auto session = decode_reply<records::UploadSession>(*reply);
      if (!session) return std::unexpected(std::move(session.error()));
      // After the first 10 MiB the range must begin with "10485760-". The dash belongs to the
      // comparison, since without it a longer number starting with the same digits would match.
      if (session->next_expected_ranges.empty() ||
          !session->next_expected_ranges.front().starts_with(std::to_string(end) + "-"))
        return std::unexpected(OneDriveError::other("OneDrive kept only part of an upload fragment"));
      return {};
    }();
    // One failed fragment ends the whole upload, and sent_ keeps its old value. There is no token
    // refresh on this path, as the requests carry no bearer token.
    if (!checked) {
      ended_ = true;
      return std::unexpected(map_onedrive_error(std::move(checked.error())));
    }
    // Advanced only once the reply has been checked, so sent_ counts confirmed bytes. clear keeps
    // the reserved capacity for the next fragment.
    sent_ = end;
    fragment_.clear();
    return {};
  }
  static std::unexpected<StorageError> ended() {
    return std::unexpected(StorageError::internal("OneDrive upload has already ended"));
  }

  // Not owned: the adaptor must live until this object is destroyed, because the destructor may
  // still send through its client.
  const OneDriveStorageAdaptor& drive_;
  std::string url_;  // pre-authenticated: never logged
  std::uint64_t total_;
  // Bytes taken by write but not yet sent, at most one fragment.
  Bytes fragment_;
  // Also the offset of the first byte in fragment_; together with the size of fragment_ it stays
  // at or below total_.
  std::uint64_t sent_ = 0;
  bool ended_ = false;  // failed or finished: nothing more is taken
  bool done_ = false;   // finished: no session to delete
};

bool OneDriveStorageAdaptor::upload_address_allowed(std::string_view url) const {
  if (url.starts_with(graph_base_url_ + "/")) return true;
  auto parts = http::parse_url_parts(url);
  if (!parts || parts->scheme != "https") return false;
  for (std::string_view domain : {"sharepoint.com", "onedrive.com", "microsoftpersonalcontent.com"}) {
    std::string_view host = parts->host;
    // The character before the domain must be a dot, so "a.sharepoint.com" passes and
    // "notsharepoint.com" does not. Equality is tested first, which leaves the host longer than
    // the domain and keeps the index from going below zero.
    if (host == domain || (host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')) return true;
  }
  return false;
}

StorageResult<std::unique_ptr<StreamedPut>> OneDriveStorageAdaptor::begin_put(
    std::string_view key, std::optional<std::uint64_t> total) const {
  if (!total || *total == 0) return StoragePort::begin_put(key);
  auto url = item_path(key);
  if (!url) return std::unexpected(map_onedrive_error(std::move(url.error())));
  *url += ":/createUploadSession";
  // Only opening the session needs the bearer token and its retry. The address is checked inside
  // the attempt, before any of the object's bytes are sent to it.
  auto address = with_token_retry<std::string>([&](const SecretString& token) -> OneDriveResult<std::string> {
    auto reply = send_authorized("POST", *url, token, {{"Content-Type", "application/json"}},
                                 R"({"item":{"@microsoft.graph.conflictBehavior":"replace"}})");
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->ok()) return std::unexpected(onedrive_request_failure(*reply, "upload session"));
    auto session = decode_reply<records::UploadSession>(*reply);
    if (!session) return std::unexpected(std::move(session.error()));
    if (!session->upload_url || !upload_address_allowed(*session->upload_url)) {
      log::warn(kOnedriveStorageAdaptorLog, "Microsoft OneDrive upload session address outside Microsoft refused");
      return std::unexpected(OneDriveError::other("OneDrive opened an upload session without an address of its own"));
    }
    return std::move(*session->upload_url);
  });
  if (!address) return std::unexpected(std::move(address.error()));
  // The upload object takes over the address and wipes it when destroyed, but holds the adaptor
  // only by reference.
  return std::make_unique<OneDriveStreamedPut>(*this, std::move(*address), *total);
}

StorageResult<Bytes> OneDriveStorageAdaptor::get(std::string_view key) const {
  auto url = content_path(key);
  if (!url) return std::unexpected(map_onedrive_error(std::move(url.error())));
  return with_token_retry<Bytes>([&](const SecretString& token) -> OneDriveResult<Bytes> {
    auto reply = send_authorized("GET", *url, token, {}, {}, kMaxGetBytes);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->ok()) return std::unexpected(onedrive_request_failure(*reply, "file download"));
    // A download that broke off is a transport error, unlike the undecodable replies that
    // decode_reply reports as Other. Without this check a truncated body could pass for the whole
    // object.
    if (reply->body_error) return std::unexpected(OneDriveError::transport(reply->body_error));
    const std::string& body = reply->response.body;
    return Bytes(body.begin(), body.end());
  });
}

StorageResult<void> OneDriveStorageAdaptor::remove(std::string_view key) const {
  auto url = item_path(key);
  if (!url) return std::unexpected(map_onedrive_error(std::move(url.error())));
  return with_token_retry<void>([&](const SecretString& token) -> OneDriveResult<void> {
    auto reply = send_authorized("DELETE", *url, token);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // An item that is already gone counts as removed, so removing the same key twice succeeds both
    // times.
    if (reply->ok() || reply->status() == 404) return {};
    return std::unexpected(onedrive_request_failure(*reply, "file delete"));
  });
}

StorageResult<bool> OneDriveStorageAdaptor::exists(std::string_view key) const {
  auto url = item_path(key);
  if (!url) return std::unexpected(map_onedrive_error(std::move(url.error())));
  return with_token_retry<bool>([&](const SecretString& token) -> OneDriveResult<bool> {
    // Asks for the item's metadata and not its content, so the cost does not depend on the file's
    // size.
    auto reply = send_authorized("GET", *url, token);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->ok()) return true;
    // Must come before the general failure, which would turn a plain "no" into an error.
    if (reply->status() == 404) return false;
    return std::unexpected(onedrive_request_failure(*reply, "file metadata lookup"));
  });
}

StorageResult<std::vector<std::string>> OneDriveStorageAdaptor::list(std::string_view prefix) const {
  auto items = list_children<records::DriveChildrenResponse>(prefix);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<std::string> keys;
  // Graph was asked for the whole folder, so the beginning of a name is matched here: for
  // "{user_id}/ab" the child "abc" stays and "xyz" is dropped.
  for (auto& [key, item] : *items)
    if (key.starts_with(prefix)) keys.push_back(std::move(key));
  return keys;
}

StorageResult<std::vector<StorageEntry>> OneDriveStorageAdaptor::list_entries(std::string_view folder) const {
  auto items = list_children<records::ChildEntriesResponse>(folder);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<StorageEntry> entries;
  for (auto& [key, item] : *items) {
    if (!key.starts_with(folder)) continue;
    // One matching item without a time fails the whole listing; leaving it out would hide an
    // object from the caller.
    if (!item.last_modified_date_time)
      return std::unexpected(StorageError::internal("OneDrive listed an item without its lastModifiedDateTime"));
    StorageEntry entry{
        .key = std::move(key), .modified = item.last_modified_date_time->to_time_point(), .is_object = !item.folder};
    // A folder's entry keeps its default size, whatever Graph reported for it.
    if (entry.is_object) entry.size = item.size;
    entries.push_back(std::move(entry));
  }
  return entries;
}

template <class Page>
StorageResult<OneDriveStorageAdaptor::Children<Page>> OneDriveStorageAdaptor::list_children(
    std::string_view prefix) const {
  auto parts = validate_onedrive_list_prefix(prefix);
  if (!parts) return std::unexpected(map_onedrive_error(std::move(parts.error())));
  std::string folder = "vaultmere/" + encode_onedrive_path_segment(parts->user_id);
  // Kept unencoded beside `folder`: the encoded form goes into the request address, this one in
  // front of the child names to form keys.
  std::string key_folder(parts->user_id);
  // For "{user_id}/locks/ab" the part after the user is "locks/ab", so the folder listed is
  // "{user_id}/locks" and "ab" is left to the caller's filter. Without a further slash the user's
  // own folder is listed.
  if (auto slash = parts->hash.find('/'); slash != std::string_view::npos) {
    // A prefix inside the user's locks folder lists that folder.
    folder += "/" + encode_onedrive_path_segment(parts->hash.substr(0, slash));
    key_folder += "/" + std::string(parts->hash.substr(0, slash));
  }
  std::string first_page = onedrive_approot_address(graph_base_url_, folder + ":/children");
  // The whole paging run is one attempt. A 401 on the third page starts again at the first with an
  // empty list, so no child appears twice.
  return with_token_retry<Children<Page>>(
      [&](const SecretString& token) { return list_pages<Page>(first_page, key_folder, token); });
}

// `user_id` is the folder part of the keys and may include the locks folder. Pages are fetched in
// turn with the same token until one carries no next link.
template <class Page>
OneDriveResult<OneDriveStorageAdaptor::Children<Page>> OneDriveStorageAdaptor::list_pages(
    const std::string& first_page, std::string_view user_id, const SecretString& token) const {
  Children<Page> keys;
  std::string page = first_page;
  while (true) {
    auto reply = send_authorized("GET", page, token);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // A folder that does not exist yet has no children, so this is an empty list and not an error.
    // On a later page it returns what was gathered so far.
    if (reply->status() == 404) return keys;
    if (!reply->ok()) return std::unexpected(onedrive_request_failure(*reply, "file list"));
    auto children = decode_reply<Page>(*reply);
    if (!children) return std::unexpected(std::move(children.error()));
    // The key string is complete before the new pair takes over the item, so reading item.name
    // beside the move is well defined.
    for (auto& item : children->value) keys.emplace_back(std::string(user_id) + "/" + item.name, std::move(item));
    if (!children->odata_next_link) return keys;
    // The bearer token goes with every page: a link that leaves Graph is not followed.
    auto origin = http::url_origin(*children->odata_next_link);
    if (!origin || *origin != graph_origin_) {
      log::warn(kOnedriveStorageAdaptorLog, "Microsoft OneDrive next-page link outside Microsoft Graph refused",
                {{"origin", origin.value_or("(unparsable)")}});
      return std::unexpected(OneDriveError::other("next-page link leads outside Microsoft Graph"));
    }
    // The link is already a full address, so it is requested as it stands.
    page = std::move(*children->odata_next_link);
  }
}

StorageResult<std::string> OneDriveStorageAdaptor::item_web_url(std::string_view key) const {
  auto url = item_path(key);
  if (!url) return std::unexpected(map_onedrive_error(std::move(url.error())));
  // "%24" is an encoded "$": the $select option limits the reply to the one field that is read.
  std::string address = *url + "?%24select=webUrl";
  return with_token_retry<std::string>([&](const SecretString& token) -> OneDriveResult<std::string> {
    auto reply = send_authorized("GET", address, token);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->ok()) return std::unexpected(onedrive_request_failure(*reply, "file metadata lookup"));
    auto item = decode_reply<records::DriveItem>(*reply);
    if (!item) return std::unexpected(std::move(item.error()));
    // The field is optional in the decoded record, so a successful reply without it has to be
    // refused before the value is taken.
    if (!item->web_url) return std::unexpected(OneDriveError::other("OneDrive did not return a webUrl"));
    return std::move(*item->web_url);
  });
}

}  // namespace vm
