/*
 * Exercises the SQLite index of backed-up files from its schema to concurrent use. Tests open a
 * SqliteLocalIndex in a temporary folder, write rows built by file(), and check them through the
 * index's own reads. Where a test needs a state the index would not produce, or wants to see what
 * the database itself holds, it opens a second connection with raw() and runs SQL there. Rows
 * belong to a backup configuration and a path, so several tests add a row under kOtherConfig that
 * must stay out of the results.
 */
#include "adapters/sqlite_local_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <tuple>

#include "api_types/hex.h"
#include "support/files/file_modes.h"
#include "support/files/temp_dir.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

const Uuid kConfig = *Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b");
const Uuid kOtherConfig = *Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-000000000002");
const Uuid kRemote = *Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-00000000000f");
// The fraction needs all nine digits, so a time cut to microseconds or milliseconds on its way
// through the database would no longer compare equal.
const DateTime kTime = DateTime::from_unix(1'714'552'200, 1'234'567);  // 2024-05-01T08:30:00.001234567Z

// Leaves content_hash, remote_file_id, last_backed_up_version and synced_at alone, so the row
// stands for a file that was indexed but not yet backed up. Equal arguments give equal rows, which
// lets a test build the expected row a second time.
IndexedFile file(std::string path, const Uuid& config = kConfig) {
  IndexedFile f;
  f.backup_config_id = config;
  f.path = std::move(path);
  f.size = 42;
  f.mtime = kTime;
  f.encrypted_name = {1, 2, 3};
  f.encrypted_name_nonce = Bytes(12, 7);
  f.blind_index = Bytes(32, 9);
  return f;
}

std::vector<std::string> paths_of(const std::vector<IndexedFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

// A connection that bypasses SqliteLocalIndex, so no migrations or checks run on it. The folder
// must exist already, as nothing here creates it.
sqlite::Connection raw(const fs::path& db) { return std::move(*sqlite::Connection::open(db.string())); }

std::vector<std::string> query_texts(sqlite::Connection& c, const std::string& sql, const std::string& column) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st) << st.error().message;
  std::vector<std::string> out;
  while (*st->step()) out.emplace_back(*st->text(column));
  return out;
}

// Each test gets its own fixture and so its own temporary folder; no rows carry over between
// tests. db_path() lies two folders deep in places that do not exist yet, so open() also depends
// on the index creating them.
class LocalIndexTest : public ::testing::Test {
 protected:
  fs::path db_path() const { return dir_ / "data/nested/local_index.db"; }
  SqliteLocalIndex open() {
    auto index = SqliteLocalIndex::open(db_path());
    EXPECT_TRUE(index) << index.error().to_string();
    return std::move(*index);
  }

  test::TempDir dir_;
};

// Databases in use record the checksum of each migration text, and a database whose record differs
// is refused, so a changed byte here would lock existing databases out. Even line ends count: the
// first text holds carriage returns, and without them its checksum is another one. New schema
// changes belong in a further migration.
TEST(LocalIndexSchema, MigrationTextsAreStoredByteForByte) {
  auto m = local_index_migrations();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].version, 1);
  EXPECT_EQ(m[0].description, "initial");
  EXPECT_EQ(m[0].sql.size(), 593u);
  EXPECT_EQ(hex_encode(sqlite::migration_checksum(m[0].sql)),
            "a5f7d491fb3d479a28547553187cce2a6ddff723eb690fad44183fb77b34692c69b0bde09adb81a6cf919988375d947a");
  EXPECT_EQ(m[1].version, 2);
  EXPECT_EQ(m[1].description, "cleanup index");
  EXPECT_EQ(m[1].sql.size(), 120u);
  EXPECT_EQ(hex_encode(sqlite::migration_checksum(m[1].sql)),
            "47902c90db76da389b209ba087e4102687bf2167440923cd43023316cd4f3a10d5555fc3dad3d4f9974eeb8c801850ad");
}

