/*
 * Stores, reads, lists and removes the objects of one bucket through S3Client and turns its errors
 * into StorageError. A failure normally passes through s3_error_to_storage_error, which logs its
 * class, and then classify_s3_error, which makes it internal or network; get picks out a few cases
 * before that. Streamed puts gather bytes into parts and become a multipart upload only once a
 * part is full. Adaptors with the same route share one HTTP client, held for the life of the
 * process.
 */
#include "adapters/storage/s3/s3_storage_adaptor.h"

#include <limits>
#include <map>
#include <mutex>

#include "adapters/storage/s3/root_certificates.h"
#include "log/log.h"

namespace vm {
namespace {

constexpr std::string_view kS3StorageAdaptorLog = "vaultmere_core::adapters::s3_storage_adaptor";

// Writes a log line as a side effect, so it is called once per failure.
StorageError mapped(const s3::RequestError& e) { return classify_s3_error(s3_error_to_storage_error(e)); }

}  // namespace

namespace {

std::shared_ptr<http::HttpClient> new_s3_tls_client(const S3TestRoute* route) {
  http::ClientOptions o;
  o.ca_pem = s3::builtin_pem_bundle();
  o.connect_timeout = std::chrono::seconds(10);
  // A transfer that moves nothing for this long has stalled; long transfers may run on.
  o.low_speed_bytes = 1;
  o.low_speed_time = std::chrono::seconds(20);
  // Lifts the limit for the client as a whole; get sets its own with kMaxGetBytes.
  o.max_response_bytes = std::numeric_limits<std::size_t>::max();
  // Otherwise libcurl would fold dot segments, and a key like "a/../b" would be requested as "b".
  o.path_as_is = true;
  if (route) {
    *o.ca_pem += route->extra_ca_pem;
    // The two empty fields in front match any host and port. Only the connection is redirected;
    // the URL and the name checked by TLS stay as they are.
    o.connect_to.push_back("::127.0.0.1:" + std::to_string(route->port));
    o.low_speed_time = route->stall_timeout;
  }
  auto client = http::HttpClient::create(std::move(o));
  // Only a libcurl that cannot start fails here; every request then fails as unbuildable.
  return client ? std::move(*client) : nullptr;
}

}  // namespace

std::shared_ptr<http::HttpClient> build_s3_tls_client(const S3TestRoute* route) {
  // One client per route for the whole process: every adaptor (a backup builds one per
  // file) then shares its kept connections instead of opening and securing new ones.
  static std::mutex mutex;
  // Never deleted, so the clients stay usable for code that still runs while the process exits.
  static auto* clients = new std::map<std::string, std::shared_ptr<http::HttpClient>>();
  // A route with port 9000 and 20 seconds gives "9000/20/" followed by its PEM text. The empty key
  // means no route and cannot collide, since a route's key contains a "/".
  std::string key = route ? std::to_string(route->port) + "/" + std::to_string(route->stall_timeout.count()) + "/" +
                                route->extra_ca_pem
                          : std::string();
  std::lock_guard lock(mutex);
  // The lock is held while the client is built, so two first callers cannot make two. A failed
  // build leaves null in the map, and the next call tries again.
  auto& client = (*clients)[key];
  if (!client) client = new_s3_tls_client(route);
  return client;
}

// Logs the class only; the cause travels on in the result. Service is the one class marked as a
// service error, so classify_s3_error makes the others network errors.
S3Failure s3_error_to_storage_error(const s3::RequestError& error) {
  log::error(kS3StorageAdaptorLog, "S3 error: " + std::string(s3::describe(error.failure_class)));
  return S3Failure{error.failure_class == s3::FailureClass::Service, error.cause};
}

StorageError classify_s3_error(S3Failure failure) {
  if (failure.is_service_error) return StorageError::internal("unexpected s3 error", std::move(failure.source));
  return StorageError::network("temporary s3 network failure", std::move(failure.source));
}

S3StorageAdaptor::S3StorageAdaptor(S3Credentials credentials)
    : S3StorageAdaptor(std::move(credentials), build_s3_tls_client()) {}

S3StorageAdaptor::S3StorageAdaptor(S3Credentials credentials, const S3TestRoute& route)
    : S3StorageAdaptor(std::move(credentials), build_s3_tls_client(&route)) {}

// The client is shared so that a streamed put can keep using it after the adaptor is gone.
S3StorageAdaptor::S3StorageAdaptor(S3Credentials credentials, std::shared_ptr<http::HttpClient> http)
    : bucket_(std::move(credentials.bucket)),
      client_(std::make_shared<s3::S3Client>(std::move(credentials.region), std::move(credentials.access_key),
                                             std::move(credentials.secret), std::move(http))) {}

StorageResult<void> S3StorageAdaptor::put(std::string_view key, Bytes data) const {
  auto r = client_->put_object(bucket_, key, data);
  if (!r) return std::unexpected(mapped(r.error()));
  return {};
}

namespace {

// Collects bytes in part_ and sends it each time it reaches kS3PartBytes. An empty upload_id_
// means that there is no multipart upload to complete or abort. Dropping the object before finish
// succeeds leaves no object from this put, as the destructor aborts what was begun.
class S3StreamedPut final : public StreamedPut {
 public:
  S3StreamedPut(std::shared_ptr<const s3::S3Client> client, std::string bucket, std::string key)
      : client_(std::move(client)), bucket_(std::move(bucket)), key_(std::move(key)) {
    // Allocated once: clear() keeps the capacity, so the same memory serves every part.
    part_.reserve(kS3PartBytes);
  }
  // A copy would hold the same upload id and could abort the upload under the other.
  S3StreamedPut(const S3StreamedPut&) = delete;
  S3StreamedPut& operator=(const S3StreamedPut&) = delete;
  ~S3StreamedPut() override {
    // Parts of an upload never completed are kept (and billed) until it is aborted.
    if (!upload_id_.empty() && !done_) (void)client_->abort_multipart_upload(bucket_, key_, upload_id_);
  }

