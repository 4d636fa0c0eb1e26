#include "applications/backup/backup_job.h"

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "adapters/api/storage_credentials.h"
#include "adapters/storage/storage_factory.h"
#include "applications/backup/exclusion_matcher.h"
#include "applications/backup/filesystem_scan.h"
#include "applications/job_task.h"
#include "applications/storage_lock.h"
#include "domain/encryption.h"
#include "domain/record_encryption.h"
#include "log/log.h"

namespace vm {
namespace {

constexpr std::string_view kBackupJobLog = "vaultmere_core::applications::backup::backup_job";

using api::BackupResult;

// A record the receiver no longer takes is dropped: the job goes on as if it had been read.
void offer(Sender<BackupResult>& progress, auto record) { progress.send(BackupResult{std::move(record)}); }

PathEncryptor name_encryptor(std::shared_ptr<const NameSealer> names) {
  return [names = std::move(names)](std::string_view path) -> StorageResult<EncryptedPath> {
    auto name = names->seal(path);
    if (!name) return std::unexpected(std::move(name.error()));
    return EncryptedPath{std::move(name->ciphertext), std::move(name->nonce), std::move(name->blind_index)};
  };
}

// The adaptor of the job's storage, for its lock and for each of its files.
StorageResult<std::unique_ptr<StoragePort>> build_job_storage(const BackupOptions& options,
                                                              const api::StorageCredentials& credentials,
                                                              const Uuid& storage_id) {
  if (options.storage_factory) return options.storage_factory(credentials, storage_id, false);
  return create_storage_adaptor(credentials, storage_id, false);
}

// The job's shared lock on its storage, taken before the job touches any chunk object and
// removed when the job's body ends, before its progress queue closes. A file's task that
// outlives the loop after its file failed may still finish one chunk: that file is not
// reported backed up, and the next run uploads an object that went missing meanwhile.
class JobStorageLock {
 public:
  JobStorageLock(const BackupOptions& options, const api::StorageCredentials& credentials, const Uuid& storage_id,
                 const Uuid& user_id)
      : options_(options), credentials_(credentials), storage_id_(storage_id), user_id_(user_id) {}
  JobStorageLock(const JobStorageLock&) = delete;
  JobStorageLock& operator=(const JobStorageLock&) = delete;
  ~JobStorageLock() {
    std::unique_lock ending(cell_->mutex);
    cell_->lock = nullptr;
    cell_->ended = true;
  }

  // Takes the lock unless it is held. An adaptor that cannot be built is that error, or
  // nothing with `defer_unreachable`: the first file then tries again and fails as a file
  // whose adaptor cannot be built fails. With `progress`, a wait for a collection's lock is
  // reported there.
  StorageResult<void> ensure(bool defer_unreachable, Sender<BackupResult>* progress = nullptr) {
    std::lock_guard hold(mutex_);
    if (lock_) return {};
    auto adaptor = build_job_storage(options_, credentials_, storage_id_);
    if (!adaptor) {
      if (defer_unreachable) return {};
      return std::unexpected(std::move(adaptor.error()));
    }
    LockWaitReport waiting;
    if (progress)
      waiting = [progress](std::chrono::system_clock::time_point renewed_at) {
        offer(*progress, BackupResult::WaitingForCollection{.lock_renewed_at = DateTime::from_time_point(renewed_at)});
      };
    auto lock = acquire_backup_lock(std::shared_ptr<const StoragePort>(std::move(*adaptor)), user_id_,
                                    options_.storage_locks, options_.when_collecting, options_.stop, waiting);
    if (!lock) return std::unexpected(std::move(lock.error()));
    lock_ = std::move(*lock);
    std::unique_lock held(cell_->mutex);
    cell_->lock = lock_.get();
    return {};
  }

  // What the files ask of the lock once it is held; before that there is nothing to lose. A
  // file's task may outlive the job by a chunk: once the job's body has ended, it is told so
  // and registers nothing.
  StorageLockHold hold() {
    return {.kept = [cell = cell_]() -> StorageResult<void> {
              std::shared_lock asking(cell->mutex);
              if (cell->ended) return std::unexpected(StorageError::internal("The backup has ended"));
              return cell->lock ? cell->lock->check_kept() : StorageResult<void>{};
            },
            .lost =
                [cell = cell_] {
                  std::shared_lock asking(cell->mutex);
                  return cell->lock && !cell->lock->held();
                }};
  }

