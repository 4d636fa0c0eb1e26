#pragma once
// S3StorageAdaptor: the storage port over one bucket of the public S3 service. Every
// operation is exactly one S3 request; nothing is cached, batched, retried or timed by the
// adaptor itself. Its TLS connections trust only the built-in root set.
//
// Failures are either Network "temporary s3 network failure" (no error answer from the
// service) or Internal "unexpected s3 error" (the service answered with an error), each
// logged once as "S3 error: {class}". A missing key: get fails with NotFound "s3 object not
// found" (the service's NoSuchKey answer as source, logged as any service error), exists is
// false, remove succeeds.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/http/http_client.h"
#include "adapters/storage/s3/s3_client.h"
#include "adapters/storage/s3/s3_config.h"
#include "domain/secret.h"
#include "ports/storage.h"

namespace vm {

// The HTTPS client of the S3 clients: the built-in roots as the only trust anchors (plus the
// test route's CA), connect time-out and stalled-transfer limit, no total cap. One per
// route for the process, so that all adaptors share its connections.
std::shared_ptr<http::HttpClient> build_s3_tls_client(const S3TestRoute* route = nullptr);

// The class of one failed S3 request.
struct S3Failure {
  bool is_service_error = false;
  ErrorSource source;
};

// Logs "S3 error: {class description}" at Error (nothing else of the failure) and classifies.
S3Failure s3_error_to_storage_error(const s3::RequestError& error);
// Internal "unexpected s3 error" for a service error, else Network "temporary s3 network
// failure"; the source travels on.
StorageError classify_s3_error(S3Failure failure);

// The size of the parts of a streamed put (the service takes parts of 5 MiB and more, and
// at most 10,000 of them: 80 GB).
inline constexpr std::size_t kS3PartBytes = 8u << 20;

class S3StorageAdaptor final : public StoragePort {
 public:
  // Never fails and touches no network: wrong credentials, region or bucket show at the
  // first operation. The secrets move into the client.
  explicit S3StorageAdaptor(S3Credentials credentials);
  S3StorageAdaptor(S3Credentials credentials, const S3TestRoute& route);

  StorageResult<void> put(std::string_view key, Bytes data) const override;
  // A multipart upload of parts of kS3PartBytes, begun once the first part is full (a
  // smaller object is one put at finish); aborted when dropped or failed.
  StorageResult<std::unique_ptr<StreamedPut>> begin_put(std::string_view key,
                                                        std::optional<std::uint64_t> total = {}) const override;
  StorageResult<Bytes> get(std::string_view key) const override;
  StorageResult<void> remove(std::string_view key) const override;
  StorageResult<std::vector<std::string>> list(std::string_view prefix) const override;
  StorageResult<bool> exists(std::string_view key) const override;
  // One ListObjectsV2 of the prefix, with each object's LastModified.
  StorageResult<std::vector<StorageEntry>> list_entries(std::string_view folder) const override;
  // Aborts the multipart uploads under the prefix initiated before `before`
  // (ListMultipartUploads, one response).
  StorageResult<std::size_t> remove_unfinished_puts(std::string_view prefix,
                                                    std::chrono::system_clock::time_point before) const override;

  const std::string& bucket() const { return bucket_; }

 private:
  S3StorageAdaptor(S3Credentials credentials, std::shared_ptr<http::HttpClient> http);

  std::string bucket_;
  std::shared_ptr<const s3::S3Client> client_;
};

}  // namespace vm