TEST_F(LocalIndexTest, OpeningAFreshPathCreatesFoldersTableIndexesAndBothMigrations) {
  { auto index = open(); }
  ASSERT_TRUE(fs::exists(db_path()));
  auto c = raw(db_path());
  // Names starting with sqlite_ are SQLite's own, such as the automatic index behind a primary
  // key, and are left out.
  EXPECT_EQ(
      query_texts(c,
                  "SELECT name FROM sqlite_schema WHERE tbl_name = 'files' AND name NOT LIKE "
                  "'sqlite_%' ORDER BY name",
                  "name"),
      (std::vector<std::string>{"files", "idx_files_blind_index", "idx_files_config_prefix", "idx_files_synced_at"}));
  EXPECT_EQ(query_texts(
                c, "SELECT version || ' ' || description AS v FROM vaultmere_schema_migrations ORDER BY version", "v"),
            (std::vector<std::string>{"1 initial", "2 cleanup index"}));
  EXPECT_EQ(
      query_texts(c, "SELECT hex(checksum) AS h FROM vaultmere_schema_migrations WHERE version = 1", "h")[0].substr(0,
                                                                                                                    8),
      "A5F7D491");
  // WAL mode is recorded in the database file, so this second connection sees what the index set.
  EXPECT_EQ(*c.pragma("journal_mode"), "wal");
}

TEST_F(LocalIndexTest, ADatabaseAtVersionOneGetsOnlyTheSecondMigration) {
  fs::create_directories(db_path().parent_path());
  {
    auto c = raw(db_path());
    auto plan = sqlite::plan_migrations(c, local_index_migrations().first(1));
    ASSERT_TRUE(plan);
    ASSERT_TRUE(sqlite::apply_migrations(c, *plan));
    // Marks the existing record, so that running migration 1 again or rewriting its row would show
    // as a lost 'then'.
    ASSERT_TRUE(c.execute("UPDATE vaultmere_schema_migrations SET installed_on = 'then'"));
  }
  {
    auto index = open();
    ASSERT_TRUE(index.upsert_file(file("/a")));
  }
  auto c = raw(db_path());
  EXPECT_EQ(
      query_texts(c, "SELECT version || ' ' || installed_on AS v FROM vaultmere_schema_migrations ORDER BY version",
                  "v")[0],
      "1 then");
  EXPECT_EQ(query_texts(c, "SELECT name FROM sqlite_schema WHERE name = 'idx_files_synced_at'", "name").size(), 1u);
}

TEST_F(LocalIndexTest, ReopeningACurrentDatabaseChangesNothing) {
  {
    auto index = open();
    ASSERT_TRUE(index.upsert_file(file("/a")));
  }
  // Read after the index is closed: closing the last connection moves the write-ahead log into the
  // main file, so the bytes compared are complete.
  auto before = test::read_file(db_path());
  {
    auto index = open();
    auto row = index.get_file(kConfig, "/a");
    ASSERT_TRUE(row && *row);
  }
  EXPECT_TRUE(test::read_file(db_path()) == before) << "the file was changed";
}

TEST_F(LocalIndexTest, RefusesADatabaseItCannotVouchForAndLeavesTheFileAsItWas) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string message;
  };
  // Builds a step that makes a healthy, current database, closes it and then runs sql on it. The
  // text is captured by value because the step runs later, when the argument is gone.
  auto current_then = [&](std::string sql) {
    return [this, sql](const fs::path& p) {
      { auto index = SqliteLocalIndex::open(p); }
      auto c = raw(p);
      ASSERT_TRUE(c.execute(sql)) << sql;
    };
  };
  std::string lf_text(local_index_migrations()[0].sql);
  // Erasing the carriage returns gives the text as a checkout with LF line ends would hold it; its
  // checksum starts 5486bedd in place of a5f7d491, and the message quotes both.
  std::erase(lf_text, '\r');
  std::vector<Case> cases = {
      {"checksum of a text saved with LF line ends",
       current_then("UPDATE vaultmere_schema_migrations SET checksum = X'" +
                    hex_encode(sqlite::migration_checksum(lf_text)) + "' WHERE version = 1"),
       "Failed to run SQLite migrations: migration 1 (initial) was applied from another text: recorded "
       "checksum "
       "5486bedd91648c4b..., this program's a5f7d491fb3d479a..."},
      {"applied version unknown to this program",
       current_then("INSERT INTO vaultmere_schema_migrations (version, description, success, checksum, "
                    "execution_time_ns) VALUES (3, 'later', 1, X'00', 0)"),
       "Failed to run SQLite migrations: the database records applied migration 3, which this program does "
       "not "
       "have (its newest is 2)"},
      {"migration left part-way", current_then("UPDATE vaultmere_schema_migrations SET success = 0 WHERE version = 2"),
       "Failed to run SQLite migrations: migration 2 is recorded as failed part-way; the database needs "
       "repair"},
      {"another program's database",
       [](const fs::path& p) {
         auto c = raw(p);
         ASSERT_TRUE(c.execute("CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('keep me')"));
       },
       "Failed to run SQLite migrations: the database holds tables but no record of migrations "
       "(vaultmere_schema_migrations is missing): it was not made by this program"},
      {"not a database", [](const fs::path& p) { test::write_file(p, std::string(4096, 'x')); },
       "Failed to open SQLite database: file is not a database"},
      {"damaged database",
       [](const fs::path& p) {
         { auto index = SqliteLocalIndex::open(p); }
         auto bytes = test::read_file(p);
         // The first 100 bytes are the SQLite file header and stay intact, so the file is still
         // taken for a database and fails as malformed; the preceding case, without that header,
         // fails as not a database.
         for (std::size_t i = 100; i < 4096; ++i) bytes[i] = static_cast<char>(0xA5);
         test::write_file(p, bytes);
       },
       "Failed to open SQLite database: database disk image is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto p = dir / "local_index.db";
    c.make(p);
    auto before = test::read_file(p);
    auto index = SqliteLocalIndex::open(p);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().kind(), StorageError::Kind::Internal);
    EXPECT_EQ(index.error().message(), c.message);
    EXPECT_TRUE(index.error().source());
    EXPECT_TRUE(test::read_file(p) == before) << "the file was changed";
  }
}

