/*
 * Drives the local folder storage against real files in a temporary folder and compares what it
 * returns with what the disk then holds. The fixture tests reach the adaptor through `storage()`
 * and look at, or tamper with, the same folder through `root()`, so a result can be checked from
 * both sides. Helpers that ask the kernel directly, through the page cache map and inotify, show
 * how a put wrote its bytes and not just that it did. The last part kills a forked writer in
 * mid-work and reads back what it left. One switch, `allow_unnamed_local_files`, is shared by the
 * whole process and has to be put back after use.
 */
#include "adapters/storage/local_fs/local_fs_storage_adaptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "runtime/buffer_pool.h"
#include "support/files/odd_entries.h"
#include "support/files/temp_dir.h"
#include "support/processes/watchdog.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Gives each test a folder and an adaptor of its own. `adaptor_` is declared after `dir_`, so it
// is destroyed before the folder it works in.
class LocalFsStorage : public ::testing::Test {
 protected:
  // The root sits one level down so that an escaping key would land inside the temp folder.
  void SetUp() override {
    // The root must exist before the adaptor is made: `check_storage_root` reports a missing
    // folder as not found and does not create it.
    fs::create_directories(dir_ / "root");
    adaptor_ = std::move(*check_storage_root((dir_ / "root").string()));
  }
  fs::path root() const { return dir_ / "root"; }
  const LocalFsStorageAdaptor& storage() const { return *adaptor_; }

  TempDir dir_;
  std::unique_ptr<LocalFsStorageAdaptor> adaptor_;
};

TEST(LocalFsStorageRoot, MissingFolderIsNotFoundAndAFileIsNoFolder) {
  TempDir dir;
  std::string missing = (dir / "nope").string();
  auto r = check_storage_root(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), StorageError::not_found("storage directory does not exist: " + missing));
  // No underlying error is attached here, unlike a failed `get`, whose not-found error carries a
  // source.
  EXPECT_EQ(r.error().source(), nullptr);

  std::string file = dir.write("file", "x").string();
  auto f = check_storage_root(LocalFilesystemConfig{file});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error(), StorageError::internal("storage path is not a directory: " + file));
}

TEST_F(LocalFsStorage, KeysOutsideTheRootAreRefusedWithoutTouchingTheDisk) {
  // Absolute keys, a colon in the first segment, climbing with `..` behind either kind of slash,
  // empty segments and the empty key. The accepted names further down mark the limits: a colon in
  // a later segment (`a/c:d`) and a lone backslash inside a name (`x\y`) are fine.
  const char* refused[] = {
      "/etc/passwd",        "\\abs", "c:/x", "C:", "dev:x/y", "a:b", "..", "../outside", "a/../../outside",
      "a\\..\\..\\outside", "a//b",  "a/",   "",   "/"};
  for (std::string_view key : refused) {
    SCOPED_TRACE(std::string(key));
    auto put = storage().put(key, bytes("x"));
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().kind(), StorageError::Kind::Validation);
    EXPECT_EQ(storage().get(key).error().kind(), StorageError::Kind::Validation);
    EXPECT_EQ(storage().remove(key).error().kind(), StorageError::Kind::Validation);
    // `exists` answers a refused key with a plain false, where the other calls return a validation
    // error.
    EXPECT_FALSE(storage().exists(key).value());
  }
  // The length of 16 is given because the text holds a zero byte. Read as a C string it would end
  // after `a` and pass as a harmless key, so the check has to look at the full length.
  std::string with_nul("a\0/../../outside", 16);
  EXPECT_EQ(storage().put(with_nul, bytes("x")).error().kind(), StorageError::Kind::Validation);
  // Prefixes follow nearly the same rules as keys, but the empty prefix is not in this list: it
  // stands for the whole root and is used that way below.
  for (std::string_view prefix : {"/", "../", "a/../..", "c:", "a//"}) {
    SCOPED_TRACE(std::string(prefix));
    EXPECT_EQ(storage().list(prefix).error().kind(), StorageError::Kind::Validation);
  }
  // `../outside` would resolve to this path, since the root is one level down. The empty root
  // shows further that no parent folder was made for keys such as `a//b` before they were refused.
  EXPECT_FALSE(fs::exists(dir_ / "outside"));
  EXPECT_TRUE(fs::is_empty(root()));

  // Names that only look unusual stay inside and work.
  for (std::string_view key : {"a/c:d", "...", "a/.hidden", "x\\y"}) {
    SCOPED_TRACE(std::string(key));
    ASSERT_TRUE(storage().put(key, bytes("ok")).has_value());
    EXPECT_EQ(storage().get(key).value(), bytes("ok"));
  }
  EXPECT_TRUE(storage().list("").has_value());
}

