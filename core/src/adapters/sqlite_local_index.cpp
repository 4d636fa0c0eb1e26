/*
 * Keeps one row per backup configuration and file path in a SQLite table: size, times, encrypted
 * name and how far the file is backed up. Opening prepares the file's permissions, checks the
 * schema, sets the connection up and migrates it, in that order, then hands the connection to the
 * pool. The other methods turn ids and times into the text form the table stores, borrow that
 * connection for the whole operation, run cached statements on it and decode the rows. Failures
 * from the SQLite layer become StorageError values on the way out, so callers see one error type.
 */
#include "adapters/sqlite_local_index.h"

#include "adapters/sqlite/index_time.h"

#include <sqlite3.h>

#include <mutex>
#include <unordered_set>

#include "adapters/posix_file.h"
#include "runtime/timed_mutex.h"

namespace vm {
namespace {

// Lines end in CR LF: the recorded checksums cover these exact bytes.
constexpr std::string_view kInitialSql =
    "CREATE TABLE IF NOT EXISTS files (\r\n"
    "    backup_config_id TEXT NOT NULL,\r\n"
    "    path TEXT NOT NULL,\r\n"
    "    size INTEGER NOT NULL,\r\n"
    "    mtime TEXT NOT NULL,\r\n"
    "    content_hash TEXT,\r\n"
    "    encrypted_name BLOB NOT NULL,\r\n"
    "    encrypted_name_nonce BLOB NOT NULL,\r\n"
    "    blind_index BLOB NOT NULL,\r\n"
    "    remote_file_id TEXT,\r\n"
    "    last_backed_up_version INTEGER,\r\n"
    "    synced_at TEXT,\r\n"
    "    PRIMARY KEY (backup_config_id, path)\r\n"
    ");\r\n"
    "\r\n"
    "CREATE INDEX IF NOT EXISTS idx_files_config_prefix ON files(backup_config_id, path);\r\n"
    "CREATE INDEX IF NOT EXISTS idx_files_blind_index ON files(backup_config_id, blind_index);\r\n";

// A partial index holding just the rows with a sync time. SQLite uses such an index when the
// query's own condition implies the index's, which is why the cleanup query spells out "synced_at
// IS NOT NULL" too.
constexpr std::string_view kCleanupIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_files_synced_at ON files(backup_config_id, synced_at)\r\n"
    "    WHERE synced_at IS NOT NULL;\r\n";

// The schema as numbered steps in ascending order. A later schema change belongs in a new entry:
// the text of an entry already applied to a database is covered by the checksum recorded for it.
constexpr sqlite::Migration kMigrations[] = {
    {1, "initial", kInitialSql},
    {2, "cleanup index", kCleanupIndexSql},
};

// Selecting * is enough because the rows are decoded by column name, so the order of the columns
// in the table does not matter.
constexpr std::string_view kGetFile = "SELECT * FROM files WHERE backup_config_id = ?1 AND path = ?2";
// Here backed_up is 0 or 1, never NULL, since IS NOT NULL has no third answer. It needs both a
// version and a sync time, the exact opposite of the condition in kListNotBackedUpWithPrefix; the
// two have to change together.
constexpr std::string_view kGetStamp =
    "SELECT size, mtime, last_backed_up_version IS NOT NULL AND synced_at IS NOT NULL AS backed_up FROM files "
    "WHERE backup_config_id = ?1 AND path = ?2";
// On a conflict the stored remote id and version survive when the new row brings none, but
// synced_at is overwritten even by NULL. A row with version 3 and a sync time, upserted with
// neither, keeps version 3 and loses the time: it counts as not backed up, yet still knows its
// remote file.
constexpr std::string_view kUpsertFile =
    "INSERT INTO files (backup_config_id, path, size, mtime, content_hash, encrypted_name, "
    "encrypted_name_nonce, "
    "blind_index, remote_file_id, last_backed_up_version, synced_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)\n"
    "ON CONFLICT(backup_config_id, path) DO UPDATE SET\n"
    "size = excluded.size,\n"
    "mtime = excluded.mtime,\n"
    "content_hash = excluded.content_hash,\n"
    "encrypted_name = excluded.encrypted_name,\n"
    "encrypted_name_nonce = excluded.encrypted_name_nonce,\n"
    "blind_index = excluded.blind_index,\n"
    "remote_file_id = COALESCE(excluded.remote_file_id, files.remote_file_id),\n"
    "last_backed_up_version = COALESCE(excluded.last_backed_up_version, files.last_backed_up_version),\n"
    "synced_at = excluded.synced_at";
// The prefix is bound as a LIKE pattern with its "%", "_" and "\" escaped; LIKE folds only
// the ASCII letters, which is the prefix rule.
constexpr std::string_view kListWithPrefix =
    "SELECT * FROM files WHERE backup_config_id = ?1 AND path LIKE ?2 ESCAPE '\\' ORDER BY path";
constexpr std::string_view kListNotBackedUpWithPrefix =
    "SELECT * FROM files WHERE backup_config_id = ?1 AND path LIKE ?2 ESCAPE '\\' AND "
    "(last_backed_up_version IS NULL OR synced_at IS NULL) ORDER BY path";
// The numbering puts the new values first and the key last, unlike the other statements, where ?1
// is the configuration; mark_row binds in this order.
constexpr std::string_view kMarkBackedUp =
    "UPDATE files SET last_backed_up_version = ?1, remote_file_id = ?2, synced_at = ?3 "
    "WHERE backup_config_id = ?4 AND path = ?5";
// Has the same condition as kPathsWithPrefix, so both branches of remove_missing cover the same
// set of rows.
constexpr std::string_view kDeleteAllWithPrefix =
    "DELETE FROM files WHERE backup_config_id = ?1 AND path LIKE ?2 ESCAPE '\\'";
constexpr std::string_view kPathsWithPrefix =
    "SELECT path FROM files WHERE backup_config_id = ?1 AND path LIKE ?2 ESCAPE '\\'";
constexpr std::string_view kDeleteFile = "DELETE FROM files WHERE backup_config_id = ?1 AND path = ?2";
constexpr std::string_view kCountFiles = "SELECT count(*) AS n FROM files WHERE backup_config_id = ?1";
// EXISTS stops at the first matching row, so it does not walk a large configuration as count(*)
// does. Both name their result n, the column number_of reads.
constexpr std::string_view kHasFiles = "SELECT EXISTS (SELECT 1 FROM files WHERE backup_config_id = ?1) AS n";
// The times are compared as text, so this relies on format_index_time writing times whose text
// order is their time order. The comparison is strict: a row synced exactly at the threshold is
// not a candidate.
constexpr std::string_view kCleanupCandidates =
    "SELECT * FROM files WHERE backup_config_id = ?1 AND synced_at IS NOT NULL AND synced_at < ?2 ORDER BY "
    "path";

// Builds the pattern for "starts with prefix": "a_b" becomes "a\_b%", so the underscore matches
// only itself. An empty prefix gives "%", which matches every path of the configuration. The
// backslash must be escaped as well because the queries name it as their ESCAPE character.
std::string like_prefix(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 1);
  for (char c : prefix) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

// Why a text is not a hyphenated UUID, for the row decoding errors.
std::string uuid_problem(std::string_view text) {
  // Checked first, so that the loop below can take the positions of the hyphens as fixed.
  if (text.size() != 36)
    return "expected 36 characters (8-4-4-4-12 hexadecimal digits), found " + std::to_string(text.size());
  // The hyphens of 8-4-4-4-12 fall at indexes 8, 13, 18 and 23. Messages count from 1, so a wrong
  // character at index 8 is reported as position 9.
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash && c != '-') return "expected '-' at position " + std::to_string(i + 1);
    if (!dash && !hex)
      return "invalid character at position " + std::to_string(i + 1) + ", expected a hexadecimal digit";
  }
  // Reached when the length, hyphens and digits are all as expected but the parser still refused
  // the text.
  return "not a UUID";
}

