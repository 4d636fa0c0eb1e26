#include "applications/backup/backup_job.h"

#include <optional>
#include <string>
#include <utility>

#include "adapters/storage/storage_factory.h"
#include "applications/backup/backup_file.h"
#include "applications/backup/cleanup.h"
#include "applications/backup/exclusion_matcher.h"
#include "applications/backup/filesystem_scan.h"
#include "domain/encryption.h"
#include "domain/record_encryption.h"
#include "log/log.h"
#include "runtime/detached.h"

namespace vm {
namespace {

constexpr std::string_view kTarget = "vaultmere_core::applications::backup::backup_job";

using api::BackupResult;

// A record the receiver no longer takes is dropped: the job goes on as if it had been read.
void offer(Sender<BackupResult>& progress, auto record) { progress.send(BackupResult{std::move(record)}); }

PathEncryptor name_encryptor(const DerivedKeys& keys) {
  return [&keys](std::string_view path) -> StorageResult<EncryptedPath> {
    auto name = encrypt_name(path, keys.metadata_key, keys.index_key);
    if (!name) return std::unexpected(std::move(name.error()));
    return EncryptedPath{std::move(name->ciphertext), std::move(name->nonce), std::move(name->blind_index)};
  };
}

StorageResult<std::unique_ptr<StoragePort>> build_storage(const BackupOptions& options,
                                                          const api::StorageCredentials& credentials,
                                                          const Uuid& storage_id) {
  if (options.storage_factory) return options.storage_factory(credentials, storage_id, false);
  return create_storage_adaptor(credentials, storage_id, false);
}

// What one file's reports add up to.
struct FileTotals {
  std::uint64_t bytes = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t deduplicated = 0;
  std::uint32_t chunks = 0;
  std::uint32_t deduplicated_chunks = 0;
};

api::CompleteBackupJobFileRequest file_completion(const Uuid& job_file_id, const FileTotals& t, std::string_view status,
                                                  std::optional<std::string> error) {
  return {.id = job_file_id,
          .uploaded_size = static_cast<std::int64_t>(t.uploaded),
          .deduplicated_size = static_cast<std::int64_t>(t.deduplicated),
          .total_chunks = static_cast<std::int32_t>(t.chunks),
          .deduplicated_chunks = static_cast<std::int32_t>(t.deduplicated_chunks),
          .status = std::string(status),
          .error_message = std::move(error)};
}

// Follows one file's task to its end: the version it completed, or the error that failed
// the file. A task that ends without either has not backed the file up.
StorageResult<Uuid> follow_file(Receiver<FileBackupEvent>& reports, const BackupCandidate& file,
                                Sender<BackupResult>& progress, FileTotals& totals) {
  while (auto report = reports.receive()) {
    if (auto* chunk = std::get_if<FileBackupEvent::ChunkDone>(&report->value)) {
      totals.bytes += chunk->chunk_size;
      totals.uploaded += chunk->uploaded_size;
      ++totals.chunks;
      if (chunk->deduplicated) {
        totals.deduplicated += chunk->chunk_size;
        ++totals.deduplicated_chunks;
      }
      offer(progress, BackupResult::ChunkUploaded{.file_path = file.path,
                                                  .chunk_index = chunk->chunk_index,
                                                  .chunk_size = chunk->chunk_size,
                                                  .uploaded_size = chunk->uploaded_size,
                                                  .deduplicated = chunk->deduplicated,
                                                  .bytes_uploaded = totals.bytes,
                                                  .file_size = static_cast<std::uint64_t>(file.size)});
    } else if (auto* failed = std::get_if<FileBackupEvent::Failed>(&report->value)) {
      return std::unexpected(std::move(failed->error));
    } else {
      return std::get<FileBackupEvent::Completed>(report->value).version_id;
    }
  }
  return std::unexpected(StorageError::internal("File backup ended without completing"));
}

}  // namespace

StorageResult<void> run_backup_files(std::vector<BackupCandidate> candidates,
                                     const api::StorageCredentials& credentials,
                                     Sender<api::BackupResult>& progress, const BackupFileLoop& loop) {
  const auto& jobs = loop.services.backup_job_api;
  std::uint64_t failed_files = 0;
  BackupResult::Completed job_totals;

  for (auto& candidate : candidates) {
    offer(progress, BackupResult::FileStarted{.file_path = candidate.path,
                                              .file_size = static_cast<std::uint64_t>(candidate.size),
                                              .version = candidate.version});
    auto request = encrypt_candidate_name(loop.job_id, candidate.path, candidate.size, loop.derived_keys);
    if (!request) return std::unexpected(std::move(request.error()));
    auto job_file = jobs.create_file(*request);
    if (!job_file) return std::unexpected(storage_error_from_api(job_file.error()));
    const Uuid job_file_id = job_file->id;

    auto storage = build_storage(loop.options, credentials, loop.storage_id);
    if (!storage) {
      log::error(kTarget, "Storage adaptor creation failed — marking job file as failed",
                 {{"error", storage.error().to_string()}});
      (void)jobs.complete_file(file_completion(job_file_id, {}, api::backup_status::kFailed, storage.error().to_string()));
      return std::unexpected(std::move(storage.error()));
    }

    const std::string path = candidate.path;
    const std::int32_t version = static_cast<std::int32_t>(candidate.version);
    BackupCandidate file = candidate;
    auto reports = backup_file(loop.services, std::move(*storage), std::move(candidate), loop.config_id,
                               loop.device_id, loop.storage_id, loop.user_id, loop.dek);
    FileTotals totals;
    auto outcome = follow_file(reports, file, progress, totals);
    // The task may still be finishing a chunk; it stops at its next report.
    reports = Receiver<FileBackupEvent>();

    if (!outcome) {
      const std::string reason = outcome.error().to_string();
      log::error(kTarget, "File backup failed", {{"error", reason}});
      if (auto r = jobs.complete_file(file_completion(job_file_id, totals, api::backup_status::kFailed, reason)); !r)
        log::error(kTarget, "Failed to mark job file as failed",
                   {{"job_file_id", job_file_id.to_string()}, {"error", r.error().to_string()}});
      offer(progress, BackupResult::FileFailed{.file_path = path, .reason = reason});
      ++failed_files;
      continue;
    }

    if (auto r = jobs.complete_file(file_completion(job_file_id, totals, api::backup_status::kCompleted, std::nullopt));
        !r)
      log::error(kTarget, "Failed to mark job file as completed",
                 {{"job_file_id", job_file_id.to_string()}, {"error", r.error().to_string()}});
    if (auto r = loop.services.local_index.mark_backed_up(loop.config_id, path, version, *outcome); !r)
      log::error(kTarget, "Failed to mark file as backed up in local index", {{"error", r.error().to_string()}});
    ++job_totals.total_files;
    job_totals.total_bytes += totals.bytes;
    job_totals.uploaded_bytes += totals.uploaded;
    job_totals.deduplicated_bytes += totals.deduplicated;
    offer(progress, BackupResult::FileCompleted{.file_path = path,
                                                .total_chunks = totals.chunks,
                                                .uploaded_bytes = totals.uploaded,
                                                .deduplicated_bytes = totals.deduplicated});
  }

  api::CompleteBackupJobRequest completion{.id = loop.job_id, .status = std::string(api::backup_status::kCompleted)};
  if (failed_files > 0) {
    completion.status = api::backup_status::kCompletedWithErrors;
    completion.error_message = api::failed_files_message(static_cast<std::int64_t>(failed_files));
  }
  if (auto r = jobs.complete(completion); !r)
    log::error(kTarget, "Failed to mark backup job as completed",
               {{"job_id", loop.job_id.to_string()}, {"error", r.error().to_string()}});
  offer(progress, job_totals);

  auto cleaned = cleanup_backed_up_files(loop.config_id, loop.job_id, loop.cleanup_type, loop.services.local_index, jobs,
                                         loop.derived_keys, loop.source_directory);
  offer(progress, BackupResult::CleanupCompleted{.files_deleted = cleaned.files_deleted, .bytes_freed = cleaned.bytes_freed});
  return {};
}

StorageResult<void> run_backup(const CoreServices& services, const Uuid& config_id, const Uuid& device_id,
                               const SecretKey& dek, const DerivedKeys& derived_keys,
                               Sender<api::BackupResult>& progress, const BackupOptions& options) {
  auto fetched = services.backup_config_api.get({.id = config_id});
  if (!fetched) return std::unexpected(storage_error_from_api(fetched.error()));
  auto config = decrypt_backup_config(std::move(fetched->config), derived_keys.metadata_key);
  if (!config) return std::unexpected(std::move(config.error()));
  auto storage_key = Encryptor::create(dek.span());
  if (!storage_key) return std::unexpected(std::move(storage_key.error()));
  auto credentials = fetch_storage_credentials(services.remote_storage_api, config->storage_id, *storage_key);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  offer(progress, BackupResult::ConfigLoaded{.config_id = config_id, .storage_id = config->storage_id});

  const std::string& source = config->source_directory;
  ScanSettings settings{.exclusion_patterns = exclusion_patterns(config->exclusion_config)};
  auto scan = sync_filesystem_to_index(services.local_index, config_id, source, settings, name_encryptor(derived_keys));
  if (!scan) return std::unexpected(std::move(scan.error()));
  offer(progress, BackupResult::IndexUpdated{.files_updated = scan->new_files + scan->modified,
                                             .files_failed = scan->errors.size()});

  auto candidates = find_backup_candidates(services.local_index, config_id, source);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  BackupResult::CandidatesFound found{.total_files = candidates->size()};
  for (const auto& c : *candidates) found.total_bytes += static_cast<std::uint64_t>(c.size);
  offer(progress, found);
  if (candidates->empty()) {
    offer(progress, BackupResult::Completed{});
    return {};
  }

  auto job = services.backup_job_api.create({.backup_config_id = config_id, .started_at = DateTime::now()});
  if (!job) return std::unexpected(storage_error_from_api(job.error()));
  const Uuid job_id = job->id;
  log::info(kTarget, "Created new backup job", {{"job_id", job_id.to_string()}});

  BackupFileLoop loop{.services = services,
                      .dek = dek,
                      .derived_keys = derived_keys,
                      .device_id = device_id,
                      .config_id = config_id,
                      .job_id = job_id,
                      .storage_id = config->storage_id,
                      .user_id = config->user_id,
                      .cleanup_type = config->cleanup_type,
                      .source_directory = source,
                      .options = options};
  auto files = run_backup_files(std::move(*candidates), *credentials, progress, loop);
  if (files) return {};

  const std::string reason = files.error().to_string();
  log::error(kTarget, "Backup job failed — marking as failed in DB", {{"job_id", job_id.to_string()}, {"error", reason}});
  auto marked = services.backup_job_api.complete(
      {.id = job_id, .status = std::string(api::backup_status::kFailed), .error_message = reason});
  if (!marked)
    log::error(kTarget, "Failed to mark backup job as failed in DB",
               {{"job_id", job_id.to_string()}, {"error", marked.error().to_string()}});
  return files;
}

namespace {

// The job's task. Members are released in reverse order: the lease and the keys go before
// the progress queue closes, so that whoever sees the end can start the next job at once.
class JobTask {
 public:
  JobTask(Sender<BackupResult> progress, CoreServices services, SecretKey dek, DerivedKeys keys, Uuid device_id,
          Uuid config_id, BackupOptions options)
      : progress_(std::move(progress)),
        services_(std::move(services)),
        options_(std::move(options)),
        dek_(std::move(dek)),
        keys_(std::move(keys)),
        device_id_(device_id),
        config_id_(config_id) {}