TEST_F(LocalFsStorage, PutCreatesNestedFoldersAndReplacesWhole) {
  ASSERT_TRUE(storage().put("a/b/c", bytes("first version, long")).has_value());
  EXPECT_TRUE(fs::is_directory(root() / "a" / "b"));
  EXPECT_EQ(test::read_file(root() / "a/b/c"), "first version, long");
  // The new content is shorter on purpose. Written over the old bytes without cutting the file, it
  // would read `2ndst version, long`.
  ASSERT_TRUE(storage().put("a/b/c", bytes("2nd")).has_value());
  EXPECT_EQ(test::read_file(root() / "a/b/c"), "2nd");
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "a/b"), fs::directory_iterator()), 1);
}

// A reader keeps one buffer for object after object: each read gives exactly that object,
// shorter or longer than what the buffer held.
TEST_F(LocalFsStorage, GetIntoAReusedBufferGivesExactlyEachObject) {
  Bytes big(200000, 'b');
  // The cast keeps the low byte, so the pattern wraps: index 37 gives 259, stored as 3. A shifted
  // or stale byte then shows, which a constant fill would hide.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(storage().put("k/big", big));
  ASSERT_TRUE(storage().put("k/small", bytes("small")));
  ASSERT_TRUE(storage().put("k/empty", {}));
  Bytes out;
  // The order makes the buffer grow, shrink, become empty and grow again. It ends on the big
  // object so that `out` can be compared with `big` after the loop.
  for (const char* key : {"k/small", "k/big", "k/small", "k/empty", "k/big"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(storage().get_into(key, out));
    EXPECT_EQ(out, storage().get(key).value());
  }
  EXPECT_EQ(out, big);
  auto missing = storage().get_into("k/none", out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StorageError::Kind::NotFound);
}

// The pages of `path` in the page cache among its first `bytes`.
std::size_t cached_pages(const fs::path& path, std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // `bytes` must be a whole number of pages. `mincore` fills one byte per page and rounds a
  // partial page up, while `in_cache` has room for `bytes / page` entries: 262144 bytes in pages
  // of 4096 make 64.
  const std::size_t pages = bytes / page;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Mapping the file does not load its pages, so asking does not change the answer. The mapping
  // stays valid once the descriptor is closed.
  void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  // One more than the possible maximum stands for failure, so an error cannot pass for the 0 the
  // caller hopes to see. A failed open ends here too, because mapping descriptor -1 fails.
  if (map == MAP_FAILED) return pages + 1;
  std::vector<unsigned char> in_cache(pages);
  std::size_t cached = ::mincore(map, bytes, in_cache.data()) == 0 ? 0 : pages + 1;
  // Only the lowest bit of each entry says whether the page is resident; the other bits are
  // reserved. After a failed `mincore` the entries are still zero and the failure value stands.
  for (unsigned char c : in_cache) cached += c & 1;
  ::munmap(map, bytes);
  return cached;
}

// Whether files in `dir` can be written past the page cache.
bool takes_direct_writes(const fs::path& dir) {
  // `O_TMPFILE` opens a file without a name, so the probe leaves nothing in the folder. The answer
  // is therefore also false where the file system has no such files.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_DIRECT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A large object goes to the disk past the page cache from a pool's buffer, the rest of its
// last block through the cache; any length, and memory that is not block-aligned (written
// the old way), store the object whole.
TEST_F(LocalFsStorage, ALargeObjectIsStoredWholeWithItsWholeBlocksPastThePageCache) {
  // Asked once for the folder. Where the answer is no, the loop still checks every object's bytes
  // and only the cache check is left out.
  const bool direct = takes_direct_writes(root());
  BufferPool pool(std::size_t{16} << 20);
  struct Case {
    std::size_t size;
    std::size_t offset;  // into the pool's buffer
    bool past_the_cache;
  };
  // The sizes stand on both sides of 256 KiB, the smallest size expected to go past the cache. 256
  // KiB + 1 is 64 whole blocks and a one-byte tail; 4 MiB - 1 is 1023 blocks and a tail of 4095
  // bytes. The last case is large enough but starts 16 bytes into the buffer, so it is not
  // aligned. False in the last field just drops the cache check; it does not demand cached pages.
  for (Case c : {Case{256 * 1024, 0, true}, Case{256 * 1024 + 1, 0, true}, Case{2 * 1024 * 1024 + 33, 0, true},
                 Case{4 * 1024 * 1024 - 1, 0, true}, Case{256 * 1024 - 1, 0, false}, Case{1 << 20, 16, false}}) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes at " + std::to_string(c.offset));
    // `data` is only a view into this buffer, so the buffer has to live until the comparison at
    // the end of the round. The offset is added so that `c.size` bytes remain behind it.
    PooledBuffer buffer = pool.take(c.size + c.offset);
    std::span<std::uint8_t> data = buffer.span().subspan(c.offset);
    // The low byte of `i * 131` repeats every 256 bytes, which would make all blocks alike. Mixing
    // in the block number tells neighbours apart: block 0 starts with 0 and block 1 with 1, so
    // swapped blocks are noticed.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 12));
    const std::string key = "big/" + std::to_string(c.size) + "-" + std::to_string(c.offset);
    ASSERT_TRUE(storage().put_view(key, data).has_value());
    if (direct && c.past_the_cache) {
      // This must come before the `get` below, which may itself bring the pages into the cache.
      // The size is rounded down to whole blocks, 262145 to 262144, because the tail is allowed to
      // be cached.
      EXPECT_EQ(cached_pages(root() / key, c.size / 4096 * 4096), 0u);
    }
    EXPECT_EQ(storage().get(key).value(), Bytes(data.begin(), data.end()));
  }
  // The skip comes after the loop, so a run without direct writes still fails on wrong content.
  if (!direct) GTEST_SKIP() << "this folder's file system takes no direct writes: only the bytes were checked";
}

// The folder changes a put makes, as inotify reports them: "+name" created, "<name" moved
// away, ">name" moved in. Temporary names show as "partial".
class FolderEvents {
 public:
  // Without `IN_NONBLOCK` the read loop in `take` would wait for further events once the queue is
  // empty. Changes made before the watch is set are not reported, so an object of this class has
  // to exist before the put it observes.
  explicit FolderEvents(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO);
  }
  ~FolderEvents() { ::close(fd_); }
  // Drains the queue in the order the changes happened, so a second call returns only what came
  // after the first.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    // The buffer is read through `inotify_event` pointers and so needs that type's alignment. One
    // read can return several events, but never part of one.
    alignas(inotify_event) char buf[4096];
    // With nothing left to read, the call fails with -1 and ends the loop.
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        std::string name = e->len ? e->name : "";
        // The rest of a temporary name is dropped so that the result can be compared with a fixed
        // list.
        if (name.starts_with(".vaultmere-partial-")) name = "partial";
        out.push_back((e->mask & IN_CREATE ? "+" : e->mask & IN_MOVED_FROM ? "<" : ">") + name);
        // Records differ in length: a fixed header, then `len` bytes of name with its padding.
        // Stepping by the header alone would land inside the name.
        p += sizeof(inotify_event) + e->len;
      }
    return out;
  }

 private:
  int fd_;
};

