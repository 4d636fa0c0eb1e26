/*
 * Checks the parts of the SFTP adaptor that the tests can drive without a server: normalising the
 * root folder, joining root and object key, validating the config record and object keys, naming
 * status codes and drawing random suffixes. The validation tests walk tables of inputs and compare
 * the exact error text, so a reworded message has to be changed here too. Each config case takes a
 * new valid record, applies its change and hands the result to create(). None of the tests calls
 * connect().
 */
#include <gtest/gtest.h>

#include <set>

#include "adapters/storage/sftp/sftp_storage_adaptor.h"

namespace vm {
namespace {

using Kind = StorageError::Kind;

// The cases that expect success change one field of this record, so the remaining fields must pass
// validation as they stand here.
SftpStorageConfig valid_config() {
  SftpStorageConfig c;
  c.host = "sftp.example.net";
  c.port = 22;
  c.username = "backup";
  c.auth = SftpStorageConfig::Password{SecretString("secret")};
  c.remote_root_path = "/backups";
  return c;
}

// Blanks at both ends go first, Unicode ones included, and then the trailing slashes: "
// /backups//  " becomes "/backups". Slashes inside the path stay. A lone "/" is kept, while "//"
// comes out as an empty string, which is a success and not the missing-folder error.
TEST(SftpRemoteRoot, IsTrimmedAndLosesTrailingSlashes) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // none: the error below
    std::string error;
  };
  const Case cases[] = {
      {"  /backups//  ", "/backups", ""},
      {"/", "/", ""},
      {"/a//b/", "/a//b", ""},
      {"//", "", ""},
      {"\xC2\xA0/nbsp\xE3\x80\x80", "/nbsp", ""},  // no-break space and ideographic space
      {"backups", std::nullopt, "SFTP remote folder must start with /"},
      {"   ", std::nullopt, "SFTP remote folder is required"},
      {"", std::nullopt, "SFTP remote folder is required"},
  };
  for (const auto& c : cases) {
    auto r = normalize_sftp_remote_root(c.in);
    // The optional tells success from failure, because an empty string is a valid result for "//".
    if (c.out) {
      // ASSERT leaves the test before *r is read, which would be undefined if r held an error.
      ASSERT_TRUE(r.has_value()) << "[" << c.in << "] " << r.error().to_string();
      EXPECT_EQ(*r, *c.out) << "[" << c.in << "]";
    } else {
      ASSERT_FALSE(r.has_value()) << "[" << c.in << "]";
      EXPECT_EQ(r.error().kind(), Kind::Validation);
      EXPECT_EQ(r.error().message(), c.error) << "[" << c.in << "]";
    }
  }
}

// Slashes are dropped where root and key meet, so "/data/" and "//u" give "/data/u", but "u//abc"
// keeps its inner pair. Nothing is resolved either: "./a" stays as written. An empty root, which
// normalising "//" yields, gives the same form of path as "/".
TEST(SftpRemotePath, JoinsRootAndKeyWithOneSlash) {
  EXPECT_EQ(SftpStorageAdaptor::remote_path("/data", "u/abc"), "/data/u/abc");
  EXPECT_EQ(SftpStorageAdaptor::remote_path("/data", "u//abc"), "/data/u//abc");
  EXPECT_EQ(SftpStorageAdaptor::remote_path("/data", "./a"), "/data/./a");
  EXPECT_EQ(SftpStorageAdaptor::remote_path("/", "u/abc"), "/u/abc");
  EXPECT_EQ(SftpStorageAdaptor::remote_path("", "u/a"), "/u/a");
  EXPECT_EQ(SftpStorageAdaptor::remote_path("/data/", "//u"), "/data/u");
}