  StorageResult<void> write(std::span<const std::uint8_t> bytes) override {
    if (ended_) return ended();
    while (!bytes.empty()) {
      // Never 0: part_ is below kS3PartBytes here, because a full part is either sent and cleared
      // or its failure ends the put.
      std::size_t n = std::min(bytes.size(), kS3PartBytes - part_.size());
      part_.insert(part_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      if (part_.size() == kS3PartBytes)
        if (auto sent = send_part(); !sent) return sent;
    }
    return {};
  }

  StorageResult<void> finish() override {
    if (ended_) return ended();
    // Set before any request, so a finish that fails cannot be repeated, including the single PUT
    // below, which does not go through fail.
    ended_ = true;
    // No part was ever filled, so one plain PUT is enough. This also covers a put without any
    // bytes, which stores an empty object.
    if (upload_id_.empty()) {
      auto r = client_->put_object(bucket_, key_, part_);
      if (!r) return std::unexpected(mapped(r.error()));
      return {};
    }
    // For two and a half parts of data, write has sent two and the half goes here as part 3. For
    // exactly two parts the buffer is empty and nothing is left to send.
    if (!part_.empty())
      if (auto sent = send_part(); !sent) return sent;
    auto r = client_->complete_multipart_upload(bucket_, key_, upload_id_, etags_);
    if (!r) return fail(r.error());
    done_ = true;
    return {};
  }

 private:
  StorageResult<void> send_part() {
    // The upload is begun only when the first part is ready, which lets small objects do without
    // one.
    if (upload_id_.empty()) {
      auto id = client_->create_multipart_upload(bucket_, key_);
      if (!id) return fail(id.error());
      upload_id_ = std::move(*id);
    }
    // The number follows from the ETags stored so far: 1 for the first part, 3 after two. This
    // keeps etags_ in the order complete_multipart_upload relies on.
    auto etag = client_->upload_part(bucket_, key_, upload_id_, static_cast<int>(etags_.size()) + 1, part_);
    if (!etag) return fail(etag.error());
    etags_.push_back(std::move(*etag));
    part_.clear();
    return {};
  }
  std::unexpected<StorageError> fail(const s3::RequestError& error) {
    // Ends the put for good. The id is cleared only if the abort succeeds; otherwise the
    // destructor tries once more.
    ended_ = true;
    // The parts stored so far go at once, not only when the put is dropped.
    if (!upload_id_.empty() && client_->abort_multipart_upload(bucket_, key_, upload_id_)) upload_id_.clear();
    return std::unexpected(mapped(error));
  }
  static std::unexpected<StorageError> ended() {
    return std::unexpected(StorageError::internal("s3 upload has already ended"));
  }

  std::shared_ptr<const s3::S3Client> client_;
  std::string bucket_;
  std::string key_;
  Bytes part_;
  std::string upload_id_;
  std::vector<std::string> etags_;
  bool ended_ = false;  // failed or finished: nothing more is taken
  bool done_ = false;   // completed: nothing to abort
};

}  // namespace

StorageResult<std::unique_ptr<StreamedPut>> S3StorageAdaptor::begin_put(std::string_view key,
                                                                        std::optional<std::uint64_t> /*total*/) const {
  // Checked here so that the caller learns of it before writing data. The total is not used: the
  // bytes themselves decide between a single PUT and parts.
  if (key.empty()) return std::unexpected(StorageError::validation("s3 key must not be empty"));
  return std::make_unique<S3StreamedPut>(client_, bucket_, std::string(key));
}

StorageResult<Bytes> S3StorageAdaptor::get(std::string_view key) const {
  auto r = client_->get_object(bucket_, key, kMaxGetBytes);
  if (!r) {
    // Must come before the next test, since an oversized object's answer had begun too and can
    // have both flags set. Neither of these two returns writes the log line.
    if (r.error().too_large) return std::unexpected(object_too_large("s3", r.error().cause));
    // The answer had begun: a broken body is a network failure, not a failed request.
    if (r.error().body_read_failed) return std::unexpected(classify_s3_error({false, r.error().cause}));
    S3Failure failure = s3_error_to_storage_error(r.error());
    // Goes by the code and not by status 404, so another 404, such as a missing bucket, stays an
    // internal error.
    if (failure.is_service_error && r.error().code == "NoSuchKey")
      return std::unexpected(StorageError::not_found("s3 object not found", std::move(failure.source)));
    return std::unexpected(classify_s3_error(std::move(failure)));
  }
  return std::move(*r);
}

StorageResult<void> S3StorageAdaptor::remove(std::string_view key) const {
  auto r = client_->delete_object(bucket_, key);
  if (!r) return std::unexpected(mapped(r.error()));
  return {};
}

StorageResult<std::vector<std::string>> S3StorageAdaptor::list(std::string_view prefix) const {
  auto r = client_->list_objects_v2(bucket_, prefix);
  if (!r) return std::unexpected(mapped(r.error()));
  return std::move(*r);
}

StorageResult<std::vector<StorageEntry>> S3StorageAdaptor::list_entries(std::string_view folder) const {
  auto r = client_->list_objects(bucket_, folder);
  if (!r) return std::unexpected(mapped(r.error()));
  std::vector<StorageEntry> entries;
  entries.reserve(r->size());
  for (auto& object : *r) {
    // StorageEntry needs a time, so one object without it fails the listing; a missing size is
    // passed on as missing.
    if (!object.last_modified)
      return std::unexpected(StorageError::internal("the s3 listing gave an object without its time"));
    entries.push_back(
        {.key = std::move(object.key), .modified = object.last_modified->to_time_point(), .size = object.size});
  }
  return entries;
}

StorageResult<std::size_t> S3StorageAdaptor::remove_unfinished_puts(
    std::string_view prefix, std::chrono::system_clock::time_point before) const {
  // Clears out uploads that were begun before `before` and neither completed nor aborted. One
  // begun exactly at `before` is kept.
  auto uploads = client_->list_multipart_uploads(bucket_, prefix);
  if (!uploads) return std::unexpected(mapped(uploads.error()));
  std::size_t removed = 0;
  for (const auto& upload : *uploads) {
    // Only this program's keys are under the prefix; an upload without its time is left.
    if (!upload.key.starts_with(prefix) || !upload.initiated || upload.initiated->to_time_point() >= before) continue;
    auto aborted = client_->abort_multipart_upload(bucket_, upload.key, upload.upload_id);
    // Stops at the first failed abort. Uploads aborted until then stay aborted, though their count
    // is not returned.
    if (!aborted) return std::unexpected(mapped(aborted.error()));
    ++removed;
  }
  return removed;
}

StorageResult<bool> S3StorageAdaptor::exists(std::string_view key) const {
  auto r = client_->head_object(bucket_, key);
  if (r) return true;
  const auto& e = r.error();
  // Only a 404 from the service means absent. Other failures are returned as errors, so an outage
  // is not mistaken for a missing object.
  if (e.failure_class == s3::FailureClass::Service && e.status == 404) return false;
  return std::unexpected(mapped(e));
}

}  // namespace vm
