#pragma once
// What a backup job needs, built through the product's own roads against the loopback
// service double: an account signed in, this computer's device, storages and backup
// configurations registered with encrypted credentials and folders, a local index, and
// the keys. Also the checks of what a run left behind: a version put back together from
// the service's chunk records and the storage's objects, exactly as a restore would.
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/api/core_services.h"
#include "api_types/backup.h"
#include "applications/backup/backup_job.h"
#include "domain/dek.h"
#include "doubles/service/service_double.h"

namespace vm::test {

class BackupSetup {
 public:
  // Starts the double, creates the account, signs in, registers the device "machine-1"
  // and opens the index at `index_path`.
  explicit BackupSetup(const std::filesystem::path& index_path, const ServiceDoubleOptions& service = {});
  ~BackupSetup();

  // A storage registered at the service, its credentials encrypted under the DEK;
  // `encrypt_under` replaces the DEK (to store credentials that will not decrypt).
  Uuid add_storage(const api::StorageCredentials& credentials, std::string name = "Storage",
                   const SecretKey* encrypt_under = nullptr);
  Uuid add_local_storage(const std::filesystem::path& root) {
    return add_storage({api::LocalFilesystemConfig{root.string()}}, "Local folder");
  }
  Uuid add_config(const std::filesystem::path& source, const Uuid& storage_id, api::CleanupType cleanup = {},
                  const api::BackupExclusionConfig& exclusions = {}, std::string name = "Documents");

  // A new session whose tokens live `lifetime`, so that moving the double's clock (bin
  // retention) signs nobody out.
  void extend_session(std::chrono::seconds lifetime);

  // Starts a job and reads its records until the queue closes.
  std::vector<api::BackupResult> run(const Uuid& config_id, BackupOptions options = {}) const;

  ServiceDouble& service() { return service_; }
  const CoreServices& services() const { return *services_; }
  const SqliteLocalIndex& index() const { return services_->local_index; }
  const std::string& user() const { return user_; }
  Uuid user_id() const { return *Uuid::parse_hyphenated(user_); }
  const SecretKey& dek() const { return dek_; }
  const DerivedKeys& keys() const { return keys_; }
  const Uuid& device_id() const { return device_id_; }
  static constexpr std::string_view kPhysicalDeviceId = "machine-1";

  // What run_backup_child needs to back up `config_id` in another process with this
  // setup's index, session and keys (secrets travel only through the child's input).
  // `files_in_flight` 0 keeps the product's default; `via_s3_peer` routes an S3 storage to
  // the S3 test peer; `compression_level` stands for another build of the compressor.
  std::string child_input(const Uuid& config_id, std::size_t files_in_flight = 0, bool via_s3_peer = false,
                          int compression_level = kChunkCompressionLevel);

  // The bytes of a version as its chunk records and the objects on `storage` give them back
  // (each object read as a restore reads it and checked against its record, in chunk
  // order), or what is wrong.
  std::expected<std::string, std::string> reassemble(const std::string& version_id, const StoragePort& storage);
  // Empty when the index row of `path` is marked backed up by a verified version that
  // reassembles to the file's current bytes; else what is wrong.
  std::string check_backed_up(const Uuid& config_id, const std::filesystem::path& path, const StoragePort& storage);

 private:
  std::filesystem::path index_path_;
  ServiceDouble service_;
  std::string user_;
  std::optional<CoreServices> services_;
  SecretKey dek_;
  DerivedKeys keys_;
  Uuid device_id_;
};

// A storage registered at the service with its credentials encrypted under `key`, and a
// backup configuration of `device_id`, as the commands register them.
Uuid register_storage_for_test(const CoreServices& services, const SecretKey& key,
                               const api::StorageCredentials& credentials, std::string name);
Uuid register_config_for_test(const CoreServices& services, const DerivedKeys& keys, const Uuid& device_id,
                              const std::filesystem::path& source, const Uuid& storage_id,
                              api::CleanupType cleanup = {}, const api::BackupExclusionConfig& exclusions = {},
                              std::string name = "Documents");

// What child_input hands a child process: its lines by name, the services signed in with
// its session over its index, and its keys. Nothing when the index or the key is unusable.
struct ChildSession {
  std::map<std::string, std::string> values;
  CoreServices services;
  SecretKey dek;
  DerivedKeys keys;
};
std::optional<ChildSession> open_child_session(const std::string& input);

// A child process's backup job (child_process.h) from the lines of child_input: every
// record is written to standard output as a JSON line as it arrives (with the input line
// "records=buffered", in blocks of 64 KiB, all out before the last line), and a last line
// "connections sftp=N s3=M folder_syncs=K" tells how many SFTP and S3 connections and
// local folder syncs the process made.
int run_backup_child(const std::string& input);

// The variant names of records, in order: "ConfigLoaded", "IndexUpdated", ...
std::vector<std::string> kinds(const std::vector<api::BackupResult>& records);
// The records of one variant, in order.
template <class V>
std::vector<V> records_of(const std::vector<api::BackupResult>& records) {
  std::vector<V> out;
  for (const auto& r : records)
    if (r.is<V>()) out.push_back(r.as<V>());
  return out;
}

}  // namespace vm::test
