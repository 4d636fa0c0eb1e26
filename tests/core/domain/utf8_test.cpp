/*
 * Checks UTF-8 validation, lossy repair and conversion to and from code points, using one table of
 * well-formed and ill-formed byte strings for the first two and for decoding.
 */
#include "domain/utf8.h"

#include <gtest/gtest.h>

namespace vm {
namespace {

TEST(Utf8, ReplacesEachMaximalIllFormedPartWithOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string lossy;
  };
  std::vector<Case> cases = {
      {"plain/é/日本/😀", "plain/é/日本/😀"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // truncated three-byte sequence: one part
      {"\xE2\x82x", r + "x"},
      {"\xC0\xAF", r + r},                  // overlong: each byte on its own
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98", r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.bytes), c.lossy);
    // Lossy conversion leaves well-formed text untouched, so an unchanged string is the expected
    // sign of validity.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.lossy);
    EXPECT_EQ(decode_utf8(c.bytes).has_value(), c.bytes == c.lossy);
  }
  // The answer is where the cut-off sequence starts, after "ab", not where its bytes run out.
  EXPECT_EQ(first_invalid_utf8("ab\xE2\x82"), 2u);
}

TEST(Utf8, DecodesAndEncodesCodePoints) {
  std::string text = "a/é/日/😀";
  auto cps = decode_utf8(text);
  ASSERT_TRUE(cps);
  EXPECT_EQ(*cps, (std::u32string{U'a', U'/', U'é', U'/', U'日', U'/', U'😀'}));
  EXPECT_EQ(encode_utf8(*cps), text);
}

}  // namespace
}  // namespace vm
