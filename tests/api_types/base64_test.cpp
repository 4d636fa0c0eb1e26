/*
 * Checks Base64 in both alphabets by comparing encoded text with known vectors and decoding it
 * back to the same bytes. The strict decoder accepts just one spelling for each input, while the
 * URL-safe decoder also takes text without its fill characters.
 */
#include "api_types/base64.h"

#include <gtest/gtest.h>

namespace vm {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesRfc4648Vectors) {
  std::vector<std::pair<std::string, std::string>> cases = {{"", ""},
                                                            {"f", "Zg=="},
                                                            {"fo", "Zm8="},
                                                            {"foo", "Zm9v"},
                                                            {"foob", "Zm9vYg=="},
                                                            {"fooba", "Zm9vYmE="},
                                                            {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base64_encode(plain), text);
    EXPECT_EQ(base64_decode_strict(text).value(), bytes(plain));
  }
  // Twelve bytes are four full groups of three, giving 4 * 4 = 16 characters and no fill.
  std::vector<std::uint8_t> twelve(12, 0xff);
  EXPECT_EQ(base64_encode(twelve).size(), 16u);
}

TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
  // "Zh==" and "Zm9=" have the right length but set leftover bits that no byte uses, so they would
  // be second spellings of "f" and "fo".
  for (const char* bad : {"Zg", "Zg=", "Zm8", "Zm9v\n", " Zm9v",
                          "Zm9v Zg==", "Zh==", "Zm9=", "Zg===", "Z===", "Zm9v-_==", "Zm9vYg==Zg==", "===="}) {
    EXPECT_FALSE(base64_decode_strict(bad).has_value()) << bad;
  }
}

TEST(Base64, UrlSafeAlphabetWithOptionalFill) {
  // These bytes split into the six-bit values 62, 63, 63, 62, which hit both characters that
  // differ from the standard alphabet.
  std::vector<std::uint8_t> v = {0xfb, 0xff, 0xfe};
  EXPECT_EQ(base64url_encode(v), "-__-");
  EXPECT_EQ(base64url_decode("-__-").value(), v);
  EXPECT_EQ(base64url_decode("Zg").value(), bytes("f"));
  EXPECT_EQ(base64url_decode("Zg==").value(), bytes("f"));
  // Fill may be left out or complete, but not partial.
  EXPECT_FALSE(base64url_decode("Zg=").has_value());
  EXPECT_FALSE(base64url_decode("Zm9v+").has_value());
}

}  // namespace
}  // namespace vm
