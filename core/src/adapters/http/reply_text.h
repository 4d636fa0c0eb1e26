#pragma once
// What the clients of outside services make of a reply that is not the record they asked
// for: its body as text, and the causes they keep beside their errors.
#include <string>

#include "adapters/http/http_client.h"
#include "base/error_cause.h"

namespace vm {

namespace json {
class Error;
}

// The reply body as text: decoded by the charset of its content type (ISO-8859-1 and ASCII
// names as Latin-1, anything else and none as UTF-8), undecodable bytes replaced.
std::string reply_text(const http::Response& reply);

// A transport-kind cause from the HTTP client's error: "error sending request: {message}".
ErrorSource transport_cause(const http::TransportError& error);
// A decode-kind cause for a reply body that is not the expected JSON record: "error
// decoding response body: {codec error}", the codec's error as its source.
ErrorSource decode_cause(const json::Error& error);

}  // namespace vm
