/*
 * Builds the Drive API's addresses, sends the requests and decodes search replies. A search goes
 * from first_id through first_match to send, and each layer passes failures up unchanged. send
 * itself fails only when the client hands back no reply, so its callers must judge the status.
 */
#include "adapters/storage/google_drive/drive_http.h"

#include "adapters/http/url.h"

namespace vm::drive {

DriveResult<http::Response> DriveHttp::send(http::Request request, bool secret_body) const {
  auto reply = client_->send(request);
  // Wiped before the error check, so a failed request clears its token too.
  for (auto& h : request.headers) wipe_string(h.value);
  if (secret_body) wipe_string(request.body);
  if (!reply) return std::unexpected(google_drive_transport_error(reply.error()));
  return std::move(*reply);
}

std::string DriveHttp::files_url(std::string_view suffix, const Query& query) const {
  std::string url = api_base_ + "/drive/v3/files" + std::string(suffix);
  // An empty query adds no "?", as folder creation needs; the encoding covers the quotes and
  // spaces of search expressions.
  if (!query.empty()) url += "?" + http::form_encode(query);
  return url;
}

std::string DriveHttp::upload_url(std::string_view suffix, std::string_view query) const {
  // Unlike files_url, this appends the query as it is, so the caller must have encoded it.
  return api_base_ + "/upload/drive/v3/files" + std::string(suffix) + "?" + std::string(query);
}

DriveResult<std::optional<FileResource>> DriveHttp::first_match(const SecretString& token, std::string query,
                                                                std::string_view fields,
                                                                std::string_view context) const {
  auto reply = send({.url = files_url("", {{"q", std::move(query)}, {"fields", std::string(fields)}}),
                     .headers = {bearer_header(token)}});
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->ok()) return std::unexpected(refused(*reply, context));
  auto list = decode_reply<FileListResponse>(*reply);
  if (!list) return std::unexpected(std::move(list.error()));
  // Drive keeps several items of one name apart; the first one listed is the one used.
  if (!list->files || list->files->empty()) return std::nullopt;
  return std::move(list->files->front());
}

DriveResult<std::optional<std::string>> DriveHttp::first_id(const SecretString& token, std::string query,
                                                            std::string_view context) const {
  auto found = first_match(token, std::move(query), "files(id)", context);
  if (!found) return std::unexpected(std::move(found.error()));
  // The outer result tells whether the search worked, the inner optional whether it matched.
  if (!*found) return std::nullopt;
  return std::move((*found)->id);
}

}  // namespace vm::drive