  // The files' adaptors, each built once the lock is held: a lock that ensure could not
  // take yet is taken before the first. Used only while this lives (the file loop ends
  // before the job's body does).
  JobStorages storages() {
    return [this]() -> StorageResult<std::unique_ptr<StoragePort>> {
      if (auto held = ensure(false); !held) return std::unexpected(std::move(held.error()));
      return build_job_storage(options_, credentials_, storage_id_);
    };
  }

 private:
  const BackupOptions& options_;
  const api::StorageCredentials& credentials_;
  Uuid storage_id_;
  Uuid user_id_;
  // The lock as the files' checks reach it, for as long as the job's body lasts.
  struct Cell {
    std::shared_mutex mutex;
    StorageLock* lock = nullptr;
    bool ended = false;
  };

  std::mutex mutex_;
  std::unique_ptr<StorageLock> lock_;
  std::shared_ptr<Cell> cell_ = std::make_shared<Cell>();
};

// Each entry the scan skipped becomes a failed job file with the scan's reason, its name
// encrypted as the platform gave it (a name that is not UTF-8 too, whose bytes the report
// then shows). A record that cannot be written is logged; the run goes on.
void record_skipped_entries(const HttpBackupJobApi& jobs, const Uuid& job_id, const std::vector<ScanError>& skipped,
                            const DerivedKeys& keys) {
  for (const auto& entry : skipped) {
    auto request = encrypt_candidate_name(job_id, entry.path, 0, keys);
    if (!request) {
      log::error(kBackupJobLog, "Failed to record a skipped entry", {{"error", request.error().to_string()}});
      continue;
    }
    auto file = jobs.create_file(*request);
    if (!file) {
      log::error(kBackupJobLog, "Failed to record a skipped entry", {{"error", file.error().to_string()}});
      continue;
    }
    if (auto done = jobs.complete_file(
            {.id = file->id, .status = std::string(api::backup_status::kFailed), .error_message = entry.message});
        !done)
      log::error(kBackupJobLog, "Failed to record a skipped entry", {{"error", done.error().to_string()}});
  }
}

}  // namespace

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
  auto sealer = ChunkObjectWriter::create(dek, options.compression_level);
  if (!sealer) {
    log::error(kBackupJobLog, "Failed to create encryptor for backup", {{"error", sealer.error().to_string()}});
    return std::unexpected(std::move(sealer.error()));
  }
  auto sealed_names = NameSealer::create(derived_keys.metadata_key, derived_keys.index_key);
  if (!sealed_names) return std::unexpected(std::move(sealed_names.error()));
  auto names = std::make_shared<const NameSealer>(std::move(*sealed_names));
  offer(progress, BackupResult::ConfigLoaded{.config_id = config_id, .storage_id = config->storage_id});

  const std::string& source = config->source_directory;
  // An index without rows of the configuration is a first backup, or an index that was lost
  // or emptied: the service may hold versions of its files already.
  auto had_rows = services.local_index.has_files(config_id);
  if (!had_rows) return std::unexpected(std::move(had_rows.error()));
  ScanSettings settings = scan_settings_for(config->exclusion_config);
  auto scan = sync_filesystem_to_index(services.local_index, config_id, source, settings, name_encryptor(names));
  if (!scan) return std::unexpected(std::move(scan.error()));
  offer(progress, BackupResult::IndexUpdated{.files_updated = scan->new_files + scan->modified,
                                             .files_failed = scan->errors.size()});

  auto candidates = find_backup_candidates(services.local_index, config_id, source, scan->all_backed_up);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  BackupResult::CandidatesFound found{.total_files = candidates->size()};
  for (const auto& c : *candidates) found.total_bytes += static_cast<std::uint64_t>(c.size);
  offer(progress, found);
  // Entries the scan skipped are not backed up either: a run with nothing else to do still
  // opens a job, so that its report says so.
  if (candidates->empty() && scan->errors.empty()) {
    offer(progress, BackupResult::Completed{});
    return {};
  }
  if (options.stop.stop_requested()) return std::unexpected(StorageError::internal(std::string(kBackupStopped)));
  if (!*had_rows && !candidates->empty())
    if (auto numbered = number_after_the_services_versions(*candidates, services.remote_file_version_api, config_id);
        !numbered)
      return std::unexpected(std::move(numbered.error()));