// The index holds the plaintext path of every backed-up file: under the loosest umask, the
// folders made for it are 0700 and the database and its journal files 0600, and files an
// earlier run left readable are taken back to 0600.
TEST_F(LocalIndexTest, TheDatabaseItsFoldersAndItsJournalFilesAreTheUsersAlone) {
  test::ScopedUmask loosest;
  auto mode = test::file_mode;
  {
    auto index = open();
    ASSERT_TRUE(index.upsert_file(file("/a")));  // the journal files exist while it is open
    for (auto folder : {dir_ / "data", dir_ / "data/nested"}) EXPECT_EQ(mode(folder), 0700u) << folder;
    for (auto name : {"local_index.db", "local_index.db-wal", "local_index.db-shm"})
      EXPECT_EQ(mode(dir_ / "data/nested" / name), 0600u) << name;
  }

  test::TempDir earlier;
  auto db = earlier / "local_index.db";
  { auto index = SqliteLocalIndex::open(db); }
  // SQLite removes the journal files when the last connection closes, so one is put here by hand,
  // as a run that ended without closing would leave it. Both files are then opened up to 0644, and
  // the reopen has to bring them back to 0600.
  test::write_file(earlier / "local_index.db-shm", std::string(32768, '\0'));
  for (auto name : {"local_index.db", "local_index.db-shm"}) ::chmod((earlier / name).c_str(), 0644);
  auto reopened = SqliteLocalIndex::open(db);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  for (auto name : {"local_index.db", "local_index.db-shm"}) EXPECT_EQ(mode(earlier / name), 0600u) << name;
}

TEST_F(LocalIndexTest, AFolderThatCannotBeCreatedGivesTheIoErrorText) {
  // A regular file stands where a folder is needed, so creating sub under it fails with ENOTDIR,
  // which is 20 on Linux.
  auto blocker = dir_.write("blocker", "a file, not a folder");
  auto index = SqliteLocalIndex::open(blocker / "sub/local_index.db");
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().message(), "Not a directory (os error 20)");
  EXPECT_TRUE(index.error().source());
}

