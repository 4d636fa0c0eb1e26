/*
 * Builds signed HTTPS requests for the S3 endpoint of one region and turns the replies into
 * results. Each operation hands a method, key and query to send, which gets the URL from
 * object_url, hashes the body, adds the signing data and sorts a failed exchange into a
 * RequestError. Listing replies go on through list_request to a parser. The parsers find elements
 * by plain text search over the reply, not with an XML library, and treat a listing they cannot
 * read as a failure. The const methods change no member, so calls share only the HTTP client.
 */
#include "adapters/storage/s3/s3_client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "adapters/http/url.h"
#include "domain/hash.h"
#include "domain/utf8.h"

namespace vm::s3 {
namespace {

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(as_bytes(data))); }

// Each "/"-separated segment percent-encoded, the separators kept: the form S3 signs.
std::string encode_key_path(std::string_view key) {
  // Empty segments are kept: "a//b" gives "a", "" and "b" and comes out as "a//b" again. An empty
  // key is one empty segment and gives an empty path, which object_url uses to name the bucket
  // itself.
  std::string out;
  for (std::size_t start = 0;;) {
    std::size_t slash = key.find('/', start);
    out += http::percent_encode(key.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

// The code point of a character reference's digits: a Unicode scalar value, so never a
// surrogate, which no UTF-8 text can hold.
std::optional<char32_t> character_reference(std::string_view digits, bool hex) {
  // from_chars stops at the first character that is no digit, so the end must be compared as well:
  // "41" in hex gives 0x41, while "4G" stops at the G and is refused. A number too large for the
  // type comes back as an error code.
  unsigned long cp = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || cp > 0x10FFFF) return std::nullopt;
  if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
  return static_cast<char32_t>(cp);
}

// Decodes in one pass and never looks at its own output again, so "&amp;lt;" becomes the text
// "&lt;" and not "<". An "&" without a ";" or an unknown entity gives nullopt for the whole text.
std::optional<std::string> xml_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    std::size_t semi = text.find(';', i);
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view entity = text.substr(i + 1, semi - i - 1);
    if (entity == "amp")
      out.push_back('&');
    else if (entity == "lt")
      out.push_back('<');
    else if (entity == "gt")
      out.push_back('>');
    else if (entity == "quot")
      out.push_back('"');
    else if (entity == "apos")
      out.push_back('\'');
    else if (entity.size() > 1 && entity[0] == '#') {
      // entity[1] exists because the size was checked to be above 1. A bare "#x" leaves no digits
      // and is refused by character_reference.
      bool hex = entity[1] == 'x' || entity[1] == 'X';
      auto code_point = character_reference(entity.substr(hex ? 2 : 1), hex);
      if (!code_point) return std::nullopt;
      out += encode_utf8({&*code_point, 1});
    } else {
      return std::nullopt;
    }
    // Stops on the semicolon; the loop's own increment then steps over it.
    i = semi;
  }
  return out;
}

// The text of the first <name>...</name> at or after `from`, raw; `from` moves past it.
std::optional<std::string_view> element(std::string_view xml, std::string_view name, std::size_t& from) {
  // The ">" is part of the search text, so "Key" does not match "<KeyCount>"; an opening tag with
  // attributes does not match either. The element ends at the first closing tag of that name. When
  // nothing is found `from` stays where it was, and the returned view points into `xml`, which
  // must outlive it.
  std::string open = "<" + std::string(name) + ">";
  std::string close = "</" + std::string(name) + ">";
  std::size_t b = xml.find(open, from);
  if (b == std::string_view::npos) return std::nullopt;
  b += open.size();
  std::size_t e = xml.find(close, b);
  if (e == std::string_view::npos) return std::nullopt;
  from = e + close.size();
  return xml.substr(b, e - b);
}

// Meant for error texts and single values: text that cannot be decoded is returned raw instead of
// being lost. A missing element and an empty one both give "", so callers test for empty.
std::string first_text(std::string_view xml, std::string_view name) {
  std::size_t from = 0;
  auto raw = element(xml, name, from);
  if (!raw) return {};
  return xml_unescape(*raw).value_or(std::string(*raw));
}

RequestError construction_error(std::string text) {
  return RequestError{FailureClass::Construction, make_cause("ConstructionFailure", std::move(text))};
}

