#pragma once
// A small S3 client over vm::http::HttpClient: the five object requests the storage adaptor
// needs, signed with AWS Signature V4 (libcurl's signer), against the public S3 endpoint of
// one region. Virtual-hosted addressing ("{bucket}.s3.{region}.amazonaws.com"), path-style
// only for bucket names with dots, which a virtual host name cannot carry under TLS.
//
// Every failed request is reported in one of five classes; the error keeps the cause for
// diagnosis. Requests block the calling thread; one client serves any number of threads.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "adapters/http/http_client.h"
#include "api_types/date_time.h"
#include "base/bytes.h"
#include "base/result.h"
#include "domain/secret.h"

namespace vm::s3 {

enum class FailureClass {
  Construction,  // the request could not be built or signed (bad region, bucket or key)
  Timeout,       // a time limit fired
  Dispatch,      // connecting, TLS or sending failed
  Response,      // an answer arrived but could not be read
  Service,       // the service answered with an error status
};

// "failed to construct request", "request has timed out", "dispatch failure",
// "response error", "service error".
std::string_view describe(FailureClass failure_class);

struct RequestError {
  FailureClass failure_class;
  ErrorSource cause;
  long status = 0;   // service errors: the HTTP status
  std::string code;  // service errors: the S3 error code ("NoSuchKey"; "NotFound" for HEAD 404)
  // GetObject only: the headers of a successful answer had arrived and reading the body
  // failed afterwards.
  bool body_read_failed = false;
  // The answer was larger than the request's limit.
  bool too_large = false;
};

template <class T>
using S3Result = std::expected<T, RequestError>;

// One <Contents> entry of a ListObjectsV2 result.
struct ListedObject {
  std::string key;
  std::optional<DateTime> last_modified;  // the service's time of the object's write
  std::optional<std::uint64_t> size;
};

// One <Upload> entry of a ListMultipartUploads result: an upload begun and not completed or
// aborted.
struct MultipartUpload {
  std::string key;
  std::string upload_id;
  std::optional<DateTime> initiated;
};

// Region names as the endpoint takes them: [a-z0-9-]+.
bool is_valid_region(std::string_view region);
// The bucket naming rules of S3 (3 to 63 characters of a-z 0-9 . -, starting and ending with
// a letter or digit, no "..", not an IP address, no reserved prefix or suffix).
bool is_valid_bucket_name(std::string_view bucket);

class S3Client {
 public:
  S3Client(std::string region, SecretString access_key, SecretString secret_key,
           std::shared_ptr<const http::HttpClient> http);

  S3Result<void> put_object(std::string_view bucket, std::string_view key, const Bytes& body) const;
  // At most `max_bytes` (a larger object fails with too_large set).
  S3Result<Bytes> get_object(std::string_view bucket, std::string_view key, std::size_t max_bytes) const;
  // Success for an absent key as well (the service answers so).
  S3Result<void> delete_object(std::string_view bucket, std::string_view key) const;
  // The keys of one ListObjectsV2 response, in its order; no continuation.
  S3Result<std::vector<std::string>> list_objects_v2(std::string_view bucket, std::string_view prefix) const;
  // The same with each object's time and size.
  S3Result<std::vector<ListedObject>> list_objects(std::string_view bucket, std::string_view prefix) const;
  // The uploads of one ListMultipartUploads response for keys beginning with `prefix`; no
  // continuation.
  S3Result<std::vector<MultipartUpload>> list_multipart_uploads(std::string_view bucket, std::string_view prefix) const;
  // A missing object is a Service error with status 404 and code "NotFound".
  S3Result<void> head_object(std::string_view bucket, std::string_view key) const;

  // A multipart upload: begun (its upload id), parts numbered from 1 sent (each part's ETag,
  // every part but the last at least 5 MiB), then completed from the ETags in order, or
  // aborted, which drops the parts stored so far.
  S3Result<std::string> create_multipart_upload(std::string_view bucket, std::string_view key) const;
  S3Result<std::string> upload_part(std::string_view bucket, std::string_view key, std::string_view upload_id,
                                    int part_number, const Bytes& body) const;
  S3Result<void> complete_multipart_upload(std::string_view bucket, std::string_view key, std::string_view upload_id,
                                           const std::vector<std::string>& etags) const;
  S3Result<void> abort_multipart_upload(std::string_view bucket, std::string_view key,
                                        std::string_view upload_id) const;

  // The URL of an object request ("" key: the bucket itself), or a Construction error.
  S3Result<std::string> object_url(std::string_view bucket, std::string_view key) const;

 private:
  S3Result<http::Response> send(std::string method, std::string_view bucket, std::string_view key, std::string query,
                                const Bytes* body, std::optional<std::size_t> max_reply = std::nullopt) const;
  // A GET of the bucket with `query`, its body read by `parse` (nothing: unreadable `what`).
  template <class Parse>
  auto list_request(std::string_view bucket, std::string query, Parse parse, std::string_view what) const
      -> S3Result<typename std::invoke_result_t<Parse, std::string_view>::value_type>;

  std::string region_;
  SecretString access_key_;
  SecretString secret_key_;
  std::shared_ptr<const http::HttpClient> http_;
};

// The <Key> values of the <Contents> entries of a ListObjectsV2 result, XML entities
// decoded; nullopt when the text is not such a result.
std::optional<std::vector<std::string>> parse_list_keys(std::string_view xml);
// The same entries with their <LastModified> and <Size>; nullopt also when one of those is
// there and unreadable.
std::optional<std::vector<ListedObject>> parse_list_objects(std::string_view xml);
// The <Upload> entries of a ListMultipartUploads result; nullopt when the text is not such a
// result or an entry lacks its key or upload id.
std::optional<std::vector<MultipartUpload>> parse_multipart_uploads(std::string_view xml);

}  // namespace vm::s3
