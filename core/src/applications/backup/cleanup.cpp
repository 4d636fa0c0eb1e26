/*
 * Deletes local files whose last backup is old enough and reports them to the service. The index
 * supplies the candidate rows; each must pass the check against the disk and then the check of its
 * real location before it is unlinked. The path of a deleted file is encrypted into a record, and
 * the records go out in one call after the loop. A failure with one file only moves the loop on to
 * the next.
 */
#include "applications/backup/cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "applications/backup/filesystem_scan.h"
#include "domain/date_time.h"
#include "domain/encrypted_name.h"
#include "log/log.h"

namespace vm {
namespace {

constexpr std::string_view kCleanupLog = "vaultmere_core::applications::backup::cleanup";

// Converting before negating keeps the smallest value defined: -5 gives 5, and the lowest int64
// gives 2^63, where a plain minus would overflow.
std::uint64_t magnitude(std::int64_t size) {
  return size < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(size) : static_cast<std::uint64_t>(size);
}

enum class Check { Unchanged, Changed, Absent };

// Whether the file at the row's path is still the one the row describes.
Check still_backed_up(const IndexedFile& row) {
  struct stat st {};
  // Only ENOENT counts as absent. Any other error, such as a folder that may not be searched,
  // counts as Changed, so a file that cannot be examined is kept.
  if (::stat(row.path.c_str(), &st) != 0) return errno == ENOENT ? Check::Absent : Check::Changed;
  if (!S_ISREG(st.st_mode) || st.st_size != row.size) return Check::Changed;
  auto mtime = date_time_from_timespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return mtime && *mtime == row.mtime ? Check::Unchanged : Check::Changed;
}

}  // namespace

CleanupResult cleanup_backed_up_files(const Uuid& config_id, const Uuid& job_id, const api::CleanupType& cleanup_type,
                                      const SqliteLocalIndex& index, const HttpBackupJobApi& jobs,
                                      const DerivedKeys& derived_keys, std::string_view source_directory) {
  if (cleanup_type.kind == api::CleanupType::Kind::NoCleanup) return {};
  // The number of days is widened to 64 bits before the multiplication, so a large value cannot
  // overflow a narrower type; 30 days give 2,592,000 s.
  DateTime threshold = DateTime::now() - std::chrono::seconds(static_cast<std::int64_t>(cleanup_type.days) * 86'400);
  auto rows = index.cleanup_candidates(config_id, threshold);
  if (!rows) {
    log::error(kCleanupLog, "Failed to query cleanup candidates",
               {{"config_id", config_id.to_string()}, {"error", rows.error().to_string()}});
    return {};
  }

  CleanupResult result;
  std::vector<api::CleanupLogFile> deleted;
  // Shared by files gone before the check and files that vanish between the check and the unlink:
  // neither is reported to the service.
  auto absent = [&](const IndexedFile& row) {
    log::warn(kCleanupLog, "File already absent during cleanup");
    result.bytes_freed += magnitude(row.size);
  };
  for (const auto& row : *rows) {
    switch (still_backed_up(row)) {
      case Check::Absent:
        absent(row);
        continue;
      case Check::Changed:
        log::info(kCleanupLog, "Kept a file that changed since its last backup");
        continue;
      case Check::Unchanged:
        break;
    }
    if (!resolves_inside_source(source_directory, row.path)) {
      log::warn(kCleanupLog, "Kept a file that lies outside the source folder");
      continue;
    }
    if (::unlink(row.path.c_str()) != 0) {
      int err = errno;
      if (err == ENOENT) {
        absent(row);
      } else {
        log::error(kCleanupLog, "Failed to delete local file during cleanup",
                   {{"error", make_io_cause({err, std::generic_category()})->display()}});
      }
      continue;
    }
    log::info(kCleanupLog, "Deleted local file after backup threshold", {{"size", std::to_string(row.size)}});
    // Added before the encryption, which may fail, because the file is gone either way: with three
    // files deleted and one name not encrypted, this covers three while files_deleted says two.
    result.bytes_freed += magnitude(row.size);
    auto name = encrypt_name(row.path, derived_keys.metadata_key, derived_keys.index_key);
    if (!name) {
      log::warn(kCleanupLog, "Failed to encrypt path for cleanup log; skipping server record",
                {{"error", name.error().to_string()}});
      continue;
    }
    deleted.push_back({.encrypted_name = std::move(name->ciphertext),
                       .name_nonce = std::move(name->nonce),
                       .blind_index = std::move(name->blind_index),
                       .size = row.size});
  }

  // Counted before the vector is moved into the request below.
  result.files_deleted = deleted.size();
  if (!deleted.empty()) {
    if (auto r = jobs.cleanup_log({.job_id = job_id, .files = std::move(deleted)}); !r)
      log::error(kCleanupLog, "Failed to log cleanup files to server",
                 {{"job_id", job_id.to_string()}, {"error", r.error().to_string()}});
  }
  return result;
}

}  // namespace vm