// Sorts a transport failure by how far the exchange got. A reply status other than 0 means an
// answer had begun, so a receive failure after a 200 is a Response failure, and one with status 0
// is a Dispatch failure.
RequestError from_transport(const http::TransportError& e, std::string_view method) {
  FailureClass c = FailureClass::Dispatch;
  switch (e.kind) {
    case http::TransportErrorKind::InvalidRequest:
      c = FailureClass::Construction;
      break;
    case http::TransportErrorKind::Timeout:
      c = FailureClass::Timeout;
      break;
    case http::TransportErrorKind::Connect:
    case http::TransportErrorKind::Tls:
    case http::TransportErrorKind::Send:
      c = FailureClass::Dispatch;
      break;
    case http::TransportErrorKind::Receive:
    case http::TransportErrorKind::TooLarge:
    case http::TransportErrorKind::Other:
      c = e.reply_status != 0 ? FailureClass::Response : FailureClass::Dispatch;
      break;
  }
  RequestError out{c, make_cause("TransportError", e.message)};
  // Depends on the method and status alone, not on the kind of failure: a GET that is cut off, or
  // exceeds its limit, after a 200 has this set whatever its class. Callers that care about
  // too_large must therefore test that first.
  out.body_read_failed = method == "GET" && e.reply_status >= 200 && e.reply_status < 300;
  out.too_large = e.kind == http::TransportErrorKind::TooLarge;
  return out;
}

// Reads the code and message from the XML error body. Without a code, as in a reply with no body,
// one is made from the status: 404 gives "NotFound", 503 gives "HTTP503". The cause then reads
// like "NoSuchKey (status 404): message".
RequestError from_status(const http::Response& r) {
  std::string code = first_text(r.body, "Code");
  std::string message = first_text(r.body, "Message");
  if (code.empty()) code = r.status == 404 ? "NotFound" : "HTTP" + std::to_string(r.status);
  std::string text = code + " (status " + std::to_string(r.status) + ")";
  if (!message.empty()) text += ": " + message;
  // The code is moved out last, after the text above has copied it.
  return RequestError{FailureClass::Service, make_cause("ServiceError", std::move(text)), r.status, std::move(code)};
}

