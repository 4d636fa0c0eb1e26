/*
 * Turns the outcome of a OneDrive request into an error that tells the kind of failure and carries
 * a cause or a message for the user. onedrive_send separates requests that got no status at all
 * from replies whose status came but whose body broke off. onedrive_request_failure then picks the
 * kind by status, and map_onedrive_error translates that kind for the storage layer. The status is
 * judged before the body, so a broken body never hides a 401 or 404.
 */
#include "adapters/onedrive/onedrive_error.h"

#include "adapters/api/http_api_with_auth.h"
#include "domain/utf8.h"
#include "log/log.h"

namespace vm {
namespace {

constexpr std::string_view kTarget = "vaultmere_core::adapters::onedrive_storage_adaptor";
constexpr std::size_t kExcerptChars = 240;

bool is_transient(long status) { return status == 429 || (status >= 500 && status <= 599); }

// The lower-cased copy catches pages with text before the tag, in any ASCII letter case: "Error
// <HTML>" counts.
bool looks_like_html(std::string_view trimmed) {
  if (trimmed.starts_with('<')) return true;
  std::string lower(trimmed);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("<html") != std::string::npos;
}

// The first `limit` code points of valid UTF-8 text, and whether anything was left over.
std::pair<std::string_view, bool> first_code_points(std::string_view text, std::size_t limit) {
  // `pos` moves by whole code points, so the cut never splits a character. Text of exactly `limit`
  // code points ends with `pos` at the size and reports nothing left over.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) {
    if (!next_code_point(text, pos)) ++pos;  // cannot happen for decoded text; never stall
  }
  return {text.substr(0, pos), pos < text.size()};
}

}  // namespace

OneDriveError OneDriveError::other(std::string text) { return other(make_cause("Message", std::move(text))); }

OneDriveResult<OneDriveReply> onedrive_send(const http::HttpClient& client, const http::Request& request) {
  auto reply = client.send(request);
  if (reply) return OneDriveReply{std::move(*reply), nullptr};
  const http::TransportError& e = reply.error();
  // Status 0 means there is no reply to judge. Any other status goes on as a reply with
  // `body_error` set, whose text then reads as empty.
  if (e.reply_status == 0) return std::unexpected(onedrive_transport_error(e));
  OneDriveReply broken;
  broken.response.status = e.reply_status;
  broken.body_error = transport_cause(e);
  return broken;
}

OneDriveError onedrive_transport_error(const http::TransportError& error) {
  return OneDriveError::transport(transport_cause(error));
}

std::string onedrive_status_text(long status) {
  std::string_view phrase = http::reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

std::string onedrive_reply_text(const OneDriveReply& reply) {
  return reply.body_error ? std::string() : reply_text(reply.response);
}

OneDriveError onedrive_request_failure(const OneDriveReply& reply, std::string_view context) {
  // These two kinds return before the log line and the message are made; map_onedrive_error
  // supplies their wording.
  if (reply.status() == 401) return OneDriveError::unauthorized();
  if (reply.status() == 404) return OneDriveError::not_found();
  std::string body = onedrive_reply_text(reply);
  log::warn(kTarget, "Microsoft OneDrive request failed",
            {{"status", onedrive_status_text(reply.status())}, {"context", std::string(context)}, {"body", body}});
  std::string message = onedrive_failure_message(reply.status(), body, context);
  if (is_transient(reply.status())) return OneDriveError::transient(std::move(message));
  return OneDriveError::other(std::move(message));
}

std::string onedrive_failure_message(long status, std::string_view body, std::string_view context) {
  if (status == 429) return "Microsoft OneDrive is rate limiting requests. Try again in a few minutes.";
  if (status >= 500 && status <= 599) return "Microsoft OneDrive is temporarily unavailable. Try again in a few minutes.";
  std::string head = "Microsoft OneDrive " + std::string(context) + " failed (" + onedrive_status_text(status) + ")";
  // Trimming and counting work on code points, so the body is made valid UTF-8 first. `trimmed`
  // and `excerpt` are views into `text`, which must stay alive until the message is built.
  std::string text = to_utf8_lossy(body);
  std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty() || looks_like_html(trimmed)) return head + ".";
  auto [excerpt, cut] = first_code_points(trimmed, kExcerptChars);
  return head + ": " + std::string(excerpt) + (cut ? "..." : "");
}

StorageError map_onedrive_error(OneDriveError error) {
  using K = OneDriveError::Kind;
  switch (error.kind()) {
    case K::Transport: return StorageError::network("temporary Microsoft OneDrive network failure", error.cause());
    case K::NotFound: return StorageError::not_found("Microsoft OneDrive object not found");
    case K::Unauthorized: return StorageError::permission_denied("Microsoft OneDrive authentication failed", error.cause());
    // A transient error passes on its user message, the "try again" text of
    // onedrive_failure_message, where the other kinds get a fixed heading.
    case K::Transient: return StorageError::network(error.user_message());
    case K::Other: {
      // An error without a cause gives an empty text here instead of a call through null.
      std::string text = error.cause() ? error.cause()->display() : std::string();
      return StorageError::internal("Microsoft OneDrive error: " + text, error.cause());
    }
  }
  return StorageError::internal("Microsoft OneDrive error");
}

}  // namespace vm
