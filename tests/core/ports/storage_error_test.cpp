/*
 * Checks how storage errors are worded, converted and classified, how a remote path is cut to its
 * parent, and that the owning storage handle adds nothing of its own. Error values are built
 * through factories and converters, then their display text, bare message and attached source are
 * compared separately, so a change to one of them shows by itself. For the handle, a map-backed
 * adaptor is moved in and then driven through the port interface, with results compared to what
 * the adaptor gives directly.
 */
#include "ports/storage.h"
#include "ports/storage_error.h"

#include "api_types/auth.h"

#include <gtest/gtest.h>

#include <map>

namespace vm {
namespace {

TEST(StorageError, DisplayTextsPerVariant) {
  struct Case {
    StorageError error;
    std::string text;
  };
  // Parsed from upper-case hex while the expiry row expects lower-case digits, so that row also
  // pins the normalised form of the id.
  auto id = Uuid::parse_hyphenated("0190A7B2-3C4D-7E8F-9A0B-1C2D3E4F5A6B").value();
  // The internal row carries a cause reading "hidden", yet its expected text ends at "x": a cause
  // must stay out of the display text and be reachable only through source().
  std::vector<Case> cases = {
      {StorageError::not_found("x"), "Not found: x"},
      {StorageError::permission_denied("x"), "Permission denied: x"},
      {StorageError::network("x"), "Network error: x"},
      {StorageError::validation("x"), "Validation error: x"},
      {StorageError::internal("x", make_cause("Io", "hidden")), "Internal error: x"},
      {StorageError::auth_token_expired(id), "Auth token expired for storage 0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(StorageError, CodecErrorsConvertWithTheirPosition) {
  auto read = json::from_json_text<api::Tokens>("{}");
  ASSERT_FALSE(read);
  auto e = storage_error_from_json(read.error());
  EXPECT_EQ(e.to_string(), "Internal error: JSON serialization error: missing field `access_token` at line 1 column 2");
  ASSERT_TRUE(e.source());
  // The source keeps the codec's own text; the "JSON serialization error: " prefix belongs to the
  // outer message alone.
  EXPECT_EQ(e.source()->display(), "missing field `access_token` at line 1 column 2");
}

TEST(StorageError, ConversionsKeepTheirSource) {
  auto io = storage_error_from_io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.kind(), StorageError::Kind::Internal);
  // message() leaves out the "Internal error: " prefix that to_string() adds. The wording and the
  // number 2 are those of ENOENT on Linux, so this line depends on the platform.
  EXPECT_EQ(io.message(), "No such file or directory (os error 2)");
  ASSERT_TRUE(io.source());

  auto json = storage_error_from_json(make_cause("Json", "EOF while parsing a value at line 1 column 0"));
  EXPECT_EQ(json.to_string(), "Internal error: JSON serialization error: EOF while parsing a value at line 1 column 0");
  ASSERT_TRUE(json.source());

  // This converter is given only a text, so there is no cause object to keep and source() stays
  // empty.
  auto salt = storage_error_from_password_hash("salt invalid: too short");
  EXPECT_EQ(salt.message(), "Password hash error: salt invalid: too short");
  EXPECT_FALSE(salt.source());

  auto kdf = key_derivation_failed(make_cause("Argon2", "memory allocation error"));
  // The message does not mention the reason for the failure, so a caller that wants to log it has
  // to read the source.
  EXPECT_EQ(kdf.message(), "Key derivation failed");
  ASSERT_TRUE(kdf.source());
  EXPECT_EQ(kdf.source()->display(), "memory allocation error");
}

TEST(StorageError, MessageClassifiers) {
  struct Case {
    std::string text;
    bool not_found;
    bool exists;
  };
  // A phrase may stand anywhere in the text and in any ASCII case, but its spaces count:
  // "NotFound" and "FileAlreadyExists" match neither classifier.
  std::vector<Case> cases = {
      {"SFTP error: NO SUCH FILE", true, false},
      {"NotFound", false, false},
      {"path does not exist", true, false},
      {"No Such Path here", true, false},
      {"object not found", true, false},
      {"File Exists", false, true},
      {"directory ALREADY EXISTS", false, true},
      {"FileAlreadyExists", false, false},
      {"NO SUCH F\xC4\xB0LE", false, false},  // dotted capital I lower-cases to i + combining dot
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_not_found_message(c.text), c.not_found) << c.text;
    EXPECT_EQ(is_already_exists_message(c.text), c.exists) << c.text;
  }
  // The kind here is Internal, so the positive answer can come only from the words of the message.
  EXPECT_TRUE(is_not_found_message(StorageError::internal("no such file")));
}

TEST(StorageError, RemoteParentDir) {
  // Trailing slashes are ignored and the rest is cut at its last slash: "/a/b/c///" counts as
  // "/a/b/c" and gives "/a/b". Only that one slash goes, so "/a//b" keeps the other and gives
  // "/a/". A path directly under the root gives "/", while the root itself, an empty path and a
  // bare name have no parent.
  std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/", std::nullopt},   {"", std::nullopt},     {"a", std::nullopt},   {"//", std::nullopt},
      {"/a", "/"},           {"/a/", "/"},           {"/a/b/", "/a"},       {"a/b", "a"},
      {"/a//b", "/a/"},      {"/a/b/c///", "/a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(remote_parent_dir(in), want) << "'" << in << "'";
}

// A tiny in-memory adaptor to check that the owning handle forwards unchanged.
class MapStorage final : public StoragePort {
 public:
  StorageResult<void> put(std::string_view key, Bytes data) const override {
    // Indexing inserts or replaces, so a second put under the same key overwrites instead of
    // failing.
    objects_[std::string(key)] = std::move(data);
    return {};
  }
  StorageResult<Bytes> get(std::string_view key) const override {
    auto it = objects_.find(std::string(key));
    // The text here starts with "object " and the one in remove does not, which lets a test tell
    // from the message which method produced an error.
    if (it == objects_.end()) return std::unexpected(StorageError::not_found("object " + std::string(key)));
    return it->second;
  }
  StorageResult<void> remove(std::string_view key) const override {
    // erase returns how many entries it removed; 0 means the key was absent, which this adaptor
    // reports as an error and not as a silent success.
    if (objects_.erase(std::string(key)) == 0) return std::unexpected(StorageError::not_found(std::string(key)));
    return {};
  }
  StorageResult<std::vector<std::string>> list(std::string_view prefix) const override {
    // The map iterates in key order, so the result is sorted. An empty prefix matches every key,
    // and a prefix without matches gives an empty list, not an error.
    std::vector<std::string> keys;
    for (const auto& [k, v] : objects_)
      if (k.starts_with(prefix)) keys.push_back(k);
    return keys;
  }
  StorageResult<bool> exists(std::string_view key) const override { return objects_.contains(std::string(key)); }

 private:
  // Mutable because the port declares even put and remove as const. There is no lock, so an
  // instance must be used by one thread at a time.
  mutable std::map<std::string, Bytes> objects_;
};

TEST(StorageHandle, ForwardsResultsAndErrorsUnchanged) {
  StorageHandle handle(std::make_unique<MapStorage>());
  // Calling through the base reference makes each call take the virtual path that real users of
  // the port take.
  const StoragePort& port = handle;
  // Absence is a successful result holding false; value() would throw if exists had returned an
  // error.
  EXPECT_EQ(port.exists("u/a").value(), false);
  ASSERT_TRUE(port.put("u/a", Bytes{1, 2}).has_value());
  ASSERT_TRUE(port.put("u/a", Bytes{3}).has_value());
  EXPECT_EQ(port.get("u/a").value(), Bytes{3});
  auto missing = port.get("u/b");
  ASSERT_FALSE(missing.has_value());
  // The same lookup made on the adaptor itself gives the reference value, so any wrapping or
  // rewording by the handle would break the equality.
  EXPECT_EQ(missing.error(), handle.adaptor().get("u/b").error());
  EXPECT_EQ(port.list("u/").value(), std::vector<std::string>{"u/a"});
  EXPECT_EQ(port.remove("u/b").error().to_string(), "Not found: u/b");
}

}  // namespace
}  // namespace vm