// `first` is what a put to a new key causes, `again` what a put over an existing one does. An
// unnamed file can be linked in under a free name in one step, hence the single `+k`. A link
// cannot take a name already in use, so replacing goes through a temporary name and a rename,
// which shows as three events.
TEST_F(LocalFsStorage, APutMakesOneFolderChangeUnlessItReplacesOrHasNoUnnamedFiles) {
  struct Case {
    std::string name;
    bool unnamed;
    std::vector<std::string> first, again;
  };
  for (const Case& c :
       {Case{"unnamed files", true, {"+k"}, {"+partial", "<partial", ">k"}},
        Case{"temporary names", false, {"+partial", "<partial", ">k"}, {"+partial", "<partial", ">k"}}}) {
    SCOPED_TRACE(c.name);
    // The setting holds for the whole process, which is why the test turns it back on at the end
    // for the tests that run after it.
    allow_unnamed_local_files(c.unnamed);
    fs::create_directories(root() / c.name);
    // Made after the folder, which must exist to be watched, and before the first put.
    FolderEvents events(root() / c.name);
    const std::string key = c.name + "/k";
    ASSERT_TRUE(storage().put(key, bytes("first")).has_value());
    EXPECT_EQ(events.take(), c.first);
    ASSERT_TRUE(storage().put_view(key, as_bytes("second, longer")).has_value());
    EXPECT_EQ(events.take(), c.again);
    EXPECT_EQ(test::read_file(root() / key), "second, longer");
    EXPECT_EQ(std::distance(fs::directory_iterator(root() / c.name), fs::directory_iterator()), 1);
  }
  allow_unnamed_local_files(true);
}

