/*
 * Runs the SFTP storage adaptor against a live test server and checks the results both through the
 * adaptor and directly on disk, since the server's root is a folder these tests can reach. The
 * base fixture supplies a root and builds adaptors for it; the listing fixture adds a small tree
 * on top. Tests that need odd entries, such as links, pipes, sparse files or old timestamps,
 * create them with filesystem calls, then ask the adaptor what it sees. Failures are told apart by
 * error kind and by the start of the message, which names the step that failed.
 */
#include "adapters/storage/sftp/sftp_storage_adaptor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>

#include "log/log.h"
#include "support/files/bytes.h"
#include "support/files/odd_entries.h"
#include "support/files/temp_dir.h"
#include "support/storages/sftp_peer.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using Kind = StorageError::Kind;
using test::SftpPeerTest;

using test::bytes_of;

// The fixed seed gives the same bytes on each run, so a failed upload can be repeated exactly; the
// cast keeps the low 8 bits of each generated number.
Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  std::mt19937 rng(7);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Drops the value but keeps the error, so that get and exists fit the same function type as put
// and remove in a table of operations.
template <class T>
StorageResult<void> without_value(const StorageResult<T>& r) {
  if (r) return {};
  return std::unexpected(r.error());
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Names in a folder on the server that start with `stem`.
std::vector<std::string> names_starting(const fs::path& dir, const std::string& stem) {
  std::vector<std::string> out;
  // Looks at this one folder without descending, and throws if the folder does not exist, so
  // callers need the folder to have been created first.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(stem)) out.push_back(e.path().filename().string());
  return out;
}

class SftpStorage : public SftpPeerTest {
 protected:
  void SetUp() override {
    SftpPeerTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so it has to be looked
    // for here before the peer is used.
    if (HasFatalFailure()) return;
    root_ = test::fresh_sftp_root(peer_);
  }
  // Reads root_ at the time of the call, so a test that wants another root must change it first. A
  // failed create throws from value() and ends the test.
  std::unique_ptr<SftpStorageAdaptor> storage(SftpOptions options = {}) {
    return SftpStorageAdaptor::create(test::sftp_key_config(peer_, root_), options).value();
  }
  // A storage whose server cannot be reached.
  std::unique_ptr<SftpStorageAdaptor> unreachable() {
    auto config = test::sftp_key_config(peer_, root_);
    // Creating the adaptor still succeeds with this port; the failure shows up in the first
    // operation that needs a connection.
    config.port = 1;
    return SftpStorageAdaptor::create(std::move(config)).value();
  }
  fs::path root_;
};

TEST_F(SftpStorage, PutCreatesEveryMissingFolderLevel) {
  // Neither of these two levels has been made, so the put has to create them as well as "u" and
  // "x".
  root_ = root_ / "nested" / "root";
  auto s = storage();
  ASSERT_TRUE(s->put("u/x/obj", bytes_of("abc")).has_value());
  EXPECT_TRUE(fs::is_directory(root_ / "u" / "x"));
  EXPECT_EQ(test::read_file(root_ / "u" / "x" / "obj"), "abc");
  // The upload goes to a temporary name beside the object and is renamed at the end, so nothing
  // with that stem may remain after success.
  EXPECT_TRUE(names_starting(root_ / "u" / "x", "obj.vaultmere-uploading-").empty());
}

TEST_F(SftpStorage, OverwriteReplacesTheObjectWithAndWithoutAtomicRename) {
  struct Case {
    bool posix_rename;
    std::string record;  // the debug record of the second put
  };
  // Both variants end with the same stored bytes, so the log record is what shows which route the
  // overwrite took: a plain rename over the object, or the fallback after the rename met an
  // existing file.
  const Case cases[] = {
      {true, "stored 3 bytes"},
      {false, "replaced existing SFTP object after upload rename conflict"},
  };
  for (const auto& c : cases) {
    auto s = storage(SftpOptions{.use_posix_rename = c.posix_rename});
    std::string key = "u/" + std::string(c.posix_rename ? "atomic" : "fallback");
    ASSERT_TRUE(s->put(key, bytes_of("first version")).has_value());
    // Capture starts after the first put, so a record found below can come only from the
    // overwrite.
    log::ScopedCapture capture;
    auto second = s->put(key, bytes_of("new"));
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    EXPECT_EQ(s->get(key).value(), bytes_of("new"));
    EXPECT_TRUE(capture.contains(c.record)) << capture.text();
    EXPECT_TRUE(names_starting(root_ / "u", fs::path(key).filename().string() + ".vaultmere-uploading-").empty());
  }
}

TEST_F(SftpStorage, InterruptedUploadLeavesTheOldObjectInPlace) {
  auto s = storage();
  ASSERT_TRUE(s->put("u/big", bytes_of("old")).has_value());
  // The peer cuts off any file beyond its size limit half-way through the upload.
  auto cut = s->put("u/big", random_bytes(peer_.max_file_bytes + (1u << 20)));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind(), Kind::Network);
  EXPECT_TRUE(cut.error().message().starts_with("failed to write SFTP file: ")) << cut.error().message();
  // The cut upload had written to its temporary name, so the object under the real key was not
  // touched.
  EXPECT_EQ(s->get("u/big").value(), bytes_of("old"));

  ASSERT_FALSE(s->put("u/fresh", random_bytes(peer_.max_file_bytes + (1u << 20))).has_value());
  EXPECT_FALSE(s->exists("u/fresh").value());
  auto left = names_starting(root_ / "u", "fresh.vaultmere-uploading-");
  ASSERT_EQ(left.size(), 1u);
  // The random part of a temporary name is 16 characters long: 26 for the stem plus 16 makes 42
  // here. Listing and cleanup tell leftovers from objects by this shape.
  EXPECT_EQ(left[0].size(), std::string("fresh.vaultmere-uploading-").size() + 16);
}

