/*
 * Takes apart the text of HTTP requests: targets, form bodies, header parameters, absolute URLs
 * and multipart bodies. The functions keep no state; those that return a string_view point into
 * the caller's text, which must outlive the result, while the others return copies. Form parsing
 * splits the raw text first and hands each half to percent_decode, and multipart parsing takes its
 * boundary from header_param. Malformed input comes back as nullopt or an error text, and no
 * partial result is returned with it.
 */
#include "doubles/common/http_forms.h"

#include <algorithm>
#include <cctype>

#include "api_types/hex.h"

namespace vm::test {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters: std::tolower is undefined for a negative char, which bytes above 127 are
  // where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "a%4" the escape starts at 1 and 1 + 2 reaches
      // the size 3, so it is refused before text[i + 2] is read.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned, a byte such as 0xE9 gives the table indexes 14 and 9, hence "%E9"; a
  // negative char would index outside kHex.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string_view raw_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view raw_query(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

std::optional<FormPairs> parse_form(std::string_view text) {
  FormPairs pairs;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // Decoding comes after the splitting, so an escaped separator stays data: "a=1%262" is one
    // pair with the value "1&2". Without "=", eq is npos and the whole piece is the name.
    auto name = percent_decode(piece.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1), true);
    if (!name || !value) return std::nullopt;
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

std::optional<std::string> repeated_name(const FormPairs& pairs) {
  // The earliest name that has a later twin wins, not the earliest repetition: for a, b, b, a the
  // answer is "a".
  for (std::size_t i = 0; i < pairs.size(); ++i)
    for (std::size_t j = i + 1; j < pairs.size(); ++j)
      if (pairs[i].first == pairs[j].first) return pairs[i].first;
  return std::nullopt;
}

std::optional<std::string> form_value(const FormPairs& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs)
    if (k == name) return v;
  return std::nullopt;
}

std::size_t form_count(const FormPairs& pairs, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; }));
}

std::string media_type(std::string_view content_type) {
  return lower(trim(content_type.substr(0, content_type.find(';'))));
}

std::optional<std::string> header_param(std::string_view header_value, std::string_view name) {
  auto semi = header_value.find(';');
  while (semi != std::string_view::npos) {
    // Cutting at the semicolon first skips the leading value, so "form-data; name=x" starts at "
    // name=x". The next semicolon is found before the parameter is tested, so that continue moves
    // on to the following one.
    header_value = header_value.substr(semi + 1);
    semi = header_value.find(';');
    std::string_view param = trim(header_value.substr(0, semi));
    auto eq = param.find('=');
    if (eq == std::string_view::npos || lower(trim(param.substr(0, eq))) != lower(name)) continue;
    std::string_view value = trim(param.substr(eq + 1));
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<HttpUrl> parse_http_url(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  HttpUrl out;
  out.scheme = lower(url.substr(0, colon));
  if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find('#'));
  // A query may follow the host with no slash between, so either character ends the authority.
  auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  std::string_view tail = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (authority.empty() || authority.find('@') != std::string_view::npos || authority.front() == '[')
    return std::nullopt;
  auto port_colon = authority.find(':');
  out.host = lower(authority.substr(0, port_colon));
  if (out.host.empty()) return std::nullopt;
  if (port_colon != std::string_view::npos) {
    std::string_view digits = authority.substr(port_colon + 1);
    // The limit of five digits keeps std::stoi from overflowing: at most 99999 reaches the range
    // check below. Port 0 passes here, so a caller that needs a usable port has to check for it.
    if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
      return std::nullopt;
    int port = std::stoi(std::string(digits));
    if (port > 65535) return std::nullopt;
    out.port = port;
  }
  out.path_and_query = tail.empty() ? "/" : (tail.front() == '?' ? "/" + std::string(tail) : std::string(tail));
  return out;
}

std::optional<std::string> MultipartPart::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return std::nullopt;
}

std::expected<std::vector<MultipartPart>, std::string> parse_multipart(std::string_view content_type,
                                                                       std::string_view body) {
  auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty()) return std::unexpected("no boundary in the content type");
  const std::string dash = "--" + *boundary;
  // The CRLF before the dashes belongs to the delimiter, not to the part, so it is left out of the
  // part's body.
  const std::string delimiter = "\r\n" + dash;

  // The first delimiter may stand at the very start or after a preamble line.
  std::size_t pos;
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    auto first = body.find(delimiter);
    if (first == std::string_view::npos) return std::unexpected("no opening delimiter");
    pos = first + delimiter.size();
  }

  std::vector<MultipartPart> parts;
  while (true) {
    // Here pos stands just past a boundary and is at most body.size(), which substr needs, as it
    // throws beyond the end. A body that stops right after its first delimiter yields an empty
    // view and fails the CRLF check.
    if (body.substr(pos, 2) == "--") return parts;  // closing delimiter; an epilogue is ignored
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return std::unexpected("delimiter line not ended by CRLF");
    pos += 2;

    MultipartPart part;
    while (true) {
      auto eol = body.find("\r\n", pos);
      if (eol == std::string_view::npos) return std::unexpected("part headers not ended");
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 2;
      // The empty line ends the headers; pos is already past it, at the first byte of the part's
      // body.
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return std::unexpected("malformed part header");
      part.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    // For a part "abc" followed by CRLF and the boundary, end is pos + 3 and the body is exactly
    // "abc". CRLFs inside the content are kept, as only the full delimiter ends the search.
    auto end = body.find(delimiter, pos);
    if (end == std::string_view::npos) return std::unexpected("part not closed by a delimiter");
    part.body = std::string(body.substr(pos, end - pos));
    parts.push_back(std::move(part));
    pos = end + delimiter.size();
    if (pos >= body.size()) return std::unexpected("body ends after a delimiter");
  }
}

}  // namespace vm::test