TEST_F(LocalFsStorage, MissingObjectsAreNotFoundAndFoldersStay) {
  std::string path = (root() / "u1/missing").string();
  EXPECT_EQ(storage().get("u1/missing").error(), StorageError::not_found("chunk not found: " + path));
  EXPECT_NE(storage().get("u1/missing").error().source(), nullptr);
  // Removing what is not there counts as success, even when the folder `u1` does not exist either,
  // so a removal can be repeated.
  EXPECT_TRUE(storage().remove("u1/missing").has_value());

  ASSERT_TRUE(storage().put("u1/only", bytes("x")).has_value());
  ASSERT_TRUE(storage().remove("u1/only").has_value());
  // Removing the last object leaves its folder in place; nothing prunes empty folders.
  EXPECT_TRUE(fs::is_directory(root() / "u1"));
  EXPECT_FALSE(storage().exists("u1/only").value());
}

TEST_F(LocalFsStorage, OtherFailuresAreInternal) {
  fs::create_directories(root() / "u1/folder");
  std::string folder = (root() / "u1/folder").string();
  EXPECT_EQ(storage().get("u1/folder").error(), StorageError::internal("failed to read chunk from " + folder));
  EXPECT_EQ(storage().remove("u1/folder").error(), StorageError::internal("failed to delete chunk at " + folder));
  // A file where a folder is needed.
  ASSERT_TRUE(storage().put("f", bytes("x")).has_value());
  EXPECT_EQ(storage().put("f/g", bytes("y")).error(),
            StorageError::internal("failed to create parent directories for " + (root() / "f/g").string()));
  // The parent folder exists here, so the put gets past creating parents and fails at the write,
  // which gives a different message from the case above.
  EXPECT_EQ(storage().put("u1/folder", bytes("y")).error(),
            StorageError::internal("failed to write chunk to " + folder));
}