  // A collection of another process or computer must not delete an object this job finds
  // present; a job that waits for one does so before it opens its job at the service.
  JobStorageLock storage_lock(options, *credentials, config->storage_id, config->user_id);
  if (!candidates->empty())
    if (auto held = storage_lock.ensure(true, &progress); !held) return std::unexpected(std::move(held.error()));

  auto job = services.backup_job_api.create({.backup_config_id = config_id, .started_at = DateTime::now()});
  if (!job) return std::unexpected(storage_error_from_api(job.error()));
  const Uuid job_id = job->id;
  log::info(kBackupJobLog, "Created new backup job", {{"job_id", job_id.to_string()}});
  record_skipped_entries(services.backup_job_api, job_id, scan->errors, derived_keys);

  BackupFileLoop loop{.services = services,
                      .sealer = std::make_shared<const ChunkObjectWriter>(std::move(*sealer)),
                      .names = std::move(names),
                      .derived_keys = derived_keys,
                      .device_id = device_id,
                      .config_id = config_id,
                      .job_id = job_id,
                      .storage_id = config->storage_id,
                      .user_id = config->user_id,
                      .cleanup_type = config->cleanup_type,
                      .source_directory = source,
                      .storages = storage_lock.storages(),
                      .files_in_flight = options.files_in_flight,
                      .stop = options.stop,
                      .skipped_entries = scan->errors.size(),
                      .lock = storage_lock.hold()};
  auto files = run_backup_files(std::move(*candidates), progress, loop);
  if (files) return {};

  const std::string reason = files.error().to_string();
  log::error(kBackupJobLog, "Backup job failed — marking as failed in DB",
             {{"job_id", job_id.to_string()}, {"error", reason}});
  auto marked = services.backup_job_api.complete(
      {.id = job_id, .status = std::string(api::backup_status::kFailed), .error_message = reason});
  if (!marked)
    log::error(kBackupJobLog, "Failed to mark backup job as failed in DB",
               {{"job_id", job_id.to_string()}, {"error", marked.error().to_string()}});
  return files;
}

namespace {

// The job's task. Its lease, keys and services go before the progress queue closes
// (start_job_task), so that whoever sees the end can start the next job at once.
class JobTask {
 public:
  JobTask(CoreServices services, SecretKey dek, DerivedKeys keys, Uuid device_id, Uuid config_id, BackupOptions options)
      : services_(std::move(services)),
        options_(std::move(options)),
        dek_(std::move(dek)),
        keys_(std::move(keys)),
        device_id_(device_id),
        config_id_(config_id) {}

  void backup_task(Sender<BackupResult>& progress) {
    JobCoordinator& coordinator = options_.coordinator ? *options_.coordinator : JobCoordinator::process();
    auto lease = coordinator.begin_backup(config_id_, options_.stop);
    if (!lease) {
      report(lease.error(), progress);
      return;
    }
    lease_.emplace(std::move(*lease));
    StorageResult<void> result;
    {
      log::Span span("run_backup");
      log::info(kBackupJobLog, "run_backup",
                {{"device_id", device_id_.to_string()}, {"config_id", config_id_.to_string()}});
      result = run_backup(services_, config_id_, device_id_, dek_, keys_, progress, options_);
    }
    if (!result) report(result.error(), progress);
  }

 private:
  void report(const StorageError& error, Sender<BackupResult>& progress) {
    report_job_failure({.target = kBackupJobLog,
                        .failed = "Backup failed",
                        .channel_closed = "Backup result channel closed — UI may not receive failure notification"},
                       config_id_, error, services_.remote_storage_api, [&](std::string reason) {
                         return progress.send(BackupResult{
                             BackupResult::Failed{.reason = std::move(reason), .file_path = std::nullopt}});
                       });
  }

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
  auto task = std::make_unique<JobTask>(std::move(services), dek.clone(), derived_keys.clone(), device_id, config_id,
                                        std::move(options));
  start_job_task(std::move(channel.sender),
                 [task = std::move(task)](Sender<BackupResult>& progress) { task->backup_task(progress); });
  return std::move(channel.receiver);
}

}  // namespace vm
