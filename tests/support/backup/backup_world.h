#pragma once
// Backed-up data for the restore and garbage-collection tests and benchmarks: a signed-in
// account on the service double with a device, a data-encryption key, storages and backup
// configurations (a BackupSetup underneath), backed up by the real backup job or, for
// hand-made data, by a helper that backs files up the way the backup pipeline does:
// 2 MiB chunks keyed "{user_id}/{sha256 hex}", an object stored only when the storage lacks
// it (zstd level 4, then AES-256-GCM under the data-encryption key itself and a random
// nonce, as objects were sealed before their nonces were derived from their bytes; the nonce
// in the chunk record), the version created Uploading, every chunk registered, then UploadCompleted
// and VerifiedOnRemoteStorage. Backup, restore and collection build their adaptors through
// the same factory.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/api/core_services.h"
#include "api_types/backup.h"
#include "api_types/remote_storage.h"
#include "applications/restore/restore_job.h"
#include "domain/dek.h"
#include "doubles/service/service_double.h"
#include "ports/storage.h"
#include "support/backup/backup_setup.h"
#include "support/files/temp_dir.h"

namespace vm::test {

struct BackupConfigRef {
  Uuid config_id;
  Uuid storage_id;
  std::string source_directory;
};

// create_storage_adaptor with the cloud drives at `endpoints`, except that S3 storages reach
// the S3 test peer.
StorageFactory peer_storage_factory(StorageEndpoints endpoints = {});

class BackupWorld {
 public:
  // Starts the double, signs in a new account (tokens that outlive any clock move of the
  // tests) and registers a device.
  BackupWorld();
  BackupWorld(const BackupWorld&) = delete;
  BackupWorld& operator=(const BackupWorld&) = delete;

  ServiceDouble& service() { return setup_.service(); }
  // The setup underneath (for child_input).
  BackupSetup& setup() { return setup_; }
  const CoreServices& services() const { return setup_.services(); }
  const SecretKey& dek() const { return setup_.dek(); }
  const DerivedKeys& keys() const { return setup_.keys(); }
  const Uuid& user_id() const { return user_id_; }
  const Uuid& device_id() const { return setup_.device_id(); }

  // A storage whose credentials are encrypted under the DEK, as the storage commands store
  // them; `encrypt_under` replaces the DEK (to store credentials that will not decrypt).
  Uuid add_storage(const api::StorageCredentials& credentials, const SecretKey* encrypt_under = nullptr);
  Uuid add_local_storage(const std::filesystem::path& root);
  // A new, empty bucket on the S3 test peer (which must be running).
  Uuid add_s3_storage();
  Uuid add_config(const Uuid& storage_id, const std::string& source_directory);

  // Where cloud drive storages reach their providers from now on (loopback doubles).
  void set_endpoints(StorageEndpoints endpoints) { storages_ = peer_storage_factory(std::move(endpoints)); }
  // The adaptors of every job these tests run.
  const StorageFactory& storages() const { return storages_; }
  // The adaptor for a storage added above; `restored_files` as in create_storage_adaptor.
  std::unique_ptr<StoragePort> storage(const Uuid& storage_id, bool restored_files = false) const;
  // The whole object under `key`, however large: a get of the port stops at kMaxGetBytes, but
  // a file restored into a storage may be larger. S3 storages are read with a client of
  // their own, local folders from the disk, the other kinds through the port. Fails the
  // test on any error.
  std::optional<Bytes> read_whole(const Uuid& storage_id, std::string_view key, bool restored_files = false) const;

  // The whole run of the real backup job of the configuration: every record until the
  // queue closes.
  std::vector<api::BackupResult> run_backup(const BackupConfigRef& config) const;
  // What the service lists as backed up for the configuration, the names decrypted: each
  // file at its newest version, or at `version` (files without it are left out); sorted by
  // path. `verified_only` passes over versions a run did not finish (a killed run's, which
  // may carry the number of a finished one). Fails the test on any error.
  std::vector<RestoreFileSelection> backed_up(const BackupConfigRef& config,
                                              std::optional<std::uint32_t> version = std::nullopt,
                                              bool verified_only = false) const;

  // Backs one file up as version `version` under `recorded_path` (the path the backup
  // records; by default the file's own path), without the backup job. Fails the test on any
  // error.
  RestoreFileSelection back_up(const BackupConfigRef& config, const std::filesystem::path& file, std::uint32_t version,
                               std::optional<std::string> recorded_path = std::nullopt);
  // Every regular file under the configuration's source folder, sorted by path.
  std::vector<RestoreFileSelection> back_up_tree(const BackupConfigRef& config, std::uint32_t version = 1);

  // The whole run of a restore job: every record until the queue closes.
  std::vector<api::RestoreResult> restore(const BackupConfigRef& config, std::vector<RestoreFileSelection> selections,
                                          api::RestoreDestination destination,
                                          api::OverwriteBehavior overwrite = api::OverwriteBehavior::Overwrite);

 private:
  struct StorageEntry {
    Uuid id;
    api::StorageCredentials credentials;
  };

  TempDir index_dir_;
  BackupSetup setup_;
  Uuid user_id_;
  StorageFactory storages_ = peer_storage_factory();
  std::vector<StorageEntry> storage_entries_;
};

// One chunk object as a backup stores it (under "{user_id}/{sha256 hex}"), and its record as
// the service lists it for a restore.
api::RestoreChunkInfo store_chunk(const StoragePort& storage, const SecretKey& key, const Uuid& user_id,
                                  std::int32_t index, std::span<const std::uint8_t> data);
// A file's content stored as chunks of `chunk_size` bytes, in file order; equal chunks share
// one object.
std::vector<api::RestoreChunkInfo> store_chunks(const StoragePort& storage, const SecretKey& key, const Uuid& user_id,
                                                std::span<const std::uint8_t> content, std::size_t chunk_size);

// The SHA-256 (hex) of every regular file under `root`, by path relative to it.
std::vector<std::pair<std::string, std::string>> tree_digests(const std::filesystem::path& root);
std::string file_digest(const std::filesystem::path& file);

// A file of `size` pseudo-random bytes (xorshift from `seed`): incompressible and distinct
// per seed, written in pieces so that large files cost no memory.
void write_random_file(const std::filesystem::path& file, std::uint64_t size, std::uint64_t seed);

// The variant name of a progress record ("FileCompleted") and the names of a whole run.
std::string record_name(const api::RestoreResult& record);
std::vector<std::string> record_names(const std::vector<api::RestoreResult>& records);

}  // namespace vm::test