TEST_F(LocalIndexTest, RowsDecodeAsStoredAndBadColumnsNameTheProblem) {
  auto index = open();
  auto full = file("/data/report.txt");
  full.content_hash = "abc";
  full.remote_file_id = kRemote;
  full.last_backed_up_version = 7;
  full.synced_at = kTime + nanoseconds(1000);
  ASSERT_TRUE(index.upsert_file(full));
  auto back = index.get_file(kConfig, full.path);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, full);

  // change is the SET list of an UPDATE on the single stored row. An empty message means the
  // changed row must still decode.
  struct Case {
    std::string change;
    std::string message;
  };
  // The second row spoils two columns and expects the UUID message, so backup_config_id is decoded
  // before mtime. 2147483648 is one more than a 32-bit signed integer holds. SQLite stores 'big'
  // in an integer column as text because it does not convert to a number, so the type is checked
  // on reading.
  std::vector<Case> cases = {
      {"mtime = '2024-05-01T10:30:00+02:00'", ""},
      {"backup_config_id = 'nope', mtime = 'bad'",
       "Invalid UUID in backup_config_id: expected 36 characters (8-4-4-4-12 hexadecimal digits), found 4"},
      {"remote_file_id = '0190a7b2-3c4d-7e8f-9a0b-00000000000g'",
       "Invalid UUID in remote_file_id: invalid character at position 36, expected a hexadecimal digit"},
      {"synced_at = '2024-05-01'",
       "Invalid datetime in synced_at: expected 'T' between the date and the time but the text ends"},
      {"mtime = 'yesterday'", "Invalid datetime in mtime: expected a four-digit year at position 1"},
      {"last_backed_up_version = 2147483648",
       "SQLite error: column `last_backed_up_version` holds 2147483648, out of range for a 32-bit integer"},
      {"size = 'big'", "SQLite error: column `size` holds TEXT, expected INTEGER"},
  };
  auto c = raw(db_path());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.change);
    // Each change sits inside a savepoint that is rolled back at the end of the loop body, so
    // every case starts from the good row and errors do not pile up.
    ASSERT_TRUE(c.execute("SAVEPOINT s; UPDATE files SET " + k.change));
    auto st = c.prepare("SELECT * FROM files");
    ASSERT_TRUE(*st->step());
    auto row = row_to_indexed_file(*st);
    if (k.message.empty()) {
      ASSERT_TRUE(row) << row.error().message();
      EXPECT_EQ(row->mtime, DateTime::from_unix(1'714'552'200));
    } else {
      ASSERT_FALSE(row);
      EXPECT_EQ(row.error().kind(), StorageError::Kind::Internal);
      EXPECT_EQ(row.error().message(), k.message);
      // Failures reported by the SQLite layer carry a source; UUID and date failures have a
      // message only.
      EXPECT_EQ(static_cast<bool>(row.error().source()), k.message.starts_with("SQLite error: "));
    }
    ASSERT_TRUE(c.execute("ROLLBACK TO s; RELEASE s"));
  }
}

TEST_F(LocalIndexTest, GetFileComparesPathsExactly) {
  auto index = open();
  ASSERT_TRUE(index.upsert_file(file("/data/Report.txt")));
  ASSERT_TRUE(index.upsert_file(file("/data/report.txt")));
  ASSERT_TRUE(index.upsert_file(file("/data/Report.txt", kOtherConfig)));
  // Spellings that differ in case only are different paths here: two are stored under kConfig and
  // this third one finds nothing. Listing by prefix does fold ASCII case, so an exact lookup must
  // not be built on it.
  EXPECT_FALSE(*index.get_file(kConfig, "/data/REPORT.txt"));
  EXPECT_EQ((*index.get_file(kConfig, "/data/report.txt"))->path, "/data/report.txt");
  EXPECT_EQ(index.list_files_with_prefix(kConfig, "")->size(), 2u);
}

TEST_F(LocalIndexTest, AStampIsTheRowsSizeAndModificationTimeAsStored) {
  auto index = open();
  // There are two levels: the outer result says whether the read worked, the inner optional
  // whether there is a row. A missing row is no error.
  EXPECT_FALSE(*index.get_stamp(kConfig, "/a"));
  auto row = file("/a");
  row.size = 1234;
  row.remote_file_id = kRemote;
  ASSERT_TRUE(index.upsert_file(row));
  auto stamp = index.get_stamp(kConfig, "/a");
  ASSERT_TRUE(stamp && *stamp);
  EXPECT_EQ((*stamp)->size, 1234);
  EXPECT_EQ((*stamp)->mtime, kTime);
  EXPECT_FALSE(*index.get_stamp(kOtherConfig, "/a"));
  EXPECT_FALSE(*index.get_stamp(kConfig, "/A"));

  auto c = raw(db_path());
  // An unreadable time is an error and not an empty stamp, since the caller could otherwise not
  // tell it from a file that was never indexed.
  ASSERT_TRUE(c.execute("UPDATE files SET mtime = 'yesterday'"));
  auto bad = index.get_stamp(kConfig, "/a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid datetime in mtime: expected a four-digit year at position 1");
}