// What stands at an object's name may be anything a folder can hold: a pipe would block a
// plain read for good, a link to /dev/zero would never end, a huge file would fill memory.
// Each fails that object at once; the one object beside them still reads.
TEST_F(LocalFsStorage, AGetReadsOnlyARegularFileOfAtMostTheBoundAndNeverWaits) {
  // Opening a pipe for reading normally waits for a writer, and no writer ever comes here.
  test::Watchdog watchdog(std::chrono::seconds(60), "getting objects that are no plain files");
  fs::create_directories(root() / "u1");
  ASSERT_EQ(::mkfifo((root() / "u1/fifo").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", root() / "u1/zeros");
  ASSERT_TRUE(storage().put("u1/real", bytes("real bytes")).has_value());
  // The target is a good object inside the root, so only being a link can be the reason for
  // refusing this one.
  fs::create_symlink(root() / "u1/real", root() / "u1/link-to-real");
  {
    // Sparse: the size alone must refuse it.
    std::ofstream(root() / "u1/huge").close();
    fs::resize_file(root() / "u1/huge", std::uintmax_t{256} << 20);
  }
  {
    std::ofstream(root() / "u1/just-over").close();
    // One byte over the bound is the smallest size that must fail. The same file is later cut to
    // exactly `kMaxGetBytes` and must then be read, which fixes the limit from both sides.
    fs::resize_file(root() / "u1/just-over", kMaxGetBytes + 1);
  }
  const StorageError too_large =
      StorageError::internal("Local folder object is larger than the 16 MiB a download may hold");
  const std::pair<const char*, StorageError> cases[] = {
      {"u1/fifo", StorageError::internal("storage object is not a regular file: " + (root() / "u1/fifo").string())},
      {"u1/zeros", StorageError::internal("storage object is not a regular file: " + (root() / "u1/zeros").string())},
      {"u1/link-to-real",
       StorageError::internal("storage object is not a regular file: " + (root() / "u1/link-to-real").string())},
      {"u1/huge", too_large},
      {"u1/just-over", too_large},
  };
  for (const auto& [key, error] : cases) {
    SCOPED_TRACE(key);
    Bytes out;
    // Both ways of reading have to give the same error, so neither can skip the checks.
    EXPECT_EQ(storage().get_into(key, out).error(), error);
    EXPECT_EQ(storage().get(key).error(), error);
  }
  EXPECT_EQ(storage().get("u1/real").value(), bytes("real bytes"));
  fs::resize_file(root() / "u1/just-over", kMaxGetBytes);
  EXPECT_EQ(storage().get("u1/just-over").value().size(), kMaxGetBytes);
}

TEST_F(LocalFsStorage, ExistsIsTrueForFoldersAndFalseForUnreadablePaths) {
  fs::create_directories(root() / "u1");
  ASSERT_TRUE(storage().put("file", bytes("x")).has_value());
  EXPECT_TRUE(storage().exists("u1").value());
  EXPECT_TRUE(storage().exists("file").value());
  // Looking below a plain file is an error for the system, yet the answer is a plain false and not
  // a failed result.
  EXPECT_FALSE(storage().exists("file/below").value());
  EXPECT_FALSE(storage().exists("nothing").value());
}

TEST_F(LocalFsStorage, ListWalksThePrefixFolderWithSlashKeys) {
  for (const char* k : {"u1/ab1", "u1/ab2", "u1/cd", "u1/deep/er/x", "u10/ab", "top"})
    ASSERT_TRUE(storage().put(k, bytes("x")).has_value());
  // Sorts because the order of a listing is not something to rely on. A failed listing is reported
  // and then treated as empty, so the remaining checks still run.
  auto sorted = [&](std::string_view prefix) {
    auto r = storage().list(prefix);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    auto v = r.value_or(std::vector<std::string>{});
    std::sort(v.begin(), v.end());
    return v;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(sorted("u1/"), (V{"u1/ab1", "u1/ab2", "u1/cd", "u1/deep/er/x"}));
  EXPECT_EQ(sorted("u1"), (V{"u1/ab1", "u1/ab2", "u1/cd", "u1/deep/er/x"}));  // u10 is another folder
  // The last segment of a prefix may be the start of a name: `u1/ab` picks `ab1` and `ab2` but not
  // `cd`. When the prefix names an existing folder, as `u1` does, the folder's content is listed
  // instead.
  EXPECT_EQ(sorted("u1/ab"), (V{"u1/ab1", "u1/ab2"}));
  EXPECT_EQ(sorted("u1/deep/"), (V{"u1/deep/er/x"}));
  EXPECT_EQ(sorted("t"), (V{"top"}));
  EXPECT_EQ(sorted(""), (V{"top", "u1/ab1", "u1/ab2", "u1/cd", "u1/deep/er/x", "u10/ab"}));
  // A prefix whose folder does not exist gives an empty list, not an error.
  EXPECT_EQ(sorted("nowhere/at/all"), V{});
}

TEST_F(LocalFsStorage, ListReturnsForeignFilesButNoPartialWrites) {
  std::ofstream(root() / "foreign") << "x";
  std::ofstream(root() / ".vaultmere-partial-0123456789abcdef") << "half";
  std::ofstream(root() / std::string("bad\xff"
                                     "name"))
      << "x";
  auto keys = storage().list("").value();
  std::sort(keys.begin(), keys.end());
  // The byte 0xFF is not valid UTF-8, so the key carries the replacement character U+FFFD (EF BF
  // BD) in its place. The unfinished write is missing from the list.
  EXPECT_EQ(keys, (std::vector<std::string>{"bad\xEF\xBF\xBDname", "foreign"}));
}

// A folder may hold anything; a listing takes each entry as it stands, never through a link
// and never into a folder a link names.
TEST_F(LocalFsStorage, ListingsTakeEveryEntryAsItStandsAndFollowNoLink) {
  fs::create_directories(root() / "u1" / "locks");
  // Three hours back, so that an entry's own time cannot be confused with the time at which the
  // test created something.
  const auto dated = std::chrono::system_clock::now() - std::chrono::hours(3);
  std::map<std::string, bool> objects;  // name -> whether it is a plain object
  for (const auto& odd : test::odd_entries()) {
    // The number is the count of entries made so far, so names follow the order of
    // `odd_entries()`, from `odd-0` up. The checks on `odd-5` and `odd-7` below depend on that
    // order.
    std::string name = "odd-" + std::to_string(objects.size());
    odd.make(root() / "u1" / "locks" / name);
    test::set_modified(root() / "u1" / "locks" / name, dated);
    objects[name] = odd.name == "a 17 MiB file" || odd.name == "bad JSON";
  }
  std::ofstream(root() / "u1" / "locks" / ".vaultmere-partial-0123456789abcdef") << "half";
  auto entries = storage().list_entries("u1/locks/");
  ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
  ASSERT_EQ(entries->size(), objects.size()) << "every entry but the unfinished put";
  for (const auto& entry : *entries) {
    SCOPED_TRACE(entry.key);
    std::string name = entry.key.substr(std::string("u1/locks/").size());
    // Checked before the lookup because `objects[name]` would add an unknown name with the value
    // false.
    ASSERT_TRUE(objects.contains(name));
    EXPECT_EQ(entry.is_object, objects[name]);
    EXPECT_EQ(entry.modified, dated) << "the entry's own time, a link's not its target's";
    if (name == "odd-5") {
      // 17 MiB is more than a `get` may return, but a listing only reports the size and does not
      // apply that bound.
      EXPECT_EQ(entry.size, std::optional<std::uint64_t>(17u << 20));
    }
  }
  // The key listing walks real folders only: the link to "/" is a key, not a way out.
  auto keys = storage().list("u1/").value();
  std::sort(keys.begin(), keys.end());
  // Unlike `list_entries`, which gives one entry for each name in the folder, this listing goes
  // down into folders: `odd-7` appears through the file inside it and not by its own name.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"u1/locks/odd-0", "u1/locks/odd-1", "u1/locks/odd-2", "u1/locks/odd-3",
                                      "u1/locks/odd-4", "u1/locks/odd-5", "u1/locks/odd-6", "u1/locks/odd-7/inside"}));
  EXPECT_TRUE(storage().list_entries("u1/nothing/").value().empty());
  fs::create_symlink("/", root() / "u1" / "gone");
  EXPECT_FALSE(storage().list_entries("u1/gone/")) << "a folder that is a link is not listed through";
}

