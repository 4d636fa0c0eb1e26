/*
 * Fills a real SQLite index with rows in different states of backup and checks which of them
 * find_backup_candidates returns, with what version and in what order. A row is left out only when
 * it has both a version and a sync time.
 */
#include "applications/backup/backup_candidates.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "support/files/temp_dir.h"

namespace vm {
namespace {

struct Row {
  std::string path;
  std::optional<std::int32_t> backed_up_version;
  bool synced;
};

class BackupCandidates : public ::testing::Test {
 protected:
  void add(const Uuid& owner, const Row& row) {
    IndexedFile file{.backup_config_id = owner,
                     .path = row.path,
                     .size = static_cast<std::int64_t>(row.path.size()),
                     .mtime = DateTime::from_unix(1'700'000'000),
                     .encrypted_name = {1, 2},
                     .encrypted_name_nonce = {3},
                     .blind_index = {4}};
    if (row.synced) file.synced_at = DateTime::from_unix(1'700'000'100);
    file.last_backed_up_version = row.backed_up_version;
    // A fatal assertion in a helper returns from the helper alone, so the calling test goes on
    // after a failed insert.
    ASSERT_TRUE(index.upsert_file(file));
  }

  test::TempDir dir;
  // Declared after dir because it opens its file inside that folder; members are destroyed in
  // reverse, so the index closes before the folder goes.
  SqliteLocalIndex index = SqliteLocalIndex::open(dir / "local_index.db").value();
  Uuid config = Uuid::new_v4();
};

TEST_F(BackupCandidates, RowsLackingAVersionOrASyncTimeGetTheNextVersionInPathOrder) {
  // Added out of path order, so the sorted result cannot come from insertion order. The next
  // version is the last one plus one, or 1 without any: b-changed goes from 3 to 4.
  for (const Row& row : std::vector<Row>{{"/src/b-changed", 3, false},
                                         {"/src/a-new", std::nullopt, false},
                                         {"/src/c-synced-without-version", std::nullopt, true},
                                         {"/src/d-backed-up", 2, true},
                                         {"/src/sub/e-new", std::nullopt, false}})
    add(config, row);
  // Lies under the same source folder, so only the configuration id can keep it out.
  add(Uuid::new_v4(), {"/src/another-configuration", std::nullopt, false});

  auto found = find_backup_candidates(index, config, "/src");
  ASSERT_TRUE(found) << found.error().to_string();
  std::vector<std::pair<std::string, std::uint32_t>> got;
  for (const auto& c : *found) got.emplace_back(c.path, c.version);
  EXPECT_EQ(
      got, (std::vector<std::pair<std::string, std::uint32_t>>{
               {"/src/a-new", 1}, {"/src/b-changed", 4}, {"/src/c-synced-without-version", 1}, {"/src/sub/e-new", 1}}));
  // Entry 1 is /src/b-changed, whose path has 14 characters; add stores the path's length as the
  // size.
  EXPECT_EQ(found->at(1).size, 14);
  EXPECT_EQ(found->at(1).encrypted_name, (Bytes{1, 2}));
}

TEST_F(BackupCandidates, NothingToDoIsAnEmptyListAndSaysSo) {
  add(config, {"/src/done", 1, true});
  log::ScopedCapture log;
  auto found = find_backup_candidates(index, config, "/src");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_TRUE(log.contains("Backup candidates found source=/src candidates=0")) << log.text();
}

}  // namespace
}  // namespace vm
