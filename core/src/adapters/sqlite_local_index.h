#pragma once
// The local index: one SQLite file (`local_index.db` in the data directory) with one row per
// file of each backup configuration, as the folder scan last saw it and as the backup last
// recorded it. Opened once at start-up; copies share one connection, so every statement
// runs alone and callers on other threads wait for it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/sqlite/migrations.h"
#include "adapters/sqlite/sqlite.h"
#include "api_types/date_time.h"
#include "api_types/uuid.h"
#include "base/bytes.h"
#include "base/result.h"

namespace vm {

// One row of the table `files`, field for field.
struct IndexedFile {
  Uuid backup_config_id;
  std::string path;
  std::int64_t size = 0;
  DateTime mtime{};
  std::optional<std::string> content_hash;  // never written with a value
  Bytes encrypted_name;
  Bytes encrypted_name_nonce;
  Bytes blind_index;
  std::optional<Uuid> remote_file_id;
  std::optional<std::int32_t> last_backed_up_version;
  std::optional<DateTime> synced_at;

  bool operator==(const IndexedFile&) const = default;
};

// What tells a changed file from an unchanged one.
struct FileStamp {
  std::int64_t size = 0;
  DateTime mtime{};
  bool backed_up = false;  // it has a backed-up version and a synced time
};

// The schema's migrations, oldest first: 1 "initial" (the table and two indexes) and
// 2 "cleanup index" (the partial index on `synced_at`).
std::span<const sqlite::Migration> local_index_migrations();

// Internal "SQLite error: {SQLite's text}", the SQLite error as source.
StorageError map_sqlite_error(const sqlite::Error& error);

// Decodes the current row of a statement that selected every column of `files`. A bad UUID
// or date-time text is Internal "Invalid UUID in {column}: ..." / "Invalid datetime in
// {column}: ..." (no source); a column that cannot be read at all goes through
// map_sqlite_error.
StorageResult<IndexedFile> row_to_indexed_file(const sqlite::Statement& row);

// A file's backup, as mark_backed_up records it.
struct BackedUpFile {
  std::string path;
  std::int32_t version = 0;
  Uuid remote_file_id;
};

class SqliteLocalIndex {
 public:
  // Creates the file's folder when needed, opens (or creates) the database in WAL mode and
  // brings the schema up to date. Failures, all Internal and leaving nothing open:
  //  - the folder cannot be created: the I/O error's text;
  //  - the file cannot be opened or is not a database: "Failed to open SQLite database: ...";
  //  - the schema cannot be brought up to date (a changed migration, an unknown applied
  //    version, another program's tables, a migration that fails): "Failed to run SQLite
  //    migrations: ...". A database refused this way is left as it was.
  static StorageResult<SqliteLocalIndex> open(const std::filesystem::path& path);

  // The row of (configuration, path), compared byte for byte.
  StorageResult<std::optional<IndexedFile>> get_file(const Uuid& backup_config_id, std::string_view path) const;
  // Only the size and modification time of that row: what a folder scan compares, without
  // decoding the rest.
  StorageResult<std::optional<FileStamp>> get_stamp(const Uuid& backup_config_id, std::string_view path) const;
  // get_stamp for each path, in order, in one read of the database: one lock taken for many
  // lookups instead of one each (the locks were a tenth of a no-change scan's time).
  StorageResult<std::vector<std::optional<FileStamp>>> get_stamps(const Uuid& backup_config_id,
                                                                  std::span<const std::string_view> paths) const;

  // Inserts the row, or refreshes an existing one: size, mtime, hash, encrypted name, nonce,
  // blind index and synced_at are replaced (an absent synced_at clears it); remote_file_id
  // and last_backed_up_version are kept when the record leaves them absent.
  StorageResult<void> upsert_file(const IndexedFile& file) const;
  // upsert_file for each row in order, in one transaction: one commit for them all. The first
  // failing row ends it; the rows before it stay written.
  StorageResult<void> upsert_files(std::span<const IndexedFile> files) const;

  // The configuration's rows whose path begins with `prefix` (letters A-Z match either case;
  // every other character, "%" and "_" included, only itself), ordered by path.
  StorageResult<std::vector<IndexedFile>> list_files_with_prefix(const Uuid& backup_config_id,
                                                                 std::string_view prefix) const;
  // Of those rows, only the ones without a finished backup (no version or no synced_at),
  // ordered by path: the rest are neither read nor decoded, so a folder that is backed up
  // whole costs one pass over the index's rows instead of all of them in memory.
  StorageResult<std::vector<IndexedFile>> list_not_backed_up_with_prefix(const Uuid& backup_config_id,
                                                                         std::string_view prefix) const;

  // Records a backup of the row: version, remote file id and synced_at = now. NotFound "File
  // not found in local index: {path}" when there is no such row.
  StorageResult<void> mark_backed_up(const Uuid& backup_config_id, std::string_view path, std::int32_t version,
                                     const Uuid& remote_file_id) const;

  // mark_backed_up for each file in order, in one transaction: one commit for them all. The
  // paths that have no row are returned. The first failing statement ends it; the rows
  // before it stay marked.
  StorageResult<std::vector<std::string>> mark_backed_up_all(const Uuid& backup_config_id,
                                                             std::span<const BackedUpFile> files) const;

  // Deletes the configuration's rows under `prefix` (matched as list_files_with_prefix does)
  // whose path is not exactly one of `seen_paths`; returns how many it deleted. Not atomic:
  // deletions made before a failing statement stay.
  StorageResult<std::uint64_t> remove_missing(const Uuid& backup_config_id, std::string_view prefix,
                                              std::span<const std::string> seen_paths) const;

  // How many rows the configuration has.
  StorageResult<std::uint64_t> count_files(const Uuid& backup_config_id) const;
  // Whether it has any, without counting them.
  StorageResult<bool> has_files(const Uuid& backup_config_id) const;

  // Rows backed up strictly before `before`, ordered by path.
  StorageResult<std::vector<IndexedFile>> cleanup_candidates(const Uuid& backup_config_id, DateTime before) const;

  // How long a statement waits for the connection before it fails.
  static constexpr std::chrono::seconds kAcquireTimeout{30};

 private:
  // The rows under `prefix` that `sql` selects, with the configuration and the LIKE pattern
  // bound to ?1 and ?2.
  StorageResult<std::vector<IndexedFile>> rows_with_prefix(std::string_view sql, const Uuid& backup_config_id,
                                                           std::string_view prefix) const;
  struct Pool;
  explicit SqliteLocalIndex(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<Pool> pool_;
};

}  // namespace vm