// Many stamps read together answer as one lookup each would, in the order asked; a bad row
// fails the whole read, and the read leaves the database free for a writer.
TEST_F(LocalIndexTest, StampsReadTogetherAnswerEachPathInTurn) {
  auto index = open();
  EXPECT_TRUE(index.get_stamps(kConfig, {}).value().empty());
  for (auto [path, size] : {std::pair{"/a", 1}, {"/b", 2}, {"/dir/c", 3}}) {
    auto row = file(path);
    row.size = size;
    ASSERT_TRUE(index.upsert_file(row));
  }
  // Answers keep the places of the questions, so a path without a row leaves an empty slot and a
  // path asked twice is answered twice: sizes 2, none, 1, none, 3, 2. /A finds nothing because
  // paths compare exactly.
  std::vector<std::string_view> asked{"/b", "/missing", "/a", "/A", "/dir/c", "/b"};
  auto stamps = index.get_stamps(kConfig, asked);
  ASSERT_TRUE(stamps) << stamps.error().to_string();
  ASSERT_EQ(stamps->size(), asked.size());
  std::vector<std::optional<std::int64_t>> sizes;
  for (const auto& s : *stamps) sizes.push_back(s ? std::optional(s->size) : std::nullopt);
  EXPECT_EQ(sizes, (std::vector<std::optional<std::int64_t>>{2, std::nullopt, 1, std::nullopt, 3, 2}));
  EXPECT_EQ((*stamps)[0]->mtime, kTime);
  EXPECT_TRUE(
      std::ranges::none_of(*index.get_stamps(kOtherConfig, asked), [](const auto& s) { return s.has_value(); }));

  auto c = raw(db_path());
  ASSERT_TRUE(c.execute("UPDATE files SET mtime = 'yesterday' WHERE path = '/dir/c'"));
  auto bad = index.get_stamps(kConfig, asked);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid datetime in mtime: expected a four-digit year at position 1");
  // Nothing of the failed read holds the database.
  ASSERT_TRUE(c.execute("UPDATE files SET mtime = '2024-01-01T00:00:00Z' WHERE path = '/dir/c'"));
  EXPECT_TRUE(index.upsert_file(file("/d")));
}

TEST_F(LocalIndexTest, UpsertRefreshesARowButKeepsItsBackupUnlessGivenOne) {
  auto index = open();
  auto first = file("/a");
  first.remote_file_id = kRemote;
  first.last_backed_up_version = 3;
  first.synced_at = kTime;
  ASSERT_TRUE(index.upsert_file(first));

  // This row carries no backup data, like a file found changed since its backup. The stored remote
  // id and version 3 survive the upsert, but synced_at is cleared, which makes the row count as
  // not backed up again. A version that is given, as 5 is below, replaces the stored one.
  auto changed = file("/a");
  changed.size = 99;
  changed.mtime = kTime + nanoseconds(1);
  changed.encrypted_name = {4, 5};
  ASSERT_TRUE(index.upsert_file(changed));
  auto row = **index.get_file(kConfig, "/a");
  EXPECT_EQ(row.size, 99);
  EXPECT_EQ(row.mtime, changed.mtime);
  EXPECT_EQ(row.encrypted_name, (Bytes{4, 5}));
  EXPECT_EQ(row.remote_file_id, kRemote);
  EXPECT_EQ(row.last_backed_up_version, 3);
  EXPECT_FALSE(row.synced_at);

  changed.last_backed_up_version = 5;
  ASSERT_TRUE(index.upsert_file(changed));
  EXPECT_EQ((*index.get_file(kConfig, "/a"))->last_backed_up_version, 5);
}