// A put the server cut off leaves its temporary file, as a killed one would: it is no object
// and no entry, and it goes once a day old, with nothing removed through a link.
TEST_F(SftpStorage, WhatACutPutLeftIsNoObjectAndGoesOnceOlderThanTheTimeGiven) {
  auto s = storage();
  ASSERT_FALSE(s->put("u/locks/cut", random_bytes(peer_.max_file_bytes + (1u << 20))).has_value());
  auto left = names_starting(root_ / "u" / "locks", "cut.vaultmere-uploading-");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(s->list("u/").value(), std::vector<std::string>{});
  EXPECT_EQ(s->list_entries("u/locks/").value().size(), 0u);

  const auto now = std::chrono::system_clock::now();
  // With the cutoff 24 hours back, a file of 49 hours is old enough to go.
  test::set_modified(root_ / "u" / "locks" / left[0], now - std::chrono::hours(49));
  ASSERT_TRUE(s->put("u/young", bytes_of("y")).has_value());
  // Has the full shape of a leftover but a fresh modification time, so age is the one thing that
  // spares it.
  fs::rename(root_ / "u" / "young", root_ / "u" / "young.vaultmere-uploading-ABCDEFGHIJKLMNOP");
  test::make_shared_dir(root_ / "outside");
  std::ofstream(root_ / "outside" / "x.vaultmere-uploading-ABCDEFGHIJKLMNOP") << "x";
  // As old as the file that is to go, and named like it, so it survives only if the cleanup does
  // not follow the "escape" link.
  test::set_modified(root_ / "outside" / "x.vaultmere-uploading-ABCDEFGHIJKLMNOP", now - std::chrono::hours(49));
  fs::create_symlink(root_ / "outside", root_ / "u" / "escape");

  auto removed = s->remove_unfinished_puts("u/", now - std::chrono::hours(24));
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  EXPECT_EQ(*removed, 1u);
  EXPECT_TRUE(names_starting(root_ / "u" / "locks", "cut.").empty());
  EXPECT_TRUE(fs::exists(root_ / "u" / "young.vaultmere-uploading-ABCDEFGHIJKLMNOP")) << "a put under way stays";
  EXPECT_TRUE(fs::exists(root_ / "outside" / "x.vaultmere-uploading-ABCDEFGHIJKLMNOP")) << "nothing through a link";
}

TEST_F(SftpStorage, EntriesAreTakenAsTheyStandWithTheServersTimes) {
  auto s = storage();
  ASSERT_TRUE(s->put("u/locks/plain", bytes_of("12345")).has_value());
  fs::path folder = root_ / "u" / "locks";
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0666), 0);
  fs::create_symlink("/", folder / "root");
  // Points to a regular file, yet is expected not to be an object: entries are judged by the link
  // itself. A recursive list differs, as it does follow links.
  fs::create_symlink("plain", folder / "to-plain");
  fs::create_directory(folder / "folder");
  const auto dated = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  for (const char* name : {"plain", "fifo", "root", "to-plain", "folder"}) test::set_modified(folder / name, dated);
  auto entries = s->list_entries("u/locks/");
  ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
  // Keyed by name, so the comparison below does not depend on the order in which the server
  // returns entries.
  std::map<std::string, bool> objects;
  for (const auto& e : *entries) {
    EXPECT_EQ(e.modified, dated) << e.key;
    objects[e.key] = e.is_object;
    if (e.key == "u/locks/plain") {
      EXPECT_EQ(e.size, std::optional<std::uint64_t>(5));
    }
  }
  EXPECT_EQ(objects, (std::map<std::string, bool>{{"u/locks/fifo", false},
                                                  {"u/locks/folder", false},
                                                  {"u/locks/plain", true},
                                                  {"u/locks/root", false},
                                                  {"u/locks/to-plain", false}}));
  // A folder that does not exist counts as empty and is not an error.
  EXPECT_TRUE(s->list_entries("u/nothing/").value().empty());
}