// The column name serves only the message; the problem is worked out after the parse has failed,
// so a valid id costs no second pass.
StorageResult<Uuid> decode_uuid(std::string_view text, std::string_view column) {
  if (auto u = Uuid::parse_hyphenated(text)) return *u;
  return std::unexpected(StorageError::internal("Invalid UUID in " + std::string(column) + ": " + uuid_problem(text)));
}

StorageResult<DateTime> decode_time(std::string_view text, std::string_view column) {
  auto t = parse_index_time(text);
  if (!t)
    return std::unexpected(StorageError::internal("Invalid datetime in " + std::string(column) + ": " + t.error()));
  return *t;
}

// Carries a result across from the SQLite layer's error type to StorageError. A text view read
// from a row is passed on as a view, not copied, so it has to be used before the statement steps
// again or goes.
template <class T>
StorageResult<T> column(sqlite::Result<T> r) {
  if (!r) return std::unexpected(map_sqlite_error(r.error()));
  return std::move(*r);
}

// The void case needs its own overload, as there is no value to move out.
StorageResult<void> column(sqlite::Result<void> r) {
  if (!r) return std::unexpected(map_sqlite_error(r.error()));
  return {};
}

// The returned value views the string inside `s`, so `s` has to outlive its use in the binding;
// none becomes a bound NULL.
sqlite::Statement::Value optional_text(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return std::string_view(*s);
}

