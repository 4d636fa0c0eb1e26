#pragma once
// URLs read and written: absolute URLs taken apart, checked, resolved and reduced to their
// origin by libcurl's URL parser, and text percent-encoded for paths, queries and forms.
// Readers return the parser's message when a URL does not parse; none of them throws.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm::http {

// True for http and https URLs whose host is "localhost", 127.0.0.0/8 or [::1].
bool is_loopback_url(std::string_view url);

// The scheme and host of an absolute URL of a scheme libcurl speaks, both lower-cased;
// nothing when it does not parse. What a request's address is checked by before it is sent.
struct SchemeAndHost {
  std::string scheme;
  std::string host;
};
std::optional<SchemeAndHost> parse_url(std::string_view url);
// True for "localhost", "[::1]" and 127.x.y.z, the host as parse_url gives it.
bool is_loopback_host(std::string_view host);

// Parses an absolute http(s) URL; the parser's message when it does not parse.
std::expected<std::string, std::string> parse_absolute_url(std::string_view url);
// An absolute URL of any scheme taken apart: scheme and host lower-cased, the port only when
// it is not the scheme's default, the path "/" when empty; query, fragment and user
// information left out. The parser's message when it does not parse (or has no host).
struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
};
std::expected<UrlParts, std::string> parse_url_parts(std::string_view url);
// The origin of an absolute http(s) URL: "scheme://host" with ":port" unless the port is the
// scheme's default; scheme and host lower-cased. The parser's message when it does not parse.
std::expected<std::string, std::string> url_origin(std::string_view url);
// Resolves `reference` against the absolute URL `base` by RFC 3986 reference resolution
// ("auth/signup" against "https://h/api/" gives "https://h/api/auth/signup"); the parser's
// message on failure.
std::expected<std::string, std::string> resolve_url(std::string_view base, std::string_view reference);

// RFC 3986 percent-encoding of everything but unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view text);
// application/x-www-form-urlencoded body from ordered pairs (spaces as "+").
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace vm::http