// A record with several faults reports a single error, so the order of the checks is part of what
// callers see. The first case fixes the folder check ahead of the host check; the others have one
// fault or none.
TEST(SftpConfig, FirstFailedCheckWinsInOrder) {
  struct Case {
    const char* name;
    std::function<void(SftpStorageConfig&)> change;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"folder before host",
       [](auto& c) {
         // Two faults at once: the blank host alone would give "SFTP server is required", as the
         // next case shows.
         c.host = " ";
         c.remote_root_path = "";
       },
       "SFTP remote folder is required"},
      {"blank host", [](auto& c) { c.host = " \t"; }, "SFTP server is required"},
      {"port 0", [](auto& c) { c.port = 0; }, "SFTP port must be between 1 and 65535"},
      {"port 1", [](auto& c) { c.port = 1; }, ""},
      {"port 65535", [](auto& c) { c.port = 65535; }, ""},
      {"blank user", [](auto& c) { c.username = "\xE2\x80\x83"; }, "SFTP username is required"},
      {"relative folder", [](auto& c) { c.remote_root_path = "data"; }, "SFTP remote folder must start with /"},
      {"empty password", [](auto& c) { c.auth = SftpStorageConfig::Password{SecretString("")}; },
       "SFTP password is required"},
      {"password of a space", [](auto& c) { c.auth = SftpStorageConfig::Password{SecretString(" ")}; }, ""},
      {"blank key",
       [](auto& c) {
         // A key made of blanks counts as missing, whereas a password of one space is accepted,
         // since a blank can be a real password character.
         c.auth = SftpStorageConfig::PrivateKey{SecretString(" \n\t"), std::nullopt};
       },
       "SFTP private key is required"},
      {"key without passphrase",
       [](auto& c) {
         // "x" is not a private key, yet create() takes it: the key text is not parsed at this
         // point, and an unreadable key shows up as an error from connect().
         c.auth = SftpStorageConfig::PrivateKey{SecretString("x"), std::nullopt};
       },
       ""},
  };
  for (const auto& c : cases) {
    // A new record for each case, because create() takes it by move and one case's change must not
    // reach the next.
    SftpStorageConfig config = valid_config();
    c.change(config);
    auto adaptor = SftpStorageAdaptor::create(std::move(config));
    if (c.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(adaptor.has_value()) << c.name << ": " << adaptor.error().to_string();
    } else {
      ASSERT_FALSE(adaptor.has_value()) << c.name;
      EXPECT_EQ(adaptor.error().kind(), Kind::Validation) << c.name;
      EXPECT_EQ(adaptor.error().message(), c.error) << c.name;
    }
  }
}

// Normalising must not alter the stored record: root() gives "/backups" while credentials()
// returns the folder, host and pin with their blanks and slashes as entered.
TEST(SftpConfig, KeepsTheRecordAndTheNormalisedRoot) {
  SftpStorageConfig config = valid_config();
  config.host = " sftp.example.net ";
  config.remote_root_path = "  /backups//  ";
  config.known_host_key = " SHA256:abc";
  auto adaptor = SftpStorageAdaptor::create(std::move(config)).value();
  EXPECT_EQ(adaptor->root(), "/backups");
  EXPECT_EQ(adaptor->credentials().host, " sftp.example.net ");
  EXPECT_EQ(adaptor->credentials().remote_root_path, "  /backups//  ");
  EXPECT_EQ(adaptor->credentials().known_host_key, " SHA256:abc");
}

// Traversal means a whole segment equal to "..", so "a/.." is refused while "..a", "a/...b" and
// "..." pass. A backslash is refused in any position tried, with the same error as a leading
// slash. A key of one blank is valid, unlike a blank root folder.
TEST(SftpObjectKey, RefusesAbsoluteBackslashAndTraversal) {
  const std::pair<std::string, std::string> refused[] = {
      {"", "SFTP object key is required"},
      {"/a", "SFTP object key must be relative"},
      {"\\a", "SFTP object key must be relative"},
      {"a\\b", "SFTP object key must be relative"},
      {"a/../b", "SFTP object key must not contain path traversal"},
      {"..", "SFTP object key must not contain path traversal"},
      {"a/..", "SFTP object key must not contain path traversal"},
  };
  for (const auto& [key, error] : refused) {
    auto r = validate_sftp_object_key(key);
    ASSERT_FALSE(r.has_value()) << "[" << key << "]";
    EXPECT_EQ(r.error().kind(), Kind::Validation);
    EXPECT_EQ(r.error().message(), error) << "[" << key << "]";
  }
  for (const char* key : {"./a", "a/.", "..a", "a/...b", "...", " ", "a//b", "u/0190a7b2/ab12"})
    EXPECT_TRUE(validate_sftp_object_key(key).has_value()) << "[" << key << "]";
}

TEST(SftpStatusNames, AreTheProtocolsNames) {
  const char* names[] = {"Ok",          "Eof",           "No such file",    "Permission denied",    "Failure",
                         "Bad message", "No connection", "Connection lost", "Operation unsupported"};
  // The code is the index into names, so the order of the array is the numbering: 2 is "No such
  // file" and 3 is "Permission denied".
  for (std::uint32_t code = 0; code < 9; ++code) EXPECT_EQ(sftp::sftp_status_name(code), names[code]);
}

// 1000 suffixes of 16 give 16000 characters, about 258 for each of the 62 symbols. A symbol that
// never turns up therefore means the generator cannot produce it, not bad luck.
TEST(SftpRandomSuffix, DrawsSixteenCharactersFromTheWholeAlphabet) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::set<char> seen;
  std::set<std::string> suffixes;
  for (int i = 0; i < 1000; ++i) {
    std::string s = sftp_random_suffix();
    ASSERT_EQ(s.size(), 16u);
    for (char c : s) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << s;
      seen.insert(c);
    }
    suffixes.insert(s);
  }
  EXPECT_EQ(suffixes.size(), 1000u);
  // Every character in seen was found in the alphabet above, so equal sizes mean the two sets are
  // the same.
  EXPECT_EQ(seen.size(), alphabet.size());
}

}  // namespace
}  // namespace vm
