#include "api_types/debug_quoted.h"

#include <gtest/gtest.h>

#include <string>

namespace vm {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlCharactersAndKeepsTheRest) {
  struct Case {
    std::string text, quoted;
  };
  // The explicit length 3 is needed because a plain literal would end at the zero byte.
  const Case cases[] = {
      {"", R"("")"},
      {"u1/abc", R"("u1/abc")"},
      {"a\"b", R"("a\"b")"},
      {"\\", R"("\\")"},
      {"\"x\"", R"("\"x\"")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01z\x1f", R"("\u{1}z\u{1f}")"},
      {"\x7f", R"("\u{7f}")"},
      {"é/日本 x", "\"é/日本 x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace vm