// The cached statement for `sql` with `values` bound to ?1, ?2, ...
StorageResult<sqlite::Statement> prepared(sqlite::Connection& c, std::string_view sql,
                                          std::initializer_list<sqlite::Statement::Value> values) {
  // The callers keep the strings behind the bound views in variables that outlive the statement.
  // Since one use of a given text may be alive at a time, a caller that runs the same SQL in a
  // loop lets each statement go before asking for the next.
  auto st = column(c.prepare(sql));
  if (!st) return std::unexpected(st.error());
  if (auto r = column(st->bind_all(values)); !r) return std::unexpected(r.error());
  return std::move(*st);
}

// Steps to the end and decodes each row. One row that cannot be decoded fails the whole listing
// rather than being left out of it; no rows at all give an empty vector.
StorageResult<std::vector<IndexedFile>> collect_rows(sqlite::Statement& st) {
  std::vector<IndexedFile> out;
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(map_sqlite_error(row.error()));
    if (!*row) return out;
    auto file = row_to_indexed_file(st);
    if (!file) return std::unexpected(file.error());
    out.push_back(std::move(*file));
  }
}

}  // namespace

// Holds the single connection and the mutex that serialises its use, which the Connection requires
// of its owner.
struct SqliteLocalIndex::Pool {
  explicit Pool(sqlite::Connection c) : connection(std::move(c)) {}

  // Runs `f` with the one connection once it is free.
  template <class F>
  auto use(F&& f) -> decltype(f(std::declval<sqlite::Connection&>())) {
    // The lock is held until `f` has returned, so statements and transactions created inside `f`
    // are gone before another thread gets the connection. What `f` returns must therefore not
    // borrow from the connection. The helpers take a Connection rather than the index, which lets
    // several of them run under one lock.
    std::unique_lock lock(mutex, std::defer_lock);
    // A timeout is reported with SQLITE_BUSY, the code SQLite itself uses for a lock it could not
    // get.
    if (!lock.try_lock_for(kAcquireTimeout))
      return std::unexpected(
          map_sqlite_error(sqlite::Error{SQLITE_BUSY, "timed out waiting for the index connection"}));
    return f(connection);
  }

  TimedMutex mutex;
  sqlite::Connection connection;
};

std::span<const sqlite::Migration> local_index_migrations() { return kMigrations; }

// SQLite's text goes into the message, and the error itself is kept as the cause, so the result
// code is not lost.
StorageError map_sqlite_error(const sqlite::Error& error) {
  return StorageError::internal("SQLite error: " + error.message, error.as_cause());
}

