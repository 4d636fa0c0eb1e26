/*
 * Exercises the file-backed stores in temporary folders: what opening returns, what a save puts on
 * disk, and what survives threads, damaged content and a kill. Results are checked in the file
 * itself or through a second FileKeyValueStores, because one instance hands out the same store for
 * a name and could answer from memory. The kill test runs save_forever in a child process, started
 * by the role name registered beside it.
 */
#include "shell/key_value_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "log/log.h"
#include "support/files/temp_dir.h"
#include "support/processes/child_process.h"

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;

TEST(FileKeyValueStore, AMissingFileOpensEmptyAndASaveWritesItPrivately) {
  test::TempDir dir;
  FileKeyValueStores stores(dir / "data");
  auto store = stores.open("settings.json").value();
  EXPECT_EQ(store->get("a"), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "data"));  // opening writes nothing

  store->set("a", json::Value::object({{"x", 1}}));
  store->set("b", "text");
  store->set("a", true);  // replaced in place
  ASSERT_TRUE(store->save());
  // The keys stand in the order they were first set: "a" was set again after "b" and still comes
  // first.
  EXPECT_EQ(test::read_file(dir / "data/settings.json"), R"({"a":true,"b":"text"})");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_TRUE(store->remove("b"));
  EXPECT_FALSE(store->remove("b"));
  ASSERT_TRUE(store->save());
  // A fresh FileKeyValueStores has no store open yet, so what it returns must come from the saved
  // file.
  FileKeyValueStores reopened(dir / "data");
  EXPECT_EQ(reopened.open("settings.json").value()->get("a"), json::Value(true));
  EXPECT_EQ(reopened.open("settings.json").value()->get("b"), std::nullopt);
}

TEST(FileKeyValueStore, EveryOpenOfANameSharesOneStore) {
  test::TempDir dir;
  FileKeyValueStores stores(dir.path());
  auto first = stores.open("a.json").value();
  first->set("k", 1);
  EXPECT_EQ(stores.open("a.json").value(), first);
  // Nothing was saved yet, so the value can only come from the shared store in memory.
  EXPECT_EQ(stores.open("a.json").value()->get("k"), json::Value(1));
  EXPECT_NE(stores.open("b.json").value(), first);

  // Each thread counts its own key up to 49 and then saves the shared store. The file must end
  // with 49 for all eight keys, so a save that started earlier must not overwrite the result of a
  // later one.
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      auto store = stores.open("a.json").value();
      for (int j = 0; j < 50; ++j) store->set("key" + std::to_string(i), j);
      EXPECT_TRUE(store->save());
    });
  for (auto& t : writers) t.join();
  FileKeyValueStores reread(dir.path());
  auto store = reread.open("a.json").value();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(store->get("key" + std::to_string(i)), json::Value(49));
}

TEST(FileKeyValueStore, MovesFilesThatAreNotAJsonObjectAsideAndRefusesBadNames) {
  struct Case {
    std::string content;
    std::string error_part;
  };
  std::vector<Case> cases = {
      {"{", "EOF while parsing"},     {"[]", "not a JSON object"},
      {"not json", "expected ident"}, {R"({"a":1} x)", "trailing characters"},
      {"", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "s.json", c.content);
    FileKeyValueStores stores(dir.path());
    // The capture has to exist before the open, since that is when the parse error is logged. The
    // open itself succeeds with an empty store.
    log::ScopedCapture capture;
    auto store = stores.open("s.json");
    ASSERT_TRUE(store) << c.content << ": " << store.error();
    EXPECT_EQ((*store)->get("a"), std::nullopt);
    EXPECT_TRUE(capture.contains(c.error_part)) << c.content;
    EXPECT_EQ(test::read_file(dir / "s.json.damaged"), c.content);  // left for the user to see
    (*store)->set("a", 2);
    ASSERT_TRUE((*store)->save());
    EXPECT_EQ(test::read_file(dir / "s.json"), R"({"a":2})");
  }
  test::TempDir dir;
  FileKeyValueStores stores(dir.path());
  for (std::string_view name : {"", ".", "..", "../x.json", "a/b.json"}) EXPECT_FALSE(stores.open(name)) << name;
}

int save_forever(const std::string& folder) {
  FileKeyValueStores stores(folder);
  auto store = stores.open("big.json").value();
  for (int i = 0;; ++i) {
    // The letter changes each round and comes back to 'a' at round 26. The large value makes a
    // save long enough for a kill to land inside it.
    store->set("value", std::string(256 * 1024, static_cast<char>('a' + i % 26)));
    store->set("round", i);
    if (!store->save()) return 1;
    std::printf("saved %d\n", i);
    // Without the flush the line could stay in the buffer, and the parent would wait for a save
    // that is already done.
    std::fflush(stdout);
  }
}
const test::ChildRole kSaver("store_saver", save_forever);

TEST(FileKeyValueStore, ASaveKilledHalfwayLeavesAWholeFile) {
  test::TempDir dir;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto child = test::ChildProcess::start("store_saver", dir.path().string());
    // Attempt 0 waits for one finished save and attempt 4 for five, so a whole file exists before
    // each kill and the kill comes at a different round.
    for (int lines = 0; lines <= attempt; ++lines) ASSERT_TRUE(child.read_line());
    child.kill();
    FileKeyValueStores stores(dir.path());
    auto store = stores.open("big.json");
    ASSERT_TRUE(store) << store.error();
    // A successful open proves little, because a damaged file also opens, but empty. The
    // full-length value and the round show that the file was whole.
    auto value = (*store)->get("value");
    ASSERT_TRUE(value && value->is_string());
    EXPECT_EQ(value->as_string().size(), 256u * 1024);
    EXPECT_TRUE((*store)->get("round"));
  }
}

}  // namespace
}  // namespace vm::desktop
