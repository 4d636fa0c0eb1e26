/*
 * Reads, checks, resolves and encodes URLs, leaving the parsing to libcurl's URL API. Parsing uses
 * a fresh handle per call: the URL is set on it, and parts are read back as strings libcurl
 * allocated, which are copied and then released with curl_free. Schemes and hosts returned as
 * parts are in lower case, so the checks for http, https and loopback can compare plain strings.
 * No state is shared between calls.
 */
#include "adapters/http/url.h"

#include <curl/curl.h>

#include <cctype>

#include "adapters/http/ascii_case.h"

namespace vm::http {
namespace {

// Takes the result of curl_url_set as an argument so that a failed set and a failed get end in the
// same kind of error text.
std::expected<std::string, std::string> url_from_handle(CURLU* h, CURLUcode set_code) {
  if (set_code != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(set_code)));
  char* out = nullptr;
  CURLUcode c = curl_url_get(h, CURLUPART_URL, &out, 0);
  if (c != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(c)));
  std::string url = out;
  curl_free(out);
  return url;
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

}  // namespace

std::optional<SchemeAndHost> parse_url(std::string_view url) {
  UrlHandle u;
  if (!u.h) return std::nullopt;
  // libcurl wants a terminated string, which a string_view does not promise.
  std::string copy(url);
  if (curl_url_set(u.h, CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::optional<SchemeAndHost> out;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_get(u.h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.h, CURLUPART_HOST, &host, 0) == CURLUE_OK)
    out = SchemeAndHost{lower_ascii(scheme), lower_ascii(host)};
  // Both pointers start as null and curl_free ignores null, so this also releases a scheme whose
  // host could not be read.
  curl_free(scheme);
  curl_free(host);
  return out;
}

// Expects a lower-case host as parse_url gives it, with an IPv6 address in its brackets.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  }
  return dots == 3;
}

bool is_loopback_url(std::string_view url) {
  auto parts = parse_url(url);
  return parts && (parts->scheme == "http" || parts->scheme == "https") && is_loopback_host(parts->host);
}

std::expected<std::string, std::string> parse_absolute_url(std::string_view url) {
  UrlHandle u;
  if (!u.h) return std::unexpected(std::string("out of memory"));
  std::string copy(url);
  auto r = url_from_handle(u.h, curl_url_set(u.h, CURLUPART_URL, copy.c_str(), 0));
  if (!r) return r;
  char* scheme = nullptr;
  if (curl_url_get(u.h, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::unexpected(std::string("no scheme"));
  std::string sc = lower_ascii(scheme);
  curl_free(scheme);
  if (sc != "http" && sc != "https") return std::unexpected("unsupported scheme " + sc);
  return r;
}

std::expected<UrlParts, std::string> parse_url_parts(std::string_view url) {
  UrlHandle u;
  if (!u.h) return std::unexpected(std::string("out of memory"));
  std::string copy(url);
  // The flag lets through schemes libcurl cannot transfer, so url_origin has to check for http and
  // https itself.
  if (CURLUcode c = curl_url_set(u.h, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME); c != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(c)));
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u.h, which, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string text = out;
    curl_free(out);
    return text;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  if (!scheme || !host || host->empty()) return std::unexpected(std::string("no scheme or host"));
  UrlParts out{lower_ascii(*scheme), lower_ascii(*host), std::nullopt, part(CURLUPART_PATH, 0).value_or("/")};
  // A port that is the scheme's default is left out: https with 443 gives no port, with 8443 it
  // gives 8443.
  if (auto port = part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) out.port = static_cast<std::uint16_t>(std::stoul(*port));
  if (out.path.empty()) out.path = "/";
  return out;
}

std::expected<std::string, std::string> url_origin(std::string_view url) {
  auto parts = parse_url_parts(url);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (parts->scheme != "http" && parts->scheme != "https")
    return std::unexpected("unsupported scheme " + parts->scheme);
  std::string origin = parts->scheme + "://" + parts->host;
  if (parts->port) origin += ":" + std::to_string(*parts->port);
  return origin;
}

std::expected<std::string, std::string> resolve_url(std::string_view base, std::string_view reference) {
  UrlHandle u;
  if (!u.h) return std::unexpected(std::string("out of memory"));
  std::string b(base), ref(reference);
  // The base goes in first: with path /a/b, the reference c then gives /a/c, while an absolute
  // reference replaces the base whole.
  if (CURLUcode c = curl_url_set(u.h, CURLUPART_URL, b.c_str(), 0); c != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(c)));
  // Setting a relative reference on a handle that holds a URL resolves it against that URL.
  return url_from_handle(u.h, curl_url_set(u.h, CURLUPART_URL, ref.c_str(), 0));
}

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned, because std::isalnum must not get a negative value and c >> 4 has to be an index
  // from 0 to 15.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto enc = [](std::string_view s) {
    std::string e = percent_encode(s);
    std::string out;
    for (std::size_t i = 0; i < e.size(); ++i) {
      // percent_encode writes a literal plus as %2B and a literal percent as %25, so %20 here can
      // only be a space: "a b+c" becomes a+b%2Bc.
      if (e.compare(i, 3, "%20") == 0) {
        out.push_back('+');
        i += 2;
      } else {
        out.push_back(e[i]);
      }
    }
    return out;
  };
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body.push_back('&');
    body += enc(k) + "=" + enc(v);
  }
  return body;
}

}  // namespace vm::http