StorageResult<IndexedFile> row_to_indexed_file(const sqlite::Statement& row) {
  // A text column decoded with `decode`; NULL gives none.
  auto decoded = [&row](std::string_view name,
                        auto decode) -> StorageResult<std::optional<typename decltype(decode({}, {}))::value_type>> {
    auto text = column(row.optional_text(name));
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::nullopt;
    auto value = decode(**text, name);
    if (!value) return std::unexpected(value.error());
    return std::move(*value);
  };
  // Code 0 marks the error as coming from this layer and not from SQLite.
  auto required = [](std::string_view name) {
    return sqlite::Error{0, "column `" + std::string(name) + "` is NULL, expected TEXT"};
  };

  IndexedFile f;
  // `decoded` has two levels: an error when the text is unreadable, and an empty optional when the
  // column is NULL. The configuration id and mtime turn the empty case into an error, while the
  // remote id and sync time keep it as none. With several bad columns, the first one in the order
  // of this function is reported.
  auto config_id = decoded("backup_config_id", decode_uuid);
  if (!config_id) return std::unexpected(config_id.error());
  if (!*config_id) return std::unexpected(map_sqlite_error(required("backup_config_id")));
  f.backup_config_id = **config_id;
  auto remote = decoded("remote_file_id", decode_uuid);
  if (!remote) return std::unexpected(remote.error());
  f.remote_file_id = *remote;
  auto synced = decoded("synced_at", decode_time);
  if (!synced) return std::unexpected(synced.error());
  f.synced_at = *synced;
  auto mtime = decoded("mtime", decode_time);
  if (!mtime) return std::unexpected(mtime.error());
  if (!*mtime) return std::unexpected(map_sqlite_error(required("mtime")));
  f.mtime = **mtime;

  auto path = column(row.text("path"));
  if (!path) return std::unexpected(path.error());
  // Copied into the row's own string, as the view belongs to the statement and the next step ends
  // it.
  f.path = *path;
  auto size = column(row.integer("size"));
  if (!size) return std::unexpected(size.error());
  f.size = *size;
  auto hash = column(row.optional_text("content_hash"));
  if (!hash) return std::unexpected(hash.error());
  if (*hash) f.content_hash = std::string(**hash);
  // The three blobs are required, so a NULL in one of them fails the row.
  for (auto [name, out] :
       {std::pair{"encrypted_name", &f.encrypted_name}, std::pair{"encrypted_name_nonce", &f.encrypted_name_nonce},
        std::pair{"blind_index", &f.blind_index}}) {
    auto bytes = column(row.blob(name));
    if (!bytes) return std::unexpected(bytes.error());
    *out = std::move(*bytes);
  }
  // SQLite integers have 64 bits and the field has 32. A stored 2147483648 is refused here; a
  // plain cast would turn it into -2147483648.
  auto version = column(row.optional_integer("last_backed_up_version"));
  if (!version) return std::unexpected(version.error());
  if (*version) {
    if (**version < INT32_MIN || **version > INT32_MAX)
      return std::unexpected(
          map_sqlite_error(sqlite::Error{0, "column `last_backed_up_version` holds " + std::to_string(**version) +
                                                ", out of range for a 32-bit integer"}));
    f.last_backed_up_version = static_cast<std::int32_t>(**version);
  }
  return f;
}