  void run() {
    JobCoordinator& coordinator = options_.coordinator ? *options_.coordinator : JobCoordinator::process();
    auto lease = coordinator.begin_backup(config_id_);
    if (!lease) {
      report(lease.error());
      return;
    }
    lease_.emplace(std::move(*lease));
    StorageResult<void> result;
    {
      log::Span span("run_backup");
      log::info(kTarget, "run_backup", {{"device_id", device_id_.to_string()}, {"config_id", config_id_.to_string()}});
      result = run_backup(services_, config_id_, device_id_, dek_, keys_, progress_, options_);
    }
    if (!result) report(result.error());
  }

 private:
  void report(const StorageError& error) {
    log::error(kTarget, "Backup failed", {{"config_id", config_id_.to_string()}, {"error", error.to_string()}});
    if (error.kind() == StorageError::Kind::AuthTokenExpired) {
      auto marked = services_.remote_storage_api.update_status(
          {.id = error.storage_id(), .status = api::RemoteStorageStatus::AuthTokenExpired});
      if (!marked)
        log::error(kTarget, "Failed to mark storage as AuthTokenExpired",
                   {{"storage_id", error.storage_id().to_string()}, {"error", marked.error().to_string()}});
    }
    if (!progress_.send(BackupResult{BackupResult::Failed{.reason = error.to_string(), .file_path = std::nullopt}}))
      log::error(kTarget, "Backup result channel closed — UI may not receive failure notification",
                 {{"config_id", config_id_.to_string()}});
  }

  Sender<BackupResult> progress_;
  CoreServices services_;
  BackupOptions options_;
  SecretKey dek_;
  DerivedKeys keys_;
  Uuid device_id_;
  Uuid config_id_;
  std::optional<JobCoordinator::BackupLease> lease_;
};

}  // namespace

Receiver<api::BackupResult> start_backup_job(CoreServices services, const SecretKey& dek,
                                             const DerivedKeys& derived_keys, const Uuid& device_id,
                                             const Uuid& config_id, BackupOptions options) {
  Channel<BackupResult> channel(kBackupProgressQueueCapacity);
  auto task = std::make_unique<JobTask>(std::move(channel.sender), std::move(services), dek.clone(), derived_keys.clone(),
                                        device_id, config_id, std::move(options));
  spawn_detached([task = std::move(task)]() mutable { task->run(); });
  return std::move(channel.receiver);
}

}  // namespace vm
