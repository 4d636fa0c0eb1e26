#pragma once
// Reading what clients send to the loopback doubles, written independently of the product's
// own encoders: query strings and form bodies (percent escapes checked strictly), header
// parameters, and MIME multipart bodies (multipart/related and multipart/form-data).
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm::test {

// Ordered name/value pairs, decoded, as they stood in a query or form body.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

// "%XX" becomes the byte; with `plus_as_space`, "+" becomes a space. nullopt when a "%" is
// not followed by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space);

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as "%XX", for building addresses.
std::string percent_encode_component(std::string_view text);

// The parts of a request target as sent: the path before the first "?", the query after it.
std::string_view raw_path(std::string_view target);
std::string_view raw_query(std::string_view target);

// application/x-www-form-urlencoded (query strings and form bodies): pairs split at "&" and
// at the first "="; a pair without "=" has an empty value; empty pieces are skipped. nullopt
// on a malformed escape.
std::optional<FormPairs> parse_form(std::string_view text);

// The first name that stands twice, if any (providers refuse repeated parameters).
std::optional<std::string> repeated_name(const FormPairs& pairs);

// The value of the first pair of that name, and how many pairs carry it.
std::optional<std::string> form_value(const FormPairs& pairs, std::string_view name);
std::size_t form_count(const FormPairs& pairs, std::string_view name);

// "type/subtype" of a Content-Type value, lower-cased, without parameters.
std::string media_type(std::string_view content_type);
// A parameter of a header value (`multipart/related; boundary="b1"` -> "b1"), name compared
// without letter case, quotes removed.
std::optional<std::string> header_param(std::string_view header_value, std::string_view name);

// An absolute http or https URL taken apart (no user information; IPv6 hosts unsupported).
struct HttpUrl {
  std::string scheme;          // lower-cased
  std::string host;            // lower-cased
  std::optional<int> port;     // as written; none when absent
  std::string path_and_query;  // from the first "/" on, "/" when absent; any fragment dropped
};
std::optional<HttpUrl> parse_http_url(std::string_view url);

struct MultipartPart {
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;  // exact bytes between the part's blank line and the next delimiter

  std::optional<std::string> header(std::string_view name) const;  // any letter case
};

// Splits a multipart body (RFC 2046: CRLF line ends, closing delimiter required) by the
// boundary of `content_type`. The error text says what is wrong.
std::expected<std::vector<MultipartPart>, std::string> parse_multipart(std::string_view content_type,
                                                                       std::string_view body);

}  // namespace vm::test