// Prepares the file before SQLite opens it, so that SQLite finds one with private permissions
// instead of creating its own with the default mode. Any failure on the way returns before a pool
// exists.
StorageResult<SqliteLocalIndex> SqliteLocalIndex::open(const std::filesystem::path& path) {
  if (path.has_parent_path())
    if (auto ec = create_private_folders(path.parent_path())) return std::unexpected(storage_error_from_display(ec));
  // The index holds the plaintext path of every backed-up file. SQLite gives the journal
  // files it makes beside the database the database's own mode, so a private database
  // keeps them private too; ones left by an earlier run are taken to 0600 as well.
  if (auto ec = make_private_file(path)) return std::unexpected(storage_error_from_display(ec));
  // Only journals already present are touched. symlink_status looks at the entry itself and not at
  // its target, so a link whose target is gone still counts as present.
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    std::filesystem::path journal = path;
    journal += std::string(suffix);
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(journal, ec)))
      if (auto e = make_private_file(journal)) return std::unexpected(storage_error_from_display(e));
  }
  // Two wordings tell the caller which stage failed. A refused journal mode or setting counts as a
  // failure to open.
  auto open_failed = [](const sqlite::Error& e) {
    return StorageError::internal("Failed to open SQLite database: " + e.message, e.as_cause());
  };
  auto migrations_failed = [](const sqlite::Error& e) {
    return StorageError::internal("Failed to run SQLite migrations: " + e.message, e.as_cause());
  };

  auto connection = sqlite::Connection::open(path.string());
  if (!connection) return std::unexpected(open_failed(connection.error()));
  // Reading the schema is where a file that is not a database shows itself, before anything
  // could be written to it.
  if (auto r = connection->execute("SELECT count(*) FROM sqlite_schema"); !r)
    return std::unexpected(open_failed(r.error()));
  // Planned before the switch to WAL, because that mode is stored in the database file: when the
  // plan fails, this function returns without having changed the mode.
  auto plan = sqlite::plan_migrations(*connection, kMigrations);
  if (!plan) return std::unexpected(migrations_failed(plan.error()));

  auto mode = connection->pragma("journal_mode = WAL");
  if (!mode) return std::unexpected(open_failed(mode.error()));
  // SQLite does not fail when it cannot change the mode; it answers with the mode still in force,
  // so the answer has to be compared.
  if (*mode != "wal")
    return std::unexpected(open_failed(sqlite::Error{0, "journal mode WAL refused (mode is " + *mode + ")"}));
  // WAL with NORMAL sync cannot corrupt the file; a power cut may lose the last commits, which
  // the next scan restores. A page cache of 16 MiB instead of 2 MiB: a row's blind index lands
  // anywhere in its index, and with a cache smaller than that index every new row read a page
  // back from the file.
  for (auto setting : {"synchronous = NORMAL", "busy_timeout = 5000", "cache_size = -16384"})
    if (auto r = connection->pragma(setting); !r) return std::unexpected(open_failed(r.error()));

  // Runs after the settings, so that busy_timeout already applies: a migration can wait up to 5
  // seconds for another connection's lock instead of failing at once.
  if (auto r = sqlite::apply_migrations(*connection, *plan); !r) return std::unexpected(migrations_failed(r.error()));
  return SqliteLocalIndex(std::make_shared<Pool>(std::move(*connection)));
}