TEST_F(LocalFsStorage, WhatKilledPutsLeftGoesOnceOlderThanTheTimeGivenAndNothingElse) {
  // Taken once, so every age below is measured from the same moment: 49 hours is past the limit of
  // 24 and `now` is not.
  const auto now = std::chrono::system_clock::now();
  const auto old = now - std::chrono::hours(49);
  // The time is set last, because writing the content would set it to the present again.
  auto partial = [&](const fs::path& at, std::chrono::system_clock::time_point when) {
    fs::create_directories(at.parent_path());
    std::ofstream(at) << "half";
    test::set_modified(at, when);
  };
  partial(root() / "u1" / ".vaultmere-partial-00000000000000a1", old);
  partial(root() / "u1" / "locks" / ".vaultmere-partial-00000000000000a2", old);
  partial(root() / "u1" / "deep" / "er" / ".vaultmere-partial-00000000000000a3", old);
  partial(root() / "u1" / ".vaultmere-partial-00000000000000b1", now);  // a put under way
  partial(root() / "u2" / ".vaultmere-partial-00000000000000c1", old);  // another user's
  partial(dir_ / "outside" / ".vaultmere-partial-00000000000000d1", old);
  // Two traps for the cleanup: a link to a folder that holds an old leftover, and a link that
  // itself has the name of a leftover. Neither may lead to a removal.
  fs::create_symlink(dir_ / "outside", root() / "u1" / "escape");
  fs::create_symlink(dir_ / "outside" / ".vaultmere-partial-00000000000000d1",
                     root() / "u1" / ".vaultmere-partial-00000000000000e1");
  // Made old as well, so that its age is not what saves the link.
  test::set_modified(root() / "u1" / ".vaultmere-partial-00000000000000e1", old);
  ASSERT_TRUE(storage().put("u1/" + std::string(64, 'a'), bytes("chunk")));
  test::set_modified(root() / "u1" / std::string(64, 'a'), old);

  auto removed = storage().remove_unfinished_puts("u1/", now - std::chrono::hours(24));
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  // The three old leftovers under `u1/`, one at each depth: directly inside, in `locks` and in
  // `deep/er`.
  EXPECT_EQ(*removed, 3u);
  for (const char* gone : {"u1/.vaultmere-partial-00000000000000a1", "u1/locks/.vaultmere-partial-00000000000000a2",
                           "u1/deep/er/.vaultmere-partial-00000000000000a3"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / gone))) << gone;
  // `symlink_status` looks at the link itself. Following it would report on the file outside and
  // miss a link that had been removed.
  for (const char* kept : {"u1/.vaultmere-partial-00000000000000b1", "u2/.vaultmere-partial-00000000000000c1",
                           "u1/.vaultmere-partial-00000000000000e1"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(root() / kept))) << kept;
  EXPECT_TRUE(fs::exists(dir_ / "outside" / ".vaultmere-partial-00000000000000d1")) << "nothing through a link";
  EXPECT_TRUE(storage().exists("u1/" + std::string(64, 'a')).value()) << "an object is no leftover, however old";
}