bool is_ipv4_form(std::string_view s) {
  int parts = 0;
  for (std::size_t start = 0; start <= s.size();) {
    std::size_t dot = std::min(s.find('.', start), s.size());
    std::string_view p = s.substr(start, dot - start);
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    ++parts;
    // At the last group `dot` is the size, so `start` passes the end and the loop stops. After a
    // trailing dot `start` equals the size, and one more round finds the empty group and refuses
    // it.
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace

std::string_view describe(FailureClass c) {
  switch (c) {
    case FailureClass::Construction:
      return "failed to construct request";
    case FailureClass::Timeout:
      return "request has timed out";
    case FailureClass::Dispatch:
      return "dispatch failure";
    case FailureClass::Response:
      return "response error";
    case FailureClass::Service:
      return "service error";
  }
  // Reached only by a value outside the enumerators.
  return "service error";
}

// The region is pasted into the host name and the signing string, so a ".", "/" or ":" must not
// get through. Comparing ranges keeps the answer independent of the locale.
bool is_valid_region(std::string_view region) {
  return !region.empty() && std::all_of(region.begin(), region.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_valid_bucket_name(std::string_view b) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The length comes first: front() and back() below need a name that is not empty.
  if (b.size() < 3 || b.size() > 63) return false;
  if (!std::all_of(b.begin(), b.end(), [&](char c) { return alnum(c) || c == '.' || c == '-'; })) return false;
  if (!alnum(b.front()) || !alnum(b.back())) return false;
  if (b.find("..") != std::string_view::npos || is_ipv4_form(b)) return false;
  for (std::string_view p : {"xn--", "sthree-", "amzn-s3-demo-"})
    if (b.starts_with(p)) return false;
  for (std::string_view s : {"-s3alias", "--ol-s3", ".mrap", "--x-s3"})
    if (b.ends_with(s)) return false;
  return true;
}

// Nothing is checked here. A bad region or a null HTTP client shows up as a Construction error
// when a request is made.
S3Client::S3Client(std::string region, SecretString access_key, SecretString secret_key,
                   std::shared_ptr<const http::HttpClient> http)
    : region_(std::move(region)),
      access_key_(std::move(access_key)),
      secret_key_(std::move(secret_key)),
      http_(std::move(http)) {}

// Region and bucket are checked on every call, before either becomes part of the URL, so a bad one
// fails with nothing sent.
S3Result<std::string> S3Client::object_url(std::string_view bucket, std::string_view key) const {
  if (!is_valid_region(region_)) return std::unexpected(construction_error("invalid region: not a valid host label"));
  if (!is_valid_bucket_name(bucket)) return std::unexpected(construction_error("invalid bucket name"));
  std::string host = "s3." + region_ + ".amazonaws.com";
  // With key "a/b", the bucket "my-data" becomes the first label of the host and the path is
  // "a/b"; the bucket "my.data" becomes the first path segment, "my.data/a/b". A wildcard
  // certificate covers just one label, which is why the dot decides.
  if (bucket.find('.') == std::string_view::npos)
    return "https://" + std::string(bucket) + "." + host + "/" + encode_key_path(key);
  return "https://" + host + "/" + std::string(bucket) + "/" + encode_key_path(key);
}

// The one way out to the network for every operation. `query` comes without its "?" and already
// encoded. A null `body` is sent and hashed as an empty one, and without `max_reply` the request
// carries no limit of its own.
S3Result<http::Response> S3Client::send(std::string method, std::string_view bucket, std::string_view key,
                                        std::string query, const Bytes* body,
                                        std::optional<std::size_t> max_reply) const {
  // build_s3_tls_client returns null when libcurl could not be started.
  if (!http_) return std::unexpected(construction_error("no HTTPS client"));
  auto url = object_url(bucket, key);
  if (!url) return std::unexpected(url.error());
  if (!query.empty()) *url += "?" + query;

  http::Request req;
  req.method = std::move(method);
  req.url = std::move(*url);
  // Copies the bytes unchanged, so the caller keeps its buffer; S3StreamedPut reuses one buffer
  // for all its parts.
  if (body) req.body.assign(reinterpret_cast<const char*>(body->data()), body->size());
  // libcurl signs this header's value as the payload hash but does not compute it.
  req.headers.push_back({"x-amz-content-sha256", sha256_hex(req.body)});
  // Naming region and service, as in "aws:amz:eu-west-1:s3", spares libcurl from deriving them
  // from the host name, whose first label differs between the two addressing styles.
  req.aws_sigv4 = "aws:amz:" + region_ + ":s3";
  // The request gets clones because the client needs its own credentials again for the next
  // request.
  req.aws_access_key = access_key_.clone();
  req.aws_secret_key = secret_key_.clone();
  req.max_response_bytes = max_reply;

  auto r = http_->send(req);
  // The parameter `method` was moved into the request above, so the name must be read from there.
  if (!r) return std::unexpected(from_transport(r.error(), req.method));
  if (!r->ok()) return std::unexpected(from_status(*r));
  return std::move(*r);
}

S3Result<void> S3Client::put_object(std::string_view bucket, std::string_view key, const Bytes& body) const {
  // With an empty key the URL would name the bucket, and the PUT would act on the bucket instead
  // of an object.
  if (key.empty()) return std::unexpected(construction_error("key must not be empty"));
  auto r = send("PUT", bucket, key, {}, &body);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

S3Result<Bytes> S3Client::get_object(std::string_view bucket, std::string_view key, std::size_t max_bytes) const {
  if (key.empty()) return std::unexpected(construction_error("key must not be empty"));
  // The limit goes with the request, so an object above it ends as a transport failure with
  // too_large set and no partial data is returned.
  auto r = send("GET", bucket, key, {}, nullptr, max_bytes);
  if (!r) return std::unexpected(std::move(r.error()));
  return Bytes(r->body.begin(), r->body.end());
}

S3Result<void> S3Client::delete_object(std::string_view bucket, std::string_view key) const {
  // This check matters most here: a DELETE on the bare bucket URL asks S3 to delete the bucket.
  if (key.empty()) return std::unexpected(construction_error("key must not be empty"));
  auto r = send("DELETE", bucket, key, {}, nullptr);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Keeps only the keys of list_objects. An unreadable time or size still fails the whole call,
// although neither is returned.
S3Result<std::vector<std::string>> S3Client::list_objects_v2(std::string_view bucket, std::string_view prefix) const {
  auto objects = list_objects(bucket, prefix);
  if (!objects) return std::unexpected(std::move(objects.error()));
  std::vector<std::string> keys;
  keys.reserve(objects->size());
  for (auto& object : *objects) keys.push_back(std::move(object.key));
  return keys;
}

// `parse` returns an optional, and its value type becomes the type of the result. What it returns
// must own its data, because the reply body is gone when this function returns.
template <class Parse>
auto S3Client::list_request(std::string_view bucket, std::string query, Parse parse, std::string_view what) const
    -> S3Result<typename std::invoke_result_t<Parse, std::string_view>::value_type> {
  auto r = send("GET", bucket, "", std::move(query), nullptr);
  if (!r) {
    // send sets this flag for any GET, but it is reserved for object downloads, so a listing
    // clears it.
    r.error().body_read_failed = false;
    return std::unexpected(std::move(r.error()));
  }
  auto listed = parse(r->body);
  if (!listed)
    return std::unexpected(RequestError{FailureClass::Response,
                                        make_cause("ResponseError", "unreadable " + std::string(what) + " result")});
  return std::move(*listed);
}

S3Result<std::vector<ListedObject>> S3Client::list_objects(std::string_view bucket, std::string_view prefix) const {
  // libcurl signs the query as given: it must already be sorted and encoded.
  return list_request(bucket, "list-type=2&prefix=" + http::percent_encode(prefix), parse_list_objects,
                      "ListObjectsV2");
}

S3Result<std::vector<MultipartUpload>> S3Client::list_multipart_uploads(std::string_view bucket,
                                                                        std::string_view prefix) const {
  // "prefix" sorts before "uploads", and the parameter without a value keeps its "=" because the
  // signed form of the query has one.
  return list_request(bucket, "prefix=" + http::percent_encode(prefix) + "&uploads=", parse_multipart_uploads,
                      "ListMultipartUploads");
}

S3Result<void> S3Client::head_object(std::string_view bucket, std::string_view key) const {
  if (key.empty()) return std::unexpected(construction_error("key must not be empty"));
  // A HEAD reply has no body, so from_status makes the error code from the status alone.
  auto r = send("HEAD", bucket, key, {}, nullptr);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

S3Result<std::string> S3Client::create_multipart_upload(std::string_view bucket, std::string_view key) const {
  if (key.empty()) return std::unexpected(construction_error("key must not be empty"));
  // A POST with an empty body; the "uploads" parameter is what makes it start a multipart upload.
  auto r = send("POST", bucket, key, "uploads=", nullptr);
  if (!r) return std::unexpected(std::move(r.error()));
  std::string id = first_text(r->body, "UploadId");
  // An empty id must not pass as success: S3StreamedPut takes an empty id to mean that no upload
  // exists.
  if (id.empty())
    return std::unexpected(
        RequestError{FailureClass::Response, make_cause("ResponseError", "unreadable CreateMultipartUpload result")});
  return id;
}

S3Result<std::string> S3Client::upload_part(std::string_view bucket, std::string_view key, std::string_view upload_id,
                                            int part_number, const Bytes& body) const {
  // partNumber sorts before uploadId, as signing needs. The key and the part number are used as
  // given; the caller counts from 1.
  auto r = send("PUT", bucket, key,
                "partNumber=" + std::to_string(part_number) + "&uploadId=" + http::percent_encode(upload_id), &body);
  if (!r) return std::unexpected(std::move(r.error()));
  auto etag = r->header("etag");
  if (!etag || etag->empty())
    return std::unexpected(
        RequestError{FailureClass::Response, make_cause("ResponseError", "UploadPart without ETag")});
  // Copied out of the reply unchanged, for complete_multipart_upload to send back.
  return std::string(*etag);
}

// The position in `etags` gives the part number: entry 0 is part 1, entry 1 is part 2. The ETags
// must therefore stand in the order in which the parts were numbered.
S3Result<void> S3Client::complete_multipart_upload(std::string_view bucket, std::string_view key,
                                                   std::string_view upload_id,
                                                   const std::vector<std::string>& etags) const {
  std::string xml = "<CompleteMultipartUpload>";
  for (std::size_t i = 0; i < etags.size(); ++i)
    xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] + "</ETag></Part>";
  xml += "</CompleteMultipartUpload>";
  Bytes body(xml.begin(), xml.end());
  auto r = send("POST", bucket, key, "uploadId=" + http::percent_encode(upload_id), &body);
  if (!r) return std::unexpected(std::move(r.error()));
  // The service may answer 200 and report the failure in the body.
  if (r->body.find("<Error>") != std::string::npos) {
    // Replaces the success status so that the error does not read as a 200. from_status then takes
    // code and message from the body, or falls back to "HTTP500".
    r->status = 500;
    return std::unexpected(from_status(*r));
  }
  return {};
}

S3Result<void> S3Client::abort_multipart_upload(std::string_view bucket, std::string_view key,
                                                std::string_view upload_id) const {
  // Only the uploadId query separates this request from delete_object: without it the DELETE would
  // remove the object stored under the key.
  auto r = send("DELETE", bucket, key, "uploadId=" + http::percent_encode(upload_id), nullptr);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Goes through parse_list_objects, so an entry with an unreadable time or size makes this nullopt
// as well.
std::optional<std::vector<std::string>> parse_list_keys(std::string_view xml) {
  auto objects = parse_list_objects(xml);
  if (!objects) return std::nullopt;
  std::vector<std::string> keys;
  keys.reserve(objects->size());
  for (auto& object : *objects) keys.push_back(std::move(object.key));
  return keys;
}

namespace {

// A key is text; bytes that are not UTF-8 make the listing unreadable, not a key.
std::optional<std::string> key_text(std::string_view raw) {
  // Decoding comes first, because the check has to see the bytes that character references add.
  auto key = xml_unescape(raw);
  if (!key || !is_valid_utf8(*key)) return std::nullopt;
  return key;
}

// The time of an element that is there; nothing when it is missing, false when it is there
// and unreadable.
bool read_time(std::string_view entry, std::string_view name, std::optional<DateTime>& out) {
  // Searches from the start of the entry with its own position, so the order of the elements does
  // not matter.
  std::size_t at = 0;
  auto raw = element(entry, name, at);
  if (!raw) return true;
  auto time = DateTime::parse_rfc3339(*raw);
  if (!time) return false;
  out = *time;
  return true;
}

}  // namespace

std::optional<std::vector<ListedObject>> parse_list_objects(std::string_view xml) {
  // Searched without the ">" because the root element can carry attributes such as its namespace.
  if (xml.find("<ListBucketResult") == std::string_view::npos) return std::nullopt;
  std::vector<ListedObject> objects;
  std::size_t from = 0;
  // Each round moves `from` past one entry. A result without entries gives an empty vector, not
  // nullopt.
  while (auto entry = element(xml, "Contents", from)) {
    std::size_t at = 0;
    auto raw = element(*entry, "Key", at);
    // An entry without a key is passed over, while a key that is there and unreadable fails the
    // whole listing.
    if (!raw) continue;
    auto key = key_text(*raw);
    if (!key) return std::nullopt;
    ListedObject object{.key = std::move(*key)};
    if (!read_time(*entry, "LastModified", object.last_modified)) return std::nullopt;
    at = 0;
    if (auto size = element(*entry, "Size", at)) {
      std::uint64_t n = 0;
      // The whole text must be digits that fit 64 bits: "12 " or an empty element makes the
      // listing unreadable. A missing element just leaves the size unset.
      auto [end, ec] = std::from_chars(size->data(), size->data() + size->size(), n);
      if (ec != std::errc() || end != size->data() + size->size()) return std::nullopt;
      object.size = n;
    }
    objects.push_back(std::move(object));
  }
  return objects;
}

std::optional<std::vector<MultipartUpload>> parse_multipart_uploads(std::string_view xml) {
  if (xml.find("<ListMultipartUploadsResult") == std::string_view::npos) return std::nullopt;
  std::vector<MultipartUpload> uploads;
  std::size_t from = 0;
  // "<Upload>" with its ">" does not match "<UploadId>", nor do the closing tags match, so the id
  // inside an entry cannot be taken for an entry or for its end.
  while (auto entry = element(xml, "Upload", from)) {
    std::size_t at = 0;
    auto raw_key = element(*entry, "Key", at);
    // Back to the start, so the id is found even when it stands before the key.
    at = 0;
    auto raw_id = element(*entry, "UploadId", at);
    if (!raw_key || !raw_id) return std::nullopt;
    auto key = key_text(*raw_key);
    auto id = xml_unescape(*raw_id);
    // Aborting an upload takes both key and id, so an entry lacking either fails the listing
    // instead of being skipped.
    if (!key || !id || id->empty()) return std::nullopt;
    MultipartUpload upload{.key = std::move(*key), .upload_id = std::move(*id)};
    if (!read_time(*entry, "Initiated", upload.initiated)) return std::nullopt;
    uploads.push_back(std::move(upload));
  }
  return uploads;
}

}  // namespace vm::s3
