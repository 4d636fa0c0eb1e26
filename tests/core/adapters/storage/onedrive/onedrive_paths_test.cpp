// Object keys of the OneDrive adaptor: which keys are refused (and why, quoting the key as
// given), how segments are percent-encoded, and the tenant rule.
#include "adapters/storage/onedrive/onedrive_paths.h"

#include <gtest/gtest.h>

namespace vm {
namespace {

// Also checks the kind. An error without a cause gives an empty string, so the caller's comparison
// fails instead of a null cause being read.
std::string refusal_text(const OneDriveError& e) {
  EXPECT_EQ(e.kind(), OneDriveError::Kind::Other);
  return e.cause() ? e.cause()->display() : "";
}

struct KeyCase {
  std::string key;
  // Chooses the rules: a chunk key gets the folder vaultmere put in front, while a restored key
  // must already begin with vaultmere-restored.
  bool restored_mode;
  std::string outcome;  // the relative path, or the refusal reason
};

// These cases have only an index in their test names, so the printed mode and key tell which one
// failed.
void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << (c.restored_mode ? "restored " : "chunk ") << '`' << c.key << '`';
}

class OneDriveKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(OneDriveKeys, MapToTheirItemOrAreRefusedWithTheReason) {
  const KeyCase& c = GetParam();
  auto path = onedrive_relative_path(c.key, c.restored_mode);
  // A key that is wrongly accepted fails here too, because its path is then compared with the
  // refusal reason.
  if (path) {
    EXPECT_EQ(*path, c.outcome);
    return;
  }
  EXPECT_EQ(refusal_text(path.error()), "invalid OneDrive object key `" + c.key + "`: " + c.outcome);
}

// The reason for a chunk key without a slash; once there is a slash, the reason is about the
// segments.
const std::string kShape = "expected {user_id}/{hash}";
const std::string kRestoredShape = "expected vaultmere-restored/{user_id}/path";

// The number of segments is judged before their content: u//h has three and is refused as too
// many, although one is empty. Three pass only when the middle one is exactly locks. The explicit
// length of 5 keeps the null byte, which would otherwise end the string.
INSTANTIATE_TEST_SUITE_P(
    ChunkMode, OneDriveKeys,
    ::testing::Values(
        KeyCase{"u1/ab12", false, "vaultmere/u1/ab12"}, KeyCase{"abc", false, kShape}, KeyCase{"", false, kShape},
        KeyCase{"/h", false, "empty path segment"}, KeyCase{"u/", false, "empty path segment"},
        KeyCase{"u/h/x", false, "too many path segments"}, KeyCase{"u//h", false, "too many path segments"},
        KeyCase{"vaultmere-restored/u1/a.txt", false, "too many path segments"},
        KeyCase{"u/.", false, "unsafe path segment"}, KeyCase{"../h", false, "unsafe path segment"},
        KeyCase{"u/a\\b", false, "unsafe path segment"},
        KeyCase{std::string("u/a\0b", 5), false, "unsafe path segment"},
        // A lock sits in the one folder below the user's.
        KeyCase{"u1/locks/0a1b", false, "vaultmere/u1/locks/0a1b"}, KeyCase{"u1/locks/", false, "empty path segment"},
        KeyCase{"u1/locks/a/b", false, "too many path segments"},
        KeyCase{"u1/lockss/a", false, "too many path segments"}, KeyCase{"u1/locks/..", false, "unsafe path segment"},
        KeyCase{"u/...", false, "vaultmere/u/..."}, KeyCase{"u/.hidden", false, "vaultmere/u/.hidden"},
        // The key in the message stands as passed, not as the address encodes it.
        KeyCase{"u 1:x", false, kShape},
        KeyCase{"u1/a:b c%d?e#f\xC3\xA9", false, "vaultmere/u1/a%3Ab%20c%25d%3Fe%23f%C3%A9"},
        KeyCase{"u1/+@=~!$&'()*,;[]^_|", false, "vaultmere/u1/+@=~!$&'()*,;[]^_|"}));

// A restored key may go deeper than a chunk key. Encoding works within each segment, so the
// slashes stay while the blank in My File.txt becomes %20.
INSTANTIATE_TEST_SUITE_P(RestoredMode, OneDriveKeys,
                         ::testing::Values(KeyCase{"vaultmere-restored/u1/Docs/My File.txt", true,
                                                   "vaultmere-restored/u1/Docs/My%20File.txt"},
                                           KeyCase{"u1/ab12", true, kRestoredShape},
                                           KeyCase{"vaultmere-restored/u1", true, kRestoredShape},
                                           KeyCase{"Vaultmere-Restored/u1/a", true, kRestoredShape},
                                           KeyCase{"vaultmere-restored/u1/a/", true, "empty path segment"},
                                           KeyCase{"vaultmere-restored/u1//a", true, "empty path segment"},
                                           KeyCase{"vaultmere-restored/u1/a/../b", true, "unsafe path segment"},
                                           // The first failing segment decides.
                                           KeyCase{"vaultmere-restored/../x//", true, "unsafe path segment"}));

TEST(OneDriveSegmentEncoding, EncodesExactlyTheSet) {
  std::string encoded;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b)
    if (!in_onedrive_segment_encode_set(static_cast<unsigned char>(b))) encoded.push_back(static_cast<char>(b));
  EXPECT_EQ(encoded, "!$&'()*+,-.0123456789;=@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz|~");
  // Twelve bytes give twelve escapes. The lone 0x80 is not valid UTF-8, so encoding has to go byte
  // by byte, and since the slash is encoded too, a path must be split before its segments are
  // encoded.
  EXPECT_EQ(encode_onedrive_path_segment(std::string("\x01\x7f\x80 \"<>`{}/\\", 12)),
            "%01%7F%80%20%22%3C%3E%60%7B%7D%2F%5C");
}

TEST(OneDriveTenant, IsTrimmedOrCommon) {
  EXPECT_EQ(onedrive_tenant_or_default(""), "common");
  // The last three bytes are the ideographic space U+3000, so trimming covers more than ASCII
  // blanks.
  EXPECT_EQ(onedrive_tenant_or_default(" \t\n\xE3\x80\x80"), "common");
  EXPECT_EQ(onedrive_tenant_or_default("  contoso.onmicrosoft.com\n"), "contoso.onmicrosoft.com");
  EXPECT_EQ(onedrive_tenant_or_default(" a b "), "a b");
}

}  // namespace
}  // namespace vm
