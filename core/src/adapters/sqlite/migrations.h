#pragma once
// Forward-only schema migrations, recorded in a bookkeeping table inside the database with
// the SHA-384 of each applied text, so that a database changed by another build of the
// program (or by anything else) is refused rather than silently reshaped.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "adapters/sqlite/sqlite.h"

namespace vm::sqlite {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;  // stored byte for byte: the checksum covers these exact bytes
};

inline constexpr std::string_view kMigrationTable = "vaultmere_schema_migrations";

std::vector<std::uint8_t> migration_checksum(std::string_view sql);

// What opening must do to bring the database to the newest version.
struct MigrationPlan {
  bool create_table = false;
  std::vector<Migration> pending;  // in version order
};

// Reads the bookkeeping (and writes nothing) and refuses a database that records a migration
// that failed part-way, an applied version this program does not know, or an applied text
// whose checksum differs, and a database that holds tables but no bookkeeping (another
// program's file). `migrations` must be in increasing version order.
Result<MigrationPlan> plan_migrations(Connection& connection, std::span<const Migration> migrations);

// Creates the bookkeeping table when the plan says so, then runs each pending migration and
// records it in one transaction of its own; a failure rolls that migration back and stops.
Result<void> apply_migrations(Connection& connection, const MigrationPlan& plan);

}  // namespace vm::sqlite
