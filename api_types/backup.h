#pragma once
// The progress record of a backup job: every step of a job is reported as one BackupResult
// on the job's queue, and the window reads the same JSON as the event "backup-progress".
// Externally tagged, {"FileStarted":{"file_path":...,"file_size":...,"version":...}}.
//
// The records of one job come in one of three shapes:
//   Failed alone, or a prefix of the third shape followed by Failed;
//   ConfigLoaded, IndexUpdated, CandidatesFound {0, 0}, Completed {0, 0, 0, 0};
//   ConfigLoaded, IndexUpdated, CandidatesFound, WaitingForCollection... while the storage is
//   locked, then per file FileStarted, ChunkUploaded..., FileCompleted or FileFailed, then
//   Completed and CleanupCompleted.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "api_types/date_time.h"
#include "api_types/json/json.h"
#include "api_types/uuid.h"

namespace vm::api {

struct BackupResult {
  struct ConfigLoaded {
    Uuid config_id;
    Uuid storage_id;
    bool operator==(const ConfigLoaded&) const = default;
  };
  // New and modified files of the scan, and the entries it could not record.
  struct IndexUpdated {
    std::uint64_t files_updated = 0;
    std::uint64_t files_failed = 0;
    bool operator==(const IndexUpdated&) const = default;
  };
  // Sizes as the local index holds them.
  struct CandidatesFound {
    std::uint64_t total_files = 0;
    std::uint64_t total_bytes = 0;
    bool operator==(const CandidatesFound&) const = default;
  };
  struct FileStarted {
    std::string file_path;
    std::uint64_t file_size = 0;
    std::uint32_t version = 0;
    bool operator==(const FileStarted&) const = default;
  };
  // bytes_uploaded is the file's progress: the plaintext bytes of its chunks so far,
  // deduplicated ones included. uploaded_size is 0 for a chunk that was not uploaded.
  struct ChunkUploaded {
    std::string file_path;
    std::uint32_t chunk_index = 0;
    std::uint32_t chunk_size = 0;
    std::uint32_t uploaded_size = 0;
    bool deduplicated = false;
    std::uint64_t bytes_uploaded = 0;
    std::uint64_t file_size = 0;
    bool operator==(const ChunkUploaded&) const = default;
  };
  struct FileCompleted {
    std::string file_path;
    std::uint32_t total_chunks = 0;
    std::uint64_t uploaded_bytes = 0;
    std::uint64_t deduplicated_bytes = 0;
    bool operator==(const FileCompleted&) const = default;
  };
  struct FileFailed {
    std::string file_path;
    std::string reason;
    bool operator==(const FileFailed&) const = default;
  };
  // Totals over the files that completed; failed files count nowhere.
  struct Completed {
    std::uint64_t total_files = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t uploaded_bytes = 0;
    std::uint64_t deduplicated_bytes = 0;
    bool operator==(const Completed&) const = default;
  };
  struct CleanupCompleted {
    std::uint64_t files_deleted = 0;
    std::uint64_t bytes_freed = 0;
    bool operator==(const CleanupCompleted&) const = default;
  };
  // file_path is always written, as null when absent.
  struct Failed {
    std::string reason;
    std::optional<std::string> file_path;
    bool operator==(const Failed&) const = default;
  };
  // After CandidatesFound, before the first file: the job waits for another holder's lock
  // on its storage (a garbage collection), last renewed at lock_renewed_at on this
  // computer's clock. Sent again at every look that still finds it.
  struct WaitingForCollection {
    DateTime lock_renewed_at;
    bool operator==(const WaitingForCollection&) const = default;
  };

  std::variant<ConfigLoaded, IndexUpdated, CandidatesFound, FileStarted, ChunkUploaded, FileCompleted, FileFailed,
               Completed, CleanupCompleted, Failed, WaitingForCollection>
      value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V& as() const {
    return std::get<V>(value);
  }
  bool operator==(const BackupResult&) const = default;
};

VM_JSON_RECORD(BackupResult::ConfigLoaded, field("config_id", &Self::config_id), field("storage_id", &Self::storage_id))
VM_JSON_RECORD(BackupResult::IndexUpdated, field("files_updated", &Self::files_updated),
               field("files_failed", &Self::files_failed))
VM_JSON_RECORD(BackupResult::CandidatesFound, field("total_files", &Self::total_files),
               field("total_bytes", &Self::total_bytes))
VM_JSON_RECORD(BackupResult::FileStarted, field("file_path", &Self::file_path), field("file_size", &Self::file_size),
               field("version", &Self::version))
VM_JSON_RECORD(BackupResult::ChunkUploaded, field("file_path", &Self::file_path),
               field("chunk_index", &Self::chunk_index), field("chunk_size", &Self::chunk_size),
               field("uploaded_size", &Self::uploaded_size), field("deduplicated", &Self::deduplicated),
               field("bytes_uploaded", &Self::bytes_uploaded), field("file_size", &Self::file_size))
VM_JSON_RECORD(BackupResult::FileCompleted, field("file_path", &Self::file_path),
               field("total_chunks", &Self::total_chunks), field("uploaded_bytes", &Self::uploaded_bytes),
               field("deduplicated_bytes", &Self::deduplicated_bytes))
VM_JSON_RECORD(BackupResult::FileFailed, field("file_path", &Self::file_path), field("reason", &Self::reason))
VM_JSON_RECORD(BackupResult::Completed, field("total_files", &Self::total_files),
               field("total_bytes", &Self::total_bytes), field("uploaded_bytes", &Self::uploaded_bytes),
               field("deduplicated_bytes", &Self::deduplicated_bytes))
VM_JSON_RECORD(BackupResult::CleanupCompleted, field("files_deleted", &Self::files_deleted),
               field("bytes_freed", &Self::bytes_freed))
VM_JSON_RECORD(BackupResult::Failed, field("reason", &Self::reason), field("file_path", &Self::file_path))
VM_JSON_RECORD(BackupResult::WaitingForCollection, field("lock_renewed_at", &Self::lock_renewed_at))
VM_JSON_EXTERNALLY_TAGGED(BackupResult, newtype("ConfigLoaded"), newtype("IndexUpdated"), newtype("CandidatesFound"),
                          newtype("FileStarted"), newtype("ChunkUploaded"), newtype("FileCompleted"),
                          newtype("FileFailed"), newtype("Completed"), newtype("CleanupCompleted"), newtype("Failed"),
                          newtype("WaitingForCollection"))

// Compiled once, in backup.cpp.
#define VM_API_BACKUP_CODECS                                                                                        \
  BackupResult::ConfigLoaded, BackupResult::IndexUpdated, BackupResult::CandidatesFound, BackupResult::FileStarted, \
      BackupResult::ChunkUploaded, BackupResult::FileCompleted, BackupResult::FileFailed, BackupResult::Completed,  \
      BackupResult::CleanupCompleted, BackupResult::Failed, BackupResult::WaitingForCollection, BackupResult
VM_JSON_COMPILED(VM_API_BACKUP_CODECS)

}  // namespace vm::api