TEST_F(SftpStorage, KeyIsCheckedOnlyOnceConnected) {
  auto s = storage();
  auto far = unreachable();
  // The same bad key goes through each operation twice. With a server it gives the validation
  // error; without one the connection error comes first, which shows that the key is checked after
  // connecting. Listing has the opposite order.
  const std::function<StorageResult<void>(const SftpStorageAdaptor&)> operations[] = {
      [](const auto& a) { return a.put("a/../b", bytes_of("x")); },
      [](const auto& a) { return without_value(a.get("a/../b")); },
      [](const auto& a) { return a.remove("a/../b"); },
      [](const auto& a) { return without_value(a.exists("a/../b")); },
  };
  for (const auto& op : operations) {
    auto refused = op(*s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Kind::Validation);
    EXPECT_EQ(refused.error().message(), "SFTP object key must not contain path traversal");
    auto offline = op(*far);
    ASSERT_FALSE(offline.has_value());
    EXPECT_TRUE(offline.error().message().starts_with("SFTP server not reachable: ")) << offline.error().message();
  }
  // The refused put must not have created even the root folder.
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(SftpStorage, MissingObjectIsNotFoundWithTheServersWords) {
  auto got = storage()->get("u/never-stored");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), Kind::NotFound);
  EXPECT_TRUE(got.error().message().starts_with("SFTP object not found: No such file")) << got.error().message();
}

// An object larger than a get may hold is refused by its size before it is read, and the
// session stays usable for the next get.
TEST_F(SftpStorage, AGetHoldsAtMostTheBoundOfTheStoragePort) {
  fs::create_directories(root_ / "u");
  const std::pair<const char*, std::uintmax_t> objects[] = {
      {"u/at-bound", kMaxGetBytes}, {"u/over", kMaxGetBytes + 1}, {"u/huge", std::uintmax_t{256} << 20}};
  for (const auto& [key, size] : objects) {
    std::ofstream(root_ / key).close();
    // Extending an empty file gives it the wanted size, filled with zeros, without writing the
    // content; 256 << 20 is 268,435,456 bytes.
    fs::resize_file(root_ / key, size);
  }
  auto s = storage();
  for (const char* key : {"u/over", "u/huge"}) {
    SCOPED_TRACE(key);
    auto got = s->get(key);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), StorageError::internal("SFTP object is larger than the 16 MiB a download may hold"));
  }
  // The bound itself is allowed: 16 MiB passes, one byte more is refused.
  auto at_bound = s->get("u/at-bound");
  ASSERT_TRUE(at_bound.has_value()) << at_bound.error().to_string();
  EXPECT_EQ(at_bound->size(), kMaxGetBytes);
}

TEST_F(SftpStorage, FoldersExistAndAreNeverDeleted) {
  auto s = storage();
  ASSERT_TRUE(s->put("u/only", bytes_of("1")).has_value());
  EXPECT_TRUE(s->exists("u").value());
  auto folder = s->remove("u");
  // Unlike exists, which accepts a folder, remove reports an error for one.
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().message().starts_with("failed to delete SFTP object: ")) << folder.error().message();
  ASSERT_TRUE(s->remove("u/only").has_value());
  // Removing the last object leaves its folder behind, empty.
  EXPECT_TRUE(fs::is_directory(root_ / "u"));
  // Removing an object that is already gone succeeds, so a remove can be repeated.
  EXPECT_TRUE(s->remove("u/only").has_value());
}

