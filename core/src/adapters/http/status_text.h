#pragma once
// The words of an HTTP status, as the messages about a reply write it.
#include <string>
#include <string_view>

namespace vm::http {

// The standard reason phrase of a status code ("Bad Gateway"); empty for codes without one.
std::string_view reason_phrase(long status);
// The status in its standard text form: "502 Bad Gateway" (the code alone when it has no phrase).
std::string status_text(long status);

}  // namespace vm::http
