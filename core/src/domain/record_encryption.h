#pragma once
// The encrypted fields of the service's records: filling them in requests, and turning the
// encrypted records the service returns into the decrypted records the rest of the program
// works with. Source folders and names use the metadata key (and the index key for blind
// indexes); exclusion configurations travel as encrypted compact JSON. Nothing here logs.
#include <optional>
#include <span>
#include <string_view>

#include "api_types/backup_config.h"
#include "api_types/backup_job.h"
#include "api_types/restore_job.h"
#include "domain/dek.h"
#include "domain/encrypted_name.h"

namespace vm {

struct EncryptedExclusionConfig {
  Bytes ciphertext;
  Bytes nonce;
};

StorageResult<EncryptedExclusionConfig> encrypt_exclusion_config(const api::BackupExclusionConfig& config,
                                                                 const SecretKey& metadata_key);
// Both absent: no exclusions. One absent without the other is a damaged record (Validation).
StorageResult<api::BackupExclusionConfig> decrypt_exclusion_config(const std::optional<Bytes>& ciphertext,
                                                                   const std::optional<Bytes>& nonce,
                                                                   const SecretKey& metadata_key);

// Always carries both exclusion byte strings, also for a configuration without rules.
StorageResult<api::CreateBackupConfigRequest> encrypt_backup_config_request(
    std::string_view source_directory, const Uuid& storage_id, std::string display_name, const Uuid& local_device_id,
    const api::CleanupType& cleanup_type, const api::BackupExclusionConfig& exclusions, const DerivedKeys& keys);
StorageResult<api::UpdateExclusionConfigRequest> encrypt_exclusion_update(const Uuid& config_id,
                                                                          const api::BackupExclusionConfig& exclusions,
                                                                          const DerivedKeys& keys);
StorageResult<api::CreateBackupJobFileRequest> encrypt_candidate_name(const Uuid& job_id, std::string_view file_path,
                                                                      std::int64_t file_size, const DerivedKeys& keys);
StorageResult<api::CreateBackupJobFileRequest> encrypt_candidate_name(const Uuid& job_id, std::string_view file_path,
                                                                      std::int64_t file_size, const NameSealer& names);

StorageResult<api::DecryptedBackupConfig> decrypt_backup_config(api::BackupConfig config,
                                                                const SecretKey& metadata_key);

StorageResult<api::DecryptedBackupJobFileSummary> decrypt_record_names(api::BackupJobFileSummary file,
                                                                       const SecretKey& metadata_key);
StorageResult<api::DecryptedRestoreJobFileSummary> decrypt_record_names(api::RestoreJobFileSummary file,
                                                                        const SecretKey& metadata_key);
StorageResult<api::DecryptedBackupConfigWithRemoteStorage> decrypt_record_names(
    api::BackupConfigWithRemoteStorage config, const SecretKey& metadata_key);

// Every file in order; the first that fails fails the whole detail.
StorageResult<api::DecryptedBackupJobDetail> decrypt_backup_job_detail(api::BackupJobDetail detail,
                                                                       const SecretKey& metadata_key);
StorageResult<api::DecryptedRestoreJobDetail> decrypt_restore_job_detail(api::RestoreJobDetail detail,
                                                                         const SecretKey& metadata_key);
// A listing of configurations, all or nothing.
StorageResult<std::vector<api::DecryptedBackupConfigWithRemoteStorage>> decrypt_config_list(
    std::vector<api::BackupConfigWithRemoteStorage> configs, const SecretKey& metadata_key);

}  // namespace vm
