/*
 * Answers page requests from the compiled-in asset table. The path is reduced to a table key, that
 * key and its fallbacks are tried in order, and the type and policy follow from the key that was
 * found, not from the one requested. Keys are only compared with table entries and no file is
 * opened. Nothing is kept between requests, so each HTML response gets a nonce of its own.
 */
#include "config/asset_serving.h"

#include <array>
#include <charconv>
#include <utility>

#include "api_types/base64.h"
#include "domain/random.h"
#include "domain/utf8.h"
#include "log/log.h"

namespace vm::desktop::config {
namespace {

constexpr std::string_view kAssetServingLog = "desktop_lib::config::asset_serving";

// "%" with two hex digits is a byte; any other "%" stands for itself.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned byte = 0;
    const char* digits = text.data() + i + 1;
    // The length test comes first, so from_chars never reads past the end. It must also consume
    // both digits: "%41" gives "A", but "%4G" stops after the "4" and keeps its "%".
    if (text[i] == '%' && i + 2 < text.size() && std::from_chars(digits, digits + 2, byte, 16).ptr == digits + 2) {
      bytes.push_back(static_cast<char>(byte));
      // With the loop's own step this skips all three characters. Decoded bytes are not looked at
      // again, so "%2541" becomes "%41" and not "A".
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  // Repaired only once the bytes are joined, because one character may span several escapes, as in
  // "%C3%A9".
  return to_utf8_lossy(bytes);
}

std::string normalised_path(std::string_view request_path) {
  // Cut before decoding, so an encoded "%3F" stays part of the path instead of starting a query.
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  // The trailing "/" goes before decoding and the leading one after it: "/docs/" becomes "docs",
  // and "/" becomes empty and so the index page.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  return path;
}

std::string fresh_nonce() {
  // A nonce must be unpredictable and new for each response, hence the system's random source; 16
  // bytes give 24 Base64 characters.
  std::array<std::uint8_t, 16> bytes{};
  fill_os_random(bytes);
  return base64_encode(bytes);
}

}  // namespace

std::string_view content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},
      {".json", "application/json"}, {".map", "application/json"},
      {".wasm", "application/wasm"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".txt", "text/plain"},        {".webmanifest", "application/manifest+json"},
  };
  // The comparison is case-sensitive, so "/LOGO.PNG" falls through to the default type.
  for (const auto& [extension, type] : kTypes)
    if (key.ends_with(extension)) return type;
  return "application/octet-stream";
}

std::string complete_policy(std::string_view policy, std::string_view script_nonce,
                            std::span<const std::string_view> script_hashes) {
  std::string out;
  std::size_t pos = 0;
  // "<=" gives a policy ending in "; " one last, empty round, which keeps that ending. After the
  // final directive pos is size + 2, which ends the loop.
  while (pos <= policy.size()) {
    std::size_t end = policy.find("; ", pos);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(pos, end - pos);
    if (!out.empty()) out += "; ";
    out += directive;
    // The blank in the prefix keeps "script-src-elem" from matching. With nonce N, "script-src
    // 'self'; img-src x" becomes "script-src 'self' 'nonce-N'; img-src x".
    if (directive == "script-src" || directive.starts_with("script-src ")) {
      out += " 'nonce-" + std::string(script_nonce) + "'";
      for (auto h : script_hashes) out += " " + std::string(h);
    }
    pos = end + 2;
  }
  return out;
}

AssetResponse serve_asset(const AssetTable& assets, std::string_view policy, std::string_view request_path) {
  std::string path = normalised_path(request_path);
  // For "files" the keys tried are "/files", "/files.html", "/files/index.html" and "/index.html".
  // A missing "/app.js" therefore also gets the index page, with status 200 and type "text/html".
  const std::pair<std::string, const char*> candidates[] = {
      {path, nullptr},
      {path + ".html", "Asset `{}` not found; fallback to {}.html"},
      {path + "/index.html", "Asset `{}` not found; fallback to {}/index.html"},
      {"index.html", "Asset `{}` not found; fallback to index.html"},
  };
  for (const auto& [candidate, fallback_text] : candidates) {
    if (fallback_text != nullptr) {
      // Filled in one pass: the path may itself hold "{}".
      std::string message;
      std::string_view text = fallback_text;
      for (std::size_t at; (at = text.find("{}")) != std::string_view::npos; text.remove_prefix(at + 2))
        message.append(text.substr(0, at)).append(path);
      message.append(text);
      log::debug(kAssetServingLog, message);
    }
    std::string key = "/" + candidate;
    auto body = assets.lookup_asset(key);
    // A damaged entry reads as absent too, so it leads to the next fallback.
    if (!body) continue;
    AssetResponse response{200, std::string(content_type_for(key)), "", std::move(*body)};
    if (key.ends_with(".html")) {
      // The hashes must be those of the key served: a route answered with the index page needs
      // that page's hashes, or its inline scripts would be blocked.
      auto hashes = assets.hashes_for_page(key);
      response.content_security_policy = complete_policy(policy, fresh_nonce(), hashes);
    }
    return response;
  }
  log::error(kAssetServingLog, "Asset not found", {{"path", "index.html"}});
  std::string text = "asset not found: index.html";
  return {404, "text/plain", "", std::vector<std::uint8_t>(text.begin(), text.end())};
}

}  // namespace vm::desktop::config
