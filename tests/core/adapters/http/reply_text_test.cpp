/*
 * Checks that reply_text turns a reply's body into UTF-8 by the charset in its content-type
 * header, one table row per header and body.
 */
#include "adapters/http/reply_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vm {
namespace {

TEST(ReplyText, DecodesByTheDeclaredCharset) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    std::string text;
  };
  // Without a charset the body is read as UTF-8, and a byte that is not valid there becomes EF BF
  // BD, the replacement character.
  const std::vector<Case> cases = {
      {std::nullopt, "caf\xC3\xA9", "caf\xC3\xA9"},
      {"text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"text/plain; charset=\"latin1\"; format=flowed", "\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},
      {"application/json; charset=utf-8", "bad \xE9 byte", "bad \xEF\xBF\xBD byte"},
      {"text/html", "\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    http::Response reply{.status = 500, .body = c.body};
    if (c.content_type) reply.headers.push_back({"content-type", *c.content_type});
    EXPECT_EQ(reply_text(reply), c.text) << c.content_type.value_or("(none)");
  }
}

}  // namespace
}  // namespace vm