TEST_F(LocalIndexTest, UpsertingRowsTogetherKeepsThoseBeforeARefusedOne) {
  auto index = open();
  auto refreshed = file("/b");
  refreshed.remote_file_id = kRemote;
  refreshed.last_backed_up_version = 2;
  ASSERT_TRUE(index.upsert_file(refreshed));
  {
    auto c = raw(db_path());
    // The trigger makes SQLite refuse one path, which gives a failure in the middle of a batch. It
    // is part of the schema, so it holds for the index's connection too and stays after this one
    // closes.
    ASSERT_TRUE(
        c.execute("CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.path = '/d' "
                  "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
  }

  auto changed = file("/b");
  changed.size = 7;
  std::vector<IndexedFile> rows = {file("/a"), changed, file("/c"), file("/d"), file("/e")};
  auto written = index.upsert_files(rows);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "SQLite error: refused by the test");
  // /a, /b and /c came before the refused /d and are kept; /e came after it and was not written. A
  // batch is therefore not all or nothing, and a caller that gets an error must expect part of it
  // in the database.
  EXPECT_EQ(paths_of(*index.list_files_with_prefix(kConfig, "")), (std::vector<std::string>{"/a", "/b", "/c"}));
  auto b = **index.get_file(kConfig, "/b");
  EXPECT_EQ(b.size, 7);
  EXPECT_EQ(b.remote_file_id, kRemote);
  EXPECT_EQ(b.last_backed_up_version, 2);

  // Nothing is left open: the next write goes through on its own.
  EXPECT_TRUE(index.upsert_files(std::vector<IndexedFile>{file("/e")}));
  EXPECT_TRUE(index.upsert_files({}));
  EXPECT_EQ(index.list_files_with_prefix(kConfig, "")->size(), 4u);
}

TEST_F(LocalIndexTest, MarkBackedUpSetsTheBackupColumnsOfAnExistingRowOnly) {
  auto index = open();
  auto missing = index.mark_backed_up(kConfig, "/nowhere/x", 1, kRemote);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StorageError::Kind::NotFound);
  EXPECT_EQ(missing.error().message(), "File not found in local index: /nowhere/x");
  EXPECT_FALSE(missing.error().source());

  ASSERT_TRUE(index.upsert_file(file("/a")));
  // synced_at comes from the clock, so it can only be bounded by the times before and after the
  // call.
  auto before = DateTime::now();
  ASSERT_TRUE(index.mark_backed_up(kConfig, "/a", 4, kRemote));
  auto row = **index.get_file(kConfig, "/a");
  EXPECT_EQ(row.last_backed_up_version, 4);
  EXPECT_EQ(row.remote_file_id, kRemote);
  ASSERT_TRUE(row.synced_at);
  EXPECT_GE(*row.synced_at, before);
  EXPECT_LE(*row.synced_at, DateTime::now());
  // The three backup columns are copied from the row read back, so the comparison fails only if
  // marking touched another column.
  auto expected = file("/a");
  expected.last_backed_up_version = row.last_backed_up_version;
  expected.remote_file_id = row.remote_file_id;
  expected.synced_at = row.synced_at;
  EXPECT_EQ(row, expected);
}

