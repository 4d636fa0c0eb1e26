/*
 * Builds the text about a refused request from provider, context, status and reply body. The body
 * is trimmed, dropped when it looks like a page, then cut; an empty excerpt makes
 * request_failure_text end with a full stop instead.
 */
#include "adapters/http/request_failure.h"

#include "adapters/http/ascii_case.h"
#include "adapters/http/status_text.h"
#include "domain/utf8.h"

namespace vm::http {
namespace {

constexpr std::size_t kExcerptCharacters = 240;

bool mentions_html(std::string_view text) { return lower_ascii(text).find("<html") != std::string::npos; }

}  // namespace

std::string status_display(long status) {
  auto phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

std::string reply_excerpt(std::string_view body) {
  std::string_view text = trim_unicode_white_space(body);
  if (text.empty() || text.front() == '<' || mentions_html(text)) return {};
  std::string_view head = first_code_points(text, kExcerptCharacters);
  std::string out(head);
  // Both views start at the same character, so a shorter head means text was cut off; exactly 240
  // characters get no dots.
  if (head.size() < text.size()) out += "...";
  return out;
}

std::string request_failure_text(std::string_view provider, std::string_view context, long status,
                                 std::string_view body) {
  std::string text = std::string(provider) + " " + std::string(context) + " failed (" + status_display(status) + ")";
  std::string excerpt = reply_excerpt(body);
  return excerpt.empty() ? text + "." : text + ": " + excerpt;
}

}  // namespace vm::http
