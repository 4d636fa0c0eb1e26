/*
 * Holds the cases each storage adaptor is run through, all by way of the port's put, get, exists,
 * remove and list. The fixture makes a storage for every case, so a case lists only what it stored
 * itself. Where adaptors may differ, in deleting a missing key and in the prefixes list accepts,
 * the parameter picks the expected behaviour.
 */
#include "support/storage_conformance.h"

#include <algorithm>
#include <random>

namespace vm::test {
namespace {

// The same seed gives the same bytes on every run, and different seeds keep one object's content
// from passing for another's.
Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

const std::string kUser = "0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b";
// A key is the user id, a slash and one character repeated 64 times, so a single character tells
// the keys of a case apart.
std::string chunk_key(char c) { return kUser + "/" + std::string(64, c); }

TEST_P(StorageConformance, MissingKeyIsAbsentNotAnError) {
  auto r = storage().exists(chunk_key('0'));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(*r);
  // Absence is a successful false from exists, but a failure from get.
  EXPECT_FALSE(storage().get(chunk_key('0')).has_value());
}

TEST_P(StorageConformance, PutThenGetReturnsTheSameBytes) {
  Bytes data = pattern(1000, 1);
  ASSERT_TRUE(storage().put(chunk_key('a'), data).has_value());
  auto exists = storage().exists(chunk_key('a'));
  ASSERT_TRUE(exists.has_value());
  EXPECT_TRUE(*exists);
  auto got = storage().get(chunk_key('a'));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, data);
}

TEST_P(StorageConformance, PutReplacesAnExistingObject) {
  ASSERT_TRUE(storage().put(chunk_key('b'), pattern(5000, 2)).has_value());
  // The second object is shorter, 10 bytes over 5000, so a tail left from the first would show.
  Bytes second = pattern(10, 3);
  ASSERT_TRUE(storage().put(chunk_key('b'), second).has_value());
  EXPECT_EQ(storage().get(chunk_key('b')).value(), second);
}

TEST_P(StorageConformance, EmptyAndLargeObjectsRoundTrip) {
  ASSERT_TRUE(storage().put(chunk_key('c'), Bytes{}).has_value());
  EXPECT_EQ(storage().get(chunk_key('c')).value(), Bytes{});
  Bytes large = pattern(GetParam().large_object_bytes, 4);
  ASSERT_TRUE(storage().put(chunk_key('d'), large).has_value());
  auto got = storage().get(chunk_key('d'));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  // Compared as a bool, so a mismatch does not print the contents of a large object.
  EXPECT_TRUE(*got == large);
}

TEST_P(StorageConformance, DeleteRemovesAndMissingFollowsTheAdaptorRule) {
  ASSERT_TRUE(storage().put(chunk_key('e'), pattern(10, 5)).has_value());
  ASSERT_TRUE(storage().remove(chunk_key('e')).has_value());
  EXPECT_FALSE(storage().exists(chunk_key('e')).value());
  auto again = storage().remove(chunk_key('e'));
  if (GetParam().delete_missing == DeleteMissing::Succeeds) {
    EXPECT_TRUE(again.has_value());
  } else {
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), StorageError::Kind::NotFound) << again.error().to_string();
  }
}

TEST_P(StorageConformance, ListFindsKeysUnderAPrefix) {
  ASSERT_TRUE(storage().put(chunk_key('f'), pattern(3, 6)).has_value());
  ASSERT_TRUE(storage().put(chunk_key('9'), pattern(3, 7)).has_value());
  if (GetParam().list_prefix == ListPrefix::ChunkKeyForm) {
    // This key was never stored: only its user folder counts, so both stored keys must come back.
    auto keys = storage().list(chunk_key('0'));
    ASSERT_TRUE(keys.has_value()) << keys.error().to_string();
    // The order of a listing is left open, so it is sorted before comparing; '9' comes before 'f'.
    std::sort(keys->begin(), keys->end());
    EXPECT_EQ(*keys, (std::vector<std::string>{chunk_key('9'), chunk_key('f')}));
    auto none = storage().list("no-such-user/" + std::string(64, '0'));
    ASSERT_TRUE(none.has_value()) << none.error().to_string();
    EXPECT_TRUE(none->empty());
    return;
  }
  // This key contains the user id but does not begin with it, so the listing of the user's folder
  // below must leave it out.
  std::string restored = "vaultmere-restored/" + kUser + "/docs/report final.txt";
  ASSERT_TRUE(storage().put(restored, pattern(3, 8)).has_value());

  auto keys = storage().list(kUser + "/");
  ASSERT_TRUE(keys.has_value()) << keys.error().to_string();
  std::sort(keys->begin(), keys->end());
  EXPECT_EQ(*keys, (std::vector<std::string>{chunk_key('9'), chunk_key('f')}));

  auto restored_keys = storage().list("vaultmere-restored/");
  ASSERT_TRUE(restored_keys.has_value()) << restored_keys.error().to_string();
  EXPECT_EQ(*restored_keys, std::vector<std::string>{restored});

  auto none = storage().list("no-such-prefix/");
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_TRUE(none->empty());
}

}  // namespace

std::string conformance_name(const ::testing::TestParamInfo<StorageConformanceParam>& info) {
  std::string n = info.param.name;
  // GoogleTest accepts only letters, digits and underscores in these names: "local-folder" becomes
  // "local_folder". The cast matters because isalnum is undefined for negative char values.
  std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return n;
}

}  // namespace vm::test
