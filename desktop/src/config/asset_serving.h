#pragma once
// How the window's requests for the application's own origin are answered from the asset
// table: a pure function from request path to response, which the shell's scheme handler
// sends as it is (status, content type, policy header, body).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_context.h"
#include "config/asset_table.h"

namespace vm::desktop::config {

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string content_security_policy;  // empty: send no policy header
  std::vector<std::uint8_t> body;
};

// The request path (query and fragment are dropped) is normalised: one trailing "/" off,
// percent-decoded (bytes that are not UTF-8 become U+FFFD), one leading "/" off, "" becomes
// "index.html". The first hit of the path, the path + ".html", the path + "/index.html" and
// "index.html" is served (a debug record before each fallback), so every route of the
// single-page UI gets the page. An HTML page gets the policy completed for the key served:
// a fresh script nonce and the page's script hashes in "script-src". Only when
// "index.html" itself is missing the answer is 404.
AssetResponse serve_asset(const AssetTable& assets, std::string_view policy, std::string_view request_path);
inline AssetResponse serve_asset(const AppContext& context, std::string_view request_path) {
  return serve_asset(context.assets, context.content_security_policy, request_path);
}

// `policy` with "'nonce-<nonce>'" and the hashes appended to "script-src". A policy without
// that directive is returned unchanged: completing it never creates one. "style-src" is
// left as configured: a nonce or hash there would switch off its 'unsafe-inline'.
std::string complete_policy(std::string_view policy, std::string_view script_nonce,
                            std::span<const std::string_view> script_hashes);

// The MIME type of a key by its extension ("text/javascript" for ".js" and ".mjs", which
// module scripts require); "application/octet-stream" for anything unknown.
std::string_view content_type_for(std::string_view key);

}  // namespace vm::desktop::config
