/*
 * Turns the replies and failures of outside services into UTF-8 text and error causes. The charset
 * named in the content type decides how a body is decoded; each cause puts a fixed prefix before
 * the error's own text.
 */
#include "adapters/http/reply_text.h"

#include "adapters/http/ascii_case.h"
#include "api_types/json/error.h"
#include "domain/json_error.h"
#include "domain/utf8.h"

namespace vm {
namespace {

// Latin-1 bytes equal their code points, so a byte from 0x80 up becomes two UTF-8 bytes: 0xE9
// gives 0xC3 0xA9.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

std::string reply_text(const http::Response& reply) {
  std::string charset;
  if (auto type = reply.header("content-type")) {
    std::string t = http::lower_ascii(*type);
    if (auto pos = t.find("charset="); pos != std::string::npos) {
      charset = t.substr(pos + 8);
      // With no further parameter, find gives npos and substr keeps the whole rest.
      charset = charset.substr(0, charset.find(';'));
      while (!charset.empty() && (charset.back() == ' ' || charset.back() == '"')) charset.pop_back();
      while (!charset.empty() && (charset.front() == ' ' || charset.front() == '"')) charset.erase(0, 1);
    }
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "ascii")
    return latin1_to_utf8(reply.body);
  return to_utf8_lossy(reply.body);
}

ErrorSource transport_cause(const http::TransportError& error) {
  return make_cause("Transport", "error sending request: " + error.message);
}

ErrorSource decode_cause(const json::Error& error) {
  return make_cause("Decode", "error decoding response body: " + error.to_string(), json_error_cause(error));
}

}  // namespace vm
