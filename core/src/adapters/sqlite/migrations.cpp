/*
 * Compares the migrations recorded in a database with the program's own list, then runs those that
 * are absent from the record. plan_migrations does all the checking inside one transaction and
 * only reads; apply_migrations trusts the plan and checks nothing again, so it must follow on the
 * same database. Each migration commits together with its record, so after a failure the next plan
 * starts from the last one that succeeded.
 */
#include "adapters/sqlite/migrations.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

#include "api_types/hex.h"

namespace vm::sqlite {
namespace {

std::string label(const Migration& m) {
  return "migration " + std::to_string(m.version) + " (" + std::string(m.description) + ")";
}

// Eight bytes show as 16 hex digits. The min matters because first() may not ask for more than the
// span holds, and a recorded checksum can have any length.
std::string hex_prefix(std::span<const std::uint8_t> bytes) {
  return hex_encode(bytes.first(std::min<std::size_t>(bytes.size(), 8))) + "...";
}

// Code 0 marks a refusal made here, not an error reported by SQLite.
Error failure(std::string text) { return Error{0, std::move(text)}; }

struct Applied {
  bool success;
  std::vector<std::uint8_t> checksum;
};

// count(*) yields one row even when nothing matches, so the value can be read without looking at
// what step returned.
Result<bool> table_exists(Connection& c, std::string_view name) {
  auto st = c.prepare("SELECT count(*) AS n FROM sqlite_schema WHERE type = 'table' AND name = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind(1, name); !r) return std::unexpected(r.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  auto n = st->integer("n");
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// Counts indexes, views and triggers as well as tables, but not SQLite's own objects. The
// underscore is escaped because LIKE takes a bare one for any character, which would also pass
// over a name such as "sqlitex".
Result<bool> schema_is_empty(Connection& c) {
  auto st = c.prepare("SELECT count(*) AS n FROM sqlite_schema WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  auto n = st->integer("n");
  if (!n) return std::unexpected(n.error());
  return *n == 0;
}

Result<std::map<std::int64_t, Applied>> read_applied(Connection& c) {
  auto st = c.prepare("SELECT version, success, checksum FROM " + std::string(kMigrationTable) + " ORDER BY version");
  if (!st) return std::unexpected(st.error());
  std::map<std::int64_t, Applied> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto version = st->integer("version");
    if (!version) return std::unexpected(version.error());
    auto success = st->integer("success");
    if (!success) return std::unexpected(success.error());
    auto checksum = st->blob("checksum");
    if (!checksum) return std::unexpected(checksum.error());
    // blob() returns a copy, so the checksum stays valid when the next step moves on from this
    // row.
    out[*version] = Applied{*success != 0, std::move(*checksum)};
  }
  return out;
}

}  // namespace

// SHA-384 gives 48 bytes. Even a changed space or line ending in `sql` gives another digest, so
// the text of a migration must stay as it is once it has been applied anywhere.
std::vector<std::uint8_t> migration_checksum(std::string_view sql) {
  std::vector<std::uint8_t> digest(48);
  unsigned int size = 0;
  EVP_Digest(sql.data(), sql.size(), digest.data(), &size, EVP_sha384(), nullptr);
  digest.resize(size);
  return digest;
}

Result<MigrationPlan> plan_migrations(Connection& c, std::span<const Migration> migrations) {
  // One read transaction, so that the checks see one state of the file.
  auto tx = Transaction::begin(c);
  if (!tx) return std::unexpected(tx.error());

  MigrationPlan plan;
  auto exists = table_exists(c, kMigrationTable);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    auto empty = schema_is_empty(c);
    if (!empty) return std::unexpected(empty.error());
    if (!*empty)
      return std::unexpected(failure("the database holds tables but no record of migrations (" +
                                     std::string(kMigrationTable) + " is missing): it was not made by this program"));
    plan.create_table = true;
    plan.pending.assign(migrations.begin(), migrations.end());
    // Returning without a commit lets `tx` roll back, which loses nothing because only reads took
    // place.
    return plan;
  }

  auto applied = read_applied(c);
  if (!applied) return std::unexpected(applied.error());
  // Goes through the record first, so a failed or unknown version is refused before any checksum
  // is compared.
  for (const auto& [version, record] : *applied) {
    if (!record.success)
      return std::unexpected(failure("migration " + std::to_string(version) +
                                     " is recorded as failed part-way; the database needs repair"));
    bool known =
        std::any_of(migrations.begin(), migrations.end(), [&](const Migration& m) { return m.version == version; });
    if (!known) {
      // back() is the newest only because the list is in increasing version order; an empty list
      // has no back().
      std::string newest = migrations.empty() ? "none" : std::to_string(migrations.back().version);
      return std::unexpected(failure("the database records applied migration " + std::to_string(version) +
                                     ", which this program does not have (its newest is " + newest + ")"));
    }
  }
  for (const auto& m : migrations) {
    auto it = applied->find(m.version);
    // Absence alone makes a migration pending, even below the highest applied version: with 1 and
    // 3 recorded and 1, 2, 3 known, 2 is pending.
    if (it == applied->end()) {
      plan.pending.push_back(m);
      continue;
    }
    auto expected = migration_checksum(m.sql);
    if (it->second.checksum != expected)
      return std::unexpected(failure(label(m) + " was applied from another text: recorded checksum " +
                                     hex_prefix(it->second.checksum) + ", this program's " + hex_prefix(expected)));
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return plan;
}

Result<void> apply_migrations(Connection& c, const MigrationPlan& plan) {
  // Runs outside the migrations' transactions. If a later step fails, the empty table stays, and
  // the next plan finds it and lists everything as pending.
  if (plan.create_table) {
    auto r = c.execute("CREATE TABLE IF NOT EXISTS " + std::string(kMigrationTable) +
                       " (\n"
                       "    version INTEGER PRIMARY KEY,\n"
                       "    description TEXT NOT NULL,\n"
                       "    installed_on TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
                       "    success INTEGER NOT NULL,\n"
                       "    checksum BLOB NOT NULL,\n"
                       "    execution_time_ns INTEGER NOT NULL\n"
                       ")");
    if (!r) return std::unexpected(r.error());
  }
  for (const auto& m : plan.pending) {
    // IMMEDIATE takes the write lock at once, so a competing writer shows here and not midway
    // through the migration. The migration's own text must not begin or commit a transaction:
    // SQLite refuses a nested BEGIN, and a COMMIT would part the change from its record.
    auto tx = Transaction::begin(c, "IMMEDIATE");
    if (!tx) return std::unexpected(tx.error());
    auto start = std::chrono::steady_clock::now();
    if (auto r = c.execute(m.sql); !r)
      return std::unexpected(failure("while applying " + label(m) + ": " + r.error().message));
    // Measures the migration's SQL alone, without the record or the commit.
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    auto st = c.prepare("INSERT INTO " + std::string(kMigrationTable) +
                        " (version, description, success, checksum, execution_time_ns) VALUES (?1, ?2, 1, ?3, ?4)");
    if (!st) return std::unexpected(st.error());
    auto checksum = migration_checksum(m.sql);
    // All four binds run, left to right, before the loop looks at the first result.
    for (auto r : {st->bind(1, m.version), st->bind(2, m.description), st->bind(3, std::span(checksum)),
                   st->bind(4, static_cast<std::int64_t>(took.count()))})
      if (!r) return std::unexpected(r.error());
    // The INSERT must run to its end, since SQLite refuses to commit while a writing statement is
    // in progress.
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace vm::sqlite