class SftpListing : public SftpStorage {
 protected:
  void SetUp() override {
    SftpStorage::SetUp();
    if (HasFatalFailure()) return;
    // Files are written straight to disk, so the listing tests do not depend on put. "a/bc" shares
    // its first letters with the folder "a/b", which tells a folder prefix from a name prefix.
    for (const char* rel : {"a/b/1", "a/b/2", "a/bc"}) write(rel);
  }
  void write(const std::string& rel) {
    test::make_shared_dir((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << rel;
  }
  std::vector<std::string> list(std::string_view prefix) {
    auto keys = storage()->list(prefix);
    EXPECT_TRUE(keys.has_value()) << prefix << ": " << keys.error().to_string();
    // After a recorded failure the empty list lets the test go on to its remaining prefixes.
    return keys ? sorted(*keys) : std::vector<std::string>{};
  }
};

TEST_F(SftpListing, PrefixSelectsFolderOrSiblings) {
  using V = std::vector<std::string>;
  // "a/b" is a folder, so its contents are listed and the sibling "a/bc" is left out, although its
  // key starts with the same text.
  EXPECT_EQ(list("a/b"), (V{"a/b/1", "a/b/2"}));
  EXPECT_EQ(list("a/b/"), (V{"a/b/1", "a/b/2"}));
  // Not a folder, so the parent "a/b" is searched for names that start with "1".
  EXPECT_EQ(list("a/b/1"), (V{"a/b/1"}));
  EXPECT_EQ(list("a/x"), V{});
  // The parent folder "zz" does not exist either, and that too gives an empty list.
  EXPECT_EQ(list("zz/q"), V{});
  EXPECT_EQ(list("a"), (V{"a/b/1", "a/b/2", "a/bc"}));
}

TEST_F(SftpListing, ALeftOverUploadIsNoObject) {
  // What a killed put left; a name that only resembles one is an object.
  write("a/b/1.vaultmere-uploading-ABCDEFGHIJKLMNOP");
  // One letter short, 15 instead of 16, so it counts as an ordinary object.
  write("a/b/1.vaultmere-uploading-ABCDEFGHIJKLMNO");
  write("a/b/1.vaultmere-uploading-ABCDEFGHIJKLMNOP.x");
  EXPECT_EQ(list("a/b/1"), (std::vector<std::string>{"a/b/1", "a/b/1.vaultmere-uploading-ABCDEFGHIJKLMNO",
                                                     "a/b/1.vaultmere-uploading-ABCDEFGHIJKLMNOP.x"}));
}

TEST_F(SftpListing, BadPrefixIsRefusedBeforeConnecting) {
  // Nothing answers here, so a validation error instead of a connection error proves that the
  // prefix is checked first.
  auto far = unreachable();
  for (const auto& [prefix, error] : {std::pair<std::string, std::string>{"", "SFTP object key is required"},
                                      {"/a", "SFTP object key must be relative"},
                                      {"a/../b", "SFTP object key must not contain path traversal"}}) {
    auto r = far->list(prefix);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::Validation);
    EXPECT_EQ(r.error().message(), error);
  }
}

TEST_F(SftpListing, FollowsLinksAndEndsOnALinkLoop) {
  write("s/f");
  write("t/g");
  fs::create_symlink(root_ / "s", root_ / "s" / "back");  // leads to its own folder
  fs::create_symlink("..", root_ / "s" / "up");           // leads to the root above it
  fs::create_symlink("f", root_ / "s" / "lnk");
  fs::create_symlink("missing", root_ / "s" / "dangling");
  fs::create_symlink("../t", root_ / "s" / "tdir");
  // Through "up" the walk reaches the root once more, but not "s" a second time.
  EXPECT_EQ(list("s"), (std::vector<std::string>{"s/f", "s/lnk", "s/tdir/g", "s/up/a/b/1", "s/up/a/b/2", "s/up/a/bc",
                                                 "s/up/t/g"}));
}

TEST_F(SftpListing, UnreadableFolderIsAnErrorNotAnEmptyList) {
  write("locked/x");
  fs::permissions(root_ / "locked", fs::perms::none);
  struct Case {
    const char* prefix;
    const char* context;
  };
  // The two prefixes fail at different steps: "locked/" names a folder, which fails when it is
  // opened for listing, while "locked/x" must first be inspected inside the closed folder.
  // Reporting either as empty would make stored objects look absent.
  for (const auto& c :
       {Case{"locked/", "failed to list SFTP directory"}, Case{"locked/x", "failed to inspect SFTP prefix"}}) {
    auto r = storage()->list(c.prefix);
    ASSERT_FALSE(r.has_value()) << c.prefix;
    EXPECT_EQ(r.error().kind(), Kind::PermissionDenied) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with(std::string(c.context) + ": ")) << r.error().message();
  }
  // Gives the access back, so that the folder can be entered and cleared again later.
  fs::permissions(root_ / "locked", fs::perms::owner_all);
}

TEST_F(SftpListing, RootOfSlashGivesKeysWithoutLeadingSlash) {
  auto config = test::sftp_key_config(peer_, "/");
  // Keys are relative, so the leading slash of the absolute path is cut: /r/a/b is asked for as
  // r/a/b. The keys that come back must have the same form, although the root itself ends in a
  // slash.
  auto keys = SftpStorageAdaptor::create(std::move(config)).value()->list((root_ / "a" / "b").string().substr(1));
  ASSERT_TRUE(keys.has_value()) << keys.error().to_string();
  std::string base = root_.string().substr(1);
  EXPECT_EQ(sorted(*keys), (std::vector<std::string>{base + "/a/b/1", base + "/a/b/2"}));
}

}  // namespace
}  // namespace vm