namespace {

// The row of (configuration, path) that `sql` selects, read by `decode`; none when there is none.
template <class T>
StorageResult<std::optional<T>> row_of(sqlite::Connection& c, std::string_view sql, std::string_view config_id,
                                       std::string_view path, StorageResult<T> (*decode)(const sqlite::Statement&)) {
  // The two columns are the table's primary key, so at most one row matches and one step is
  // enough. The row is decoded while the statement is still on it; leaving the function resets the
  // statement for the next call.
  auto st = prepared(c, sql, {config_id, path});
  if (!st) return std::unexpected(st.error());
  auto row = column(st->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  auto decoded = decode(*st);
  if (!decoded) return std::unexpected(decoded.error());
  return std::optional<T>(std::move(*decoded));
}

// Reads just the three columns of kGetStamp, which spares a lookup the blobs and ids of a full
// row. A NULL mtime is an error here too.
StorageResult<FileStamp> row_to_stamp(const sqlite::Statement& row) {
  auto size = column(row.integer("size"));
  if (!size) return std::unexpected(size.error());
  auto mtime = column(row.text("mtime"));
  if (!mtime) return std::unexpected(mtime.error());
  auto time = decode_time(*mtime, "mtime");
  if (!time) return std::unexpected(time.error());
  auto backed_up = column(row.integer("backed_up"));
  if (!backed_up) return std::unexpected(backed_up.error());
  return FileStamp{*size, *time, *backed_up != 0};
}

}  // namespace

StorageResult<std::optional<IndexedFile>> SqliteLocalIndex::get_file(const Uuid& backup_config_id,
                                                                     std::string_view path) const {
  auto id = backup_config_id.to_string();
  return pool_->use([&](sqlite::Connection& c) { return row_of(c, kGetFile, id, path, row_to_indexed_file); });
}

StorageResult<std::optional<FileStamp>> SqliteLocalIndex::get_stamp(const Uuid& backup_config_id,
                                                                    std::string_view path) const {
  auto id = backup_config_id.to_string();
  return pool_->use([&](sqlite::Connection& c) { return row_of(c, kGetStamp, id, path, row_to_stamp); });
}

// Answers by position: the result at index i belongs to paths[i], with none where the index has no
// such row, and a repeated path gets its stamp repeated.
StorageResult<std::vector<std::optional<FileStamp>>> SqliteLocalIndex::get_stamps(
    const Uuid& backup_config_id, std::span<const std::string_view> paths) const {
  auto id = backup_config_id.to_string();
  return pool_->use([&](sqlite::Connection& c) -> StorageResult<std::vector<std::optional<FileStamp>>> {
    // One read transaction around the loop gives all lookups the same snapshot of the table and
    // saves starting one per path. An early return rolls it back, which loses nothing as it only
    // reads.
    auto transaction = column(sqlite::Transaction::begin(c));
    if (!transaction) return std::unexpected(transaction.error());
    std::vector<std::optional<FileStamp>> stamps;
    stamps.reserve(paths.size());
    for (std::string_view path : paths) {
      auto stamp = row_of(c, kGetStamp, id, path, row_to_stamp);
      if (!stamp) return std::unexpected(stamp.error());
      stamps.push_back(std::move(*stamp));
    }
    if (auto committed = column(transaction->commit()); !committed) return std::unexpected(committed.error());
    return stamps;
  });
}

namespace {

// The writing counterpart of row_to_indexed_file: ids and times become the texts that function
// parses back, and absent values become NULL. Inserts or updates, depending on whether the key is
// already there.
StorageResult<void> upsert_row(sqlite::Connection& c, const IndexedFile& f) {
  auto id = f.backup_config_id.to_string();
  auto mtime = format_index_time(f.mtime);
  // Declared outside the call that binds them, because optional_text views these strings;
  // temporaries would be gone before the statement runs.
  std::optional<std::string> remote, synced;
  if (f.remote_file_id) remote = f.remote_file_id->to_string();
  if (f.synced_at) synced = format_index_time(*f.synced_at);
  sqlite::Statement::Value version = nullptr;
  if (f.last_backed_up_version) version = std::int64_t{*f.last_backed_up_version};
  auto st = prepared(c, kUpsertFile,
                     {std::string_view(id), std::string_view(f.path), f.size, std::string_view(mtime),
                      optional_text(f.content_hash), std::span(f.encrypted_name), std::span(f.encrypted_name_nonce),
                      std::span(f.blind_index), optional_text(remote), version, optional_text(synced)});
  if (!st) return std::unexpected(st.error());
  return column(st->run());
}

}  // namespace

StorageResult<void> SqliteLocalIndex::upsert_file(const IndexedFile& f) const {
  // A single statement outside a transaction commits by itself, so none is opened here.
  return pool_->use([&](sqlite::Connection& c) { return upsert_row(c, f); });
}

StorageResult<void> SqliteLocalIndex::upsert_files(std::span<const IndexedFile> files) const {
  // Returns before waiting for the connection or opening a transaction.
  if (files.empty()) return {};
  return pool_->use([&](sqlite::Connection& c) -> StorageResult<void> {
    // IMMEDIATE takes SQLite's write lock at the start, so a conflict with another writer shows up
    // here and not partway through the rows.
    auto transaction = column(sqlite::Transaction::begin(c, "IMMEDIATE"));
    if (!transaction) return std::unexpected(transaction.error());
    // Starts as success and holds the first failure. If the third of five files fails, the first
    // two are committed, the last two are not tried and the caller gets the third file's error.
    StorageResult<void> outcome;
    for (const auto& f : files)
      if (outcome = upsert_row(c, f); !outcome) break;
    // The rows before a failing one stay written, as one statement at a time would leave them.
    auto committed = column(transaction->commit());
    // The row's error takes precedence over one from the commit, as it came first.
    if (!outcome) return outcome;
    return committed;
  });
}

// Shared by the two listings. `sql` has to take the configuration as ?1 and the pattern as ?2, and
// select the columns row_to_indexed_file reads.
StorageResult<std::vector<IndexedFile>> SqliteLocalIndex::rows_with_prefix(std::string_view sql,
                                                                           const Uuid& backup_config_id,
                                                                           std::string_view prefix) const {
  auto id = backup_config_id.to_string();
  auto pattern = like_prefix(prefix);
  return pool_->use([&](sqlite::Connection& c) -> StorageResult<std::vector<IndexedFile>> {
    auto st = prepared(c, sql, {std::string_view(id), std::string_view(pattern)});
    if (!st) return std::unexpected(st.error());
    return collect_rows(*st);
  });
}

StorageResult<std::vector<IndexedFile>> SqliteLocalIndex::list_files_with_prefix(const Uuid& backup_config_id,
                                                                                 std::string_view prefix) const {
  return rows_with_prefix(kListWithPrefix, backup_config_id, prefix);
}

// Lists rows lacking a version, a sync time or both, so a file backed up once and upserted since
// without a sync time appears again.
StorageResult<std::vector<IndexedFile>> SqliteLocalIndex::list_not_backed_up_with_prefix(
    const Uuid& backup_config_id, std::string_view prefix) const {
  return rows_with_prefix(kListNotBackedUpWithPrefix, backup_config_id, prefix);
}

namespace {

// Whether the row was there to mark.
StorageResult<bool> mark_row(sqlite::Connection& c, std::string_view config_id, std::string_view path,
                             std::int32_t version, const Uuid& remote_file_id, std::string_view now) {
  auto remote = remote_file_id.to_string();
  auto st = prepared(c, kMarkBackedUp, {std::int64_t{version}, std::string_view(remote), now, config_id, path});
  if (!st) return std::unexpected(st.error());
  if (auto r = column(st->run()); !r) return std::unexpected(r.error());
  // An UPDATE counts the rows it matched, even when the values stay the same, so 0 means that no
  // row has this key. It has to be read before another change is made on the connection.
  return c.changes() != 0;
}

}  // namespace

// Updates an existing row and never inserts one: the version and remote id alone would not fill
// the required columns. A path without a row is reported as not found.
StorageResult<void> SqliteLocalIndex::mark_backed_up(const Uuid& backup_config_id, std::string_view path,
                                                     std::int32_t version, const Uuid& remote_file_id) const {
  auto now = format_index_time(DateTime::now());
  auto id = backup_config_id.to_string();
  return pool_->use([&](sqlite::Connection& c) -> StorageResult<void> {
    auto marked = mark_row(c, id, path, version, remote_file_id, now);
    if (!marked) return std::unexpected(marked.error());
    if (!*marked)
      return std::unexpected(StorageError::not_found("File not found in local index: " + std::string(path)));
    return {};
  });
}

// Unlike mark_backed_up, a path without a row is not an error here: it is collected, and the rest
// are still marked. The returned list holds those paths, in the order given, and is empty when
// every file had its row.
StorageResult<std::vector<std::string>> SqliteLocalIndex::mark_backed_up_all(
    const Uuid& backup_config_id, std::span<const BackedUpFile> files) const {
  if (files.empty()) return {};
  // Taken once, so all rows of the batch carry the same sync time.
  auto now = format_index_time(DateTime::now());
  auto id = backup_config_id.to_string();
  return pool_->use([&](sqlite::Connection& c) -> StorageResult<std::vector<std::string>> {
    auto transaction = column(sqlite::Transaction::begin(c, "IMMEDIATE"));
    if (!transaction) return std::unexpected(transaction.error());
    std::vector<std::string> without_row;
    StorageResult<bool> marked;
    for (const auto& f : files) {
      if (marked = mark_row(c, id, f.path, f.version, f.remote_file_id, now); !marked) break;
      if (!*marked) without_row.push_back(f.path);
    }
    // The rows before a failing one stay marked, as one statement at a time would leave them.
    auto committed = column(transaction->commit());
    // Checked after the commit, so that the rows marked so far are kept. The list of missing rows
    // is returned only when both the marking and the commit succeeded.
    if (!marked) return std::unexpected(marked.error());
    if (!committed) return std::unexpected(committed.error());
    return without_row;
  });
}

namespace {

// For queries that yield exactly one row, as count(*) and EXISTS do even on an empty table. That
// is why the step is checked for an error but not for whether a row came.
StorageResult<std::int64_t> number_of(sqlite::Connection& c, std::string_view sql, std::string_view config_id) {
  auto st = prepared(c, sql, {config_id});
  if (!st) return std::unexpected(st.error());
  if (auto row = column(st->step()); !row) return std::unexpected(row.error());
  return column(st->integer("n"));
}

}  // namespace

StorageResult<std::uint64_t> SqliteLocalIndex::count_files(const Uuid& backup_config_id) const {
  auto id = backup_config_id.to_string();
  return pool_->use([&](sqlite::Connection& c) -> StorageResult<std::uint64_t> {
    auto n = number_of(c, kCountFiles, id);
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint64_t>(*n);
  });
}

StorageResult<bool> SqliteLocalIndex::has_files(const Uuid& backup_config_id) const {
  auto id = backup_config_id.to_string();
  return pool_->use([&](sqlite::Connection& c) -> StorageResult<bool> {
    auto n = number_of(c, kHasFiles, id);
    if (!n) return std::unexpected(n.error());
    return *n != 0;
  });
}

// Removes the rows under `prefix` whose path is not in `seen_paths` and returns how many. With
// rows a, b and c under the prefix and a and c seen, b is deleted and the result is 1.
StorageResult<std::uint64_t> SqliteLocalIndex::remove_missing(const Uuid& backup_config_id, std::string_view prefix,
                                                              std::span<const std::string> seen_paths) const {
  auto id = backup_config_id.to_string();
  auto pattern = like_prefix(prefix);
  return pool_->use([&](sqlite::Connection& c) -> StorageResult<std::uint64_t> {
    // With nothing seen, every row under the prefix is missing, so a single DELETE replaces the
    // listing.
    if (seen_paths.empty()) {
      auto st = prepared(c, kDeleteAllWithPrefix, {std::string_view(id), std::string_view(pattern)});
      if (!st) return std::unexpected(st.error());
      if (auto r = column(st->run()); !r) return std::unexpected(r.error());
      return static_cast<std::uint64_t>(c.changes());
    }

    // Only the rows to remove are copied out of the listing (in a re-run without changes,
    // none of them); they go once it is over, as a table changed under a running query may
    // skip or repeat rows.
    std::unordered_set<std::string_view> seen;
    // The set views the caller's strings and copies none of them; they stay alive for the whole
    // call.
    seen.reserve(seen_paths.size());
    seen.insert(seen_paths.begin(), seen_paths.end());
    std::vector<std::string> missing;
    {
      // The inner block ends this statement, and with it the running query, before the deletes
      // begin.
      auto st = prepared(c, kPathsWithPrefix, {std::string_view(id), std::string_view(pattern)});
      if (!st) return std::unexpected(st.error());
      for (;;) {
        auto row = column(st->step());
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto path = column(st->text("path"));
        if (!path) return std::unexpected(path.error());
        // Compared byte for byte, although the prefix match folds ASCII letters: with only "A.txt"
        // seen, a row "a.txt" under the prefix is missing. The path is copied because the view
        // ends with the next step.
        if (!seen.contains(*path)) missing.emplace_back(*path);
      }
    }
    std::uint64_t removed = 0;
    for (const auto& path : missing) {
      auto st = prepared(c, kDeleteFile, {std::string_view(id), std::string_view(path)});
      if (!st) return std::unexpected(st.error());
      if (auto r = column(st->run()); !r) return std::unexpected(r.error());
      ++removed;
    }
    return removed;
  });
}

// Rows synced before the given time, ordered by path. Rows without a sync time are left out, so a
// file whose latest state is not backed up is not offered.
StorageResult<std::vector<IndexedFile>> SqliteLocalIndex::cleanup_candidates(const Uuid& backup_config_id,
                                                                             DateTime before) const {
  auto id = backup_config_id.to_string();
  auto threshold = format_index_time(before);
  return pool_->use([&](sqlite::Connection& c) -> StorageResult<std::vector<IndexedFile>> {
    auto st = prepared(c, kCleanupCandidates, {std::string_view(id), std::string_view(threshold)});
    if (!st) return std::unexpected(st.error());
    return collect_rows(*st);
  });
}

}  // namespace vm
