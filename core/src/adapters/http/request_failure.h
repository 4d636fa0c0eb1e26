#pragma once
// The user-readable text of a cloud drive request that the provider refused. Shared by the
// cloud drive adaptors, which differ only in the provider's name.
#include <string>
#include <string_view>

namespace vm::http {

// The status as the failure texts and their log records show it: "404 Not Found", or the
// code followed by "<unknown status code>" when it has no registered phrase.
std::string status_display(long status);

// The part of a reply body worth showing: the body without Unicode white space at its ends,
// cut to 240 characters (with "..." when longer). None for an empty body and for pages
// (a body that begins with "<" or mentions "<html" in any letter case).
std::string reply_excerpt(std::string_view body);

// "{provider} {context} failed ({status}): {excerpt}", or "{provider} {context} failed
// ({status})." when the body gives no excerpt.
std::string request_failure_text(std::string_view provider, std::string_view context, long status,
                                 std::string_view body);

}  // namespace vm::http
