#pragma once
// What every area client of the service is: one copy of the shared connection and nothing
// else. Area clients keep no state, add no logic and log nothing of their own.
#include "adapters/api/http_api_with_auth.h"

namespace vm {

class AreaClient {
 public:
  explicit AreaClient(HttpApiWithAuth connection) : connection_(std::move(connection)) {}
  const HttpApiWithAuth& connection() const { return connection_; }

 protected:
  // POST of `body` as JSON to `path`, authorised, decoded as T.
  template <json::Encodable T, json::Encodable R>
  ApiResult<T> post(std::string_view path, const R& body) const {
    auto url = connection_.join_api_url(path);
    if (!url) return std::unexpected(std::move(url.error()));
    return connection_.send_authorized<T>(HttpApiWithAuth::post_json(std::move(*url), body));
  }
  // The same for endpoints that answer without content.
  template <json::Encodable R>
  ApiResult<void> post_no_content(std::string_view path, const R& body) const {
    auto url = connection_.join_api_url(path);
    if (!url) return std::unexpected(std::move(url.error()));
    return connection_.send_authorized_no_content(HttpApiWithAuth::post_json(std::move(*url), body));
  }
  // POST without a body (and so without a Content-Type), authorised, decoded as T.
  template <json::Encodable T>
  ApiResult<T> post_empty(std::string_view path) const {
    auto url = connection_.join_api_url(path);
    if (!url) return std::unexpected(std::move(url.error()));
    return connection_.send_authorized<T>(http::Request{.method = "POST", .url = std::move(*url)});
  }
  // GET of `path`, authorised, decoded as T.
  template <json::Encodable T>
  ApiResult<T> get(std::string_view path) const {
    auto url = connection_.join_api_url(path);
    if (!url) return std::unexpected(std::move(url.error()));
    return connection_.send_authorized<T>(HttpApiWithAuth::get(std::move(*url)));
  }

  HttpApiWithAuth connection_;
};

}  // namespace vm