TEST_F(LocalIndexTest, MarksWrittenTogetherNameThePathsWithoutARowAndKeepThoseBeforeARefusedOne) {
  auto index = open();
  for (auto p : {"/a", "/b", "/c", "/d"}) ASSERT_TRUE(index.upsert_file(file(p)));
  ASSERT_TRUE(index.upsert_file(file("/a", kOtherConfig)));
  const Uuid other_remote = *Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-0000000000aa");

  // /gone has no row. In a batch that is not an error, unlike in mark_backed_up: its path is
  // returned and /b after it is still marked.
  std::vector<BackedUpFile> marks = {{"/a", 2, kRemote}, {"/gone", 3, kRemote}, {"/b", 5, other_remote}};
  auto without_row = index.mark_backed_up_all(kConfig, marks);
  ASSERT_TRUE(without_row) << without_row.error().to_string();
  EXPECT_EQ(*without_row, (std::vector<std::string>{"/gone"}));
  for (const auto& [path, version, remote] :
       std::vector<std::tuple<std::string, int, Uuid>>{{"/a", 2, kRemote}, {"/b", 5, other_remote}}) {
    auto row = **index.get_file(kConfig, path);
    EXPECT_EQ(row.last_backed_up_version, version) << path;
    EXPECT_EQ(row.remote_file_id, remote) << path;
    EXPECT_TRUE(row.synced_at) << path;
  }
  EXPECT_FALSE((**index.get_file(kOtherConfig, "/a")).synced_at);
  EXPECT_TRUE(index.mark_backed_up_all(kConfig, {})->empty());

  {
    auto c = raw(db_path());
    ASSERT_TRUE(
        c.execute("CREATE TRIGGER refuse BEFORE UPDATE ON files WHEN NEW.path = '/d' "
                  "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
  }
  // /c is marked, /d is refused, and /a is not reached and keeps version 2 from the first batch.
  marks = {{"/c", 1, kRemote}, {"/d", 1, kRemote}, {"/a", 9, kRemote}};
  auto refused = index.mark_backed_up_all(kConfig, marks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "SQLite error: refused by the test");
  EXPECT_TRUE((**index.get_file(kConfig, "/c")).synced_at);
  EXPECT_EQ((**index.get_file(kConfig, "/a")).last_backed_up_version, 2);
  // Nothing is left open.
  EXPECT_TRUE(index.mark_backed_up(kConfig, "/a", 10, kRemote));
}

TEST_F(LocalIndexTest, PrefixListingFoldsOnlyAsciiLettersAndTakesWildcardsLiterally) {
  auto index = open();
  for (auto p : {"/d/a_b/x", "/d/aXb/x", "/d/a%b/y", "/d/abb/y", "/d/A_B/z", "/d/é/1", "/e/other"})
    ASSERT_TRUE(index.upsert_file(file(p)));
  ASSERT_TRUE(index.upsert_file(file("/d/a_b/other-config", kOtherConfig)));
  struct Case {
    std::string prefix;
    std::vector<std::string> paths;
  };
  // In the first row _ stands for itself, so /d/aXb/x is left out, while /d/A_B/z matches by ASCII
  // folding; É does not match é. Results come in byte order, upper case before lower: A, then a%
  // before aX before a_ before ab.
  std::vector<Case> cases = {
      {"/d/a_b/", {"/d/A_B/z", "/d/a_b/x"}},
      {"/d/a%b/", {"/d/a%b/y"}},
      {"/D/A", {"/d/A_B/z", "/d/a%b/y", "/d/aXb/x", "/d/a_b/x", "/d/abb/y"}},
      {"/d/É", {}},
      {"", {"/d/A_B/z", "/d/a%b/y", "/d/aXb/x", "/d/a_b/x", "/d/abb/y", "/d/é/1", "/e/other"}},
  };
  for (const auto& c : cases) {
    auto rows = index.list_files_with_prefix(kConfig, c.prefix);
    ASSERT_TRUE(rows);
    EXPECT_EQ(paths_of(*rows), c.paths) << c.prefix;
  }
}

// Only a row with both a version and a sync time has a finished backup; the rest under the
// prefix come back whole, in path order.
TEST_F(LocalIndexTest, RowsWithoutAFinishedBackupAreListedByPrefix) {
  auto index = open();
  struct Row {
    const char* path;
    std::optional<std::int32_t> version;
    bool synced;
  };
  // Inserted in reverse path order within /src, so the sorted result is the query's doing. /src/d
  // alone has both version and sync time and is left out.
  for (const Row& r : {Row{"/src/d", 3, true}, Row{"/src/c", std::nullopt, true}, Row{"/src/b", 2, false},
                       Row{"/src/a", std::nullopt, false}, Row{"/other/e", std::nullopt, false}}) {
    auto row = file(r.path);
    row.last_backed_up_version = r.version;
    if (r.synced) row.synced_at = kTime;
    row.remote_file_id = kRemote;
    ASSERT_TRUE(index.upsert_file(row));
  }
  ASSERT_TRUE(index.upsert_file(file("/src/f", kOtherConfig)));
  auto rows = index.list_not_backed_up_with_prefix(kConfig, "/src/");
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(paths_of(*rows), (std::vector<std::string>{"/src/a", "/src/b", "/src/c"}));
  EXPECT_EQ((*rows)[1].last_backed_up_version, 2);
  EXPECT_EQ((*rows)[1].remote_file_id, kRemote);
  EXPECT_EQ((*rows)[2].synced_at, kTime);
  ASSERT_TRUE(index.mark_backed_up(kConfig, "/src/a", 1, kRemote));
  EXPECT_EQ(paths_of(*index.list_not_backed_up_with_prefix(kConfig, "/SRC/")),
            (std::vector<std::string>{"/src/b", "/src/c"}));
}

TEST_F(LocalIndexTest, RemoveMissingDeletesUnseenRowsUnderThePrefixOnly) {
  auto index = open();
  for (auto p : {"/src/a", "/src/b", "/src/sub/c", "/other/d"}) ASSERT_TRUE(index.upsert_file(file(p)));
  ASSERT_TRUE(index.upsert_file(file("/src/a", kOtherConfig)));

  // Seen paths are compared exactly although the prefix folds case. /src/a and /src/sub/c are
  // deleted, /src/b is kept, and a seen path without a row has no effect.
  std::vector<std::string> seen = {"/src/A", "/src/b", "/src/never-indexed"};
  auto removed = index.remove_missing(kConfig, "/src/", seen);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2u);  // "/src/a" differs from the seen "/src/A" in case only
  EXPECT_EQ(paths_of(*index.list_files_with_prefix(kConfig, "")), (std::vector<std::string>{"/other/d", "/src/b"}));

  ASSERT_TRUE(index.upsert_file(file("/src/c")));
  ASSERT_TRUE(index.upsert_file(file("/src/d")));
  // An empty list means nothing was seen, so every row under the prefix goes: b, c and d. A caller
  // whose scan failed must not pass one.
  EXPECT_EQ(*index.remove_missing(kConfig, "/src/", {}), 3u);
  EXPECT_EQ(paths_of(*index.list_files_with_prefix(kConfig, "")), (std::vector<std::string>{"/other/d"}));
  EXPECT_EQ(index.list_files_with_prefix(kOtherConfig, "")->size(), 1u);
}

TEST_F(LocalIndexTest, RowsAreCountedByConfigurationWhateverTheirPathOrBackup) {
  auto index = open();
  EXPECT_EQ(*index.count_files(kConfig), 0u);
  for (auto p : {"/src/a", "/src/b", "/other/c"}) ASSERT_TRUE(index.upsert_file(file(p)));
  ASSERT_TRUE(index.upsert_file(file("/src/a", kOtherConfig)));
  // Marking a row must neither add one nor take it out of the count.
  ASSERT_TRUE(index.mark_backed_up(kConfig, "/src/b", 1, kRemote));
  EXPECT_EQ(*index.count_files(kConfig), 3u);
  EXPECT_EQ(*index.count_files(kOtherConfig), 1u);
}

TEST_F(LocalIndexTest, CleanupCandidatesAreRowsBackedUpStrictlyBeforeTheThreshold) {
  auto index = open();
  auto with_sync = [](std::string path, std::optional<DateTime> synced) {
    auto f = file(std::move(path));
    f.synced_at = synced;
    return f;
  };
  ASSERT_TRUE(index.upsert_file(with_sync("/z-early", kTime - std::chrono::hours(1))));
  ASSERT_TRUE(index.upsert_file(with_sync("/a-just-before", kTime - nanoseconds(1))));
  // Subtracting the whole fraction leaves 08:30:00 sharp, whose shortest text has no fraction
  // while the threshold's has nine digits; the order has to hold between the two. A row exactly at
  // the threshold is no candidate, and neither is one without a sync time.
  ASSERT_TRUE(index.upsert_file(with_sync("/m-fraction-before", kTime - nanoseconds(1'234'567))));
  ASSERT_TRUE(index.upsert_file(with_sync("/at-threshold", kTime)));
  ASSERT_TRUE(index.upsert_file(with_sync("/after", kTime + nanoseconds(1))));
  ASSERT_TRUE(index.upsert_file(with_sync("/never", std::nullopt)));
  auto rows = index.cleanup_candidates(kConfig, kTime);
  ASSERT_TRUE(rows);
  EXPECT_EQ(paths_of(*rows), (std::vector<std::string>{"/a-just-before", "/m-fraction-before", "/z-early"}));
}

TEST_F(LocalIndexTest, CopiesShareOneConnectionAcrossThreads) {
  auto index = open();
  std::vector<std::thread> threads;
  // The capture copies the index, and the copies work on one connection, so calls from the four
  // threads must not get in each other's way. upsert_file is callable on a const copy.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([copy = index, t] {
      for (int i = 0; i < 200; ++i) {
        auto r = copy.upsert_file(file("/t" + std::to_string(t) + "/" + std::to_string(i)));
        ASSERT_TRUE(r) << r.error().to_string();
        // Checks only that the read succeeds: the row may not be there yet, as thread 0 writes it
        // at its own pace.
        ASSERT_TRUE(copy.get_file(kConfig, "/t0/0"));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(index.list_files_with_prefix(kConfig, "/t")->size(), 800u);
}

}  // namespace
}  // namespace vm