// Every object the writer ever stores under a key is `kSize` bytes of one repeated value,
// so any other length or a mixed content is a partial or torn write.
constexpr std::size_t kSize = 4u << 20;

// Writes a byte to `stored` once its first object is stored, so that a kill after it finds
// something to check however slow the disk is.
[[noreturn]] void write_forever(const fs::path& root, int stored) {
  auto storage = check_storage_root(root.string());
  if (!storage) ::_exit(2);
  // `gen` wraps from 255 to 0, which does no harm: the check asks for one repeated value, not for
  // a particular one.
  for (std::uint8_t gen = 1;; ++gen)
    for (int k = 0; k < 4; ++k) {
      // Four keys are written over and over, so from the second pass on a kill can also interrupt
      // the replacement of an object.
      if (!(*storage)->put("u/" + std::to_string(k), Bytes(kSize, gen))) ::_exit(3);
      if (stored >= 0) {
        const char one = 1;
        (void)!::write(stored, &one, 1);
        ::close(stored);
        // -1 marks the signal as sent, so later puts neither write to the closed descriptor nor
        // close it again.
        stored = -1;
      }
    }
}

TEST(LocalFsStorageCrash, AKilledWriterNeverLeavesAPartialObjectUnderAKey) {
  // All rounds share this folder, so a later round also works on top of what earlier killed
  // writers left behind.
  TempDir dir;
  int checked = 0;
  for (int round = 0; round < 6; ++round) {
    int stored[2];
    ASSERT_EQ(::pipe(stored), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(stored[0]);
      // Does not return, which keeps the child from running on into the test's own checks.
      write_forever(dir.path(), stored[1]);
    }
    ::close(stored[1]);
    char one = 0;
    // The parent has closed its copy of the write end by now. If the child dies early, the read
    // therefore returns 0 instead of waiting for good.
    const bool first = ::read(stored[0], &one, 1) == 1;
    ::close(stored[0]);
    // Comes before the assertion, which leaves the test on failure and would otherwise let a child
    // run on.
    if (!first) (void)::kill(child, SIGKILL);
    ASSERT_TRUE(first) << "the writer ended before storing an object";
    // Waits 30, 67, 104, 141, 178 and 215 ms over the six rounds, so the kills fall at different
    // points of a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 37 * round));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waits until the child is really gone, so nothing is still writing while the objects are
    // read, and no zombie remains.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Death by signal shows that the writer was still at work. The number printed is the raw wait
    // status: exit code 3, a failed put, shows as 768.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own with " << status;

    // A new adaptor on the same folder sees only what is on disk, as a restarted program would.
    auto storage = std::move(*check_storage_root(dir.path().string()));
    auto keys = storage->list("u/").value();
    for (const auto& key : keys) {
      SCOPED_TRACE(key);
      Bytes got = storage->get(key).value();
      ASSERT_EQ(got.size(), kSize);
      // The size was asserted first, so `got[0]` exists. Two different values in one object would
      // mean that parts of two puts were mixed.
      ASSERT_TRUE(std::all_of(got.begin(), got.end(), [&](std::uint8_t b) { return b == got[0]; }));
      ++checked;
    }
  }
  // Without this the test would also pass if every listing came back empty.
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace vm
