/*
 * Builds requests with their names, source folders and exclusion configurations encrypted, and
 * turns returned records back into readable ones. Requests are filled only after every encryption
 * they need has succeeded, so a failure yields an error and no half-filled request. Lists and job
 * details go through decrypt_all, which reaches the right decrypt_record_names overload through
 * the record type and stops at the first failure. Single records and listed ones share
 * decrypt_exclusion_config, so a missing or damaged exclusion configuration is treated alike in
 * both. No state is kept between calls; the keys are borrowed from the caller.
 */
#include "domain/record_encryption.h"

#include "api_types/json/json.h"
#include "domain/json_error.h"
#include "domain/utf8.h"

namespace vm {
namespace {

// Overload resolution on the element type In selects the decrypt_record_names to run, so a new
// record type needs an overload returning StorageResult<Out>. Order is kept, an empty input gives
// an empty vector, and one failing item discards the items already decrypted.
template <class Out, class In>
StorageResult<std::vector<Out>> decrypt_all(std::vector<In> items, const SecretKey& metadata_key) {
  std::vector<Out> out;
  out.reserve(items.size());
  for (auto& item : items) {
    // The list is owned by this call, so each record can be moved from without affecting the
    // caller.
    auto d = decrypt_record_names(std::move(item), metadata_key);
    if (!d) return std::unexpected(std::move(d.error()));
    out.push_back(std::move(*d));
  }
  return out;
}

// Holds the part common to backup and restore details. The caller names Decrypted, and the element
// type of its files vector tells decrypt_all what to produce. Fields that only one kind of job has
// are left at their defaults here and must be filled by the caller.
template <class Decrypted, class Encrypted>
StorageResult<Decrypted> decrypt_detail(Encrypted detail, const SecretKey& metadata_key) {
  // Files come first because they are the only step here that can fail; after this the rest is
  // plain transfer of fields.
  auto files = decrypt_all<typename decltype(Decrypted::files)::value_type>(std::move(detail.files), metadata_key);
  if (!files) return std::unexpected(std::move(files.error()));
  Decrypted out;
  // The detail's own fields are the same in both shapes; only the files differ.
  out.files = std::move(*files);
  out.id = detail.id;
  out.backup_config_id = detail.backup_config_id;
  out.status = std::move(detail.status);
  out.total_files = detail.total_files;
  out.total_files_succeeded = detail.total_files_succeeded;
  out.total_files_failed = detail.total_files_failed;
  out.original_bytes = detail.original_bytes;
  out.error_message = std::move(detail.error_message);
  out.started_at = detail.started_at;
  out.completed_at = detail.completed_at;
  return out;
}

// Takes the encryption result itself, error included, so that both encrypt_candidate_name
// overloads can hand theirs over unchecked and share one error path.
StorageResult<api::CreateBackupJobFileRequest> candidate_request(const Uuid& job_id, StorageResult<EncryptedName> name,
                                                                 std::int64_t file_size) {
  if (!name) return std::unexpected(std::move(name.error()));
  // Filled by position: the values must stay in the order in which the request declares its
  // fields, since swapping two of the same type would still compile.
  return api::CreateBackupJobFileRequest{job_id, std::move(name->ciphertext), std::move(name->nonce),
                                         std::move(name->blind_index), file_size};
}

}  // namespace

// The whole configuration is serialised and encrypted as one value. One without rules is encrypted
// like any other, so the result does not show up as the "both absent" case of
// decrypt_exclusion_config.
StorageResult<EncryptedExclusionConfig> encrypt_exclusion_config(const api::BackupExclusionConfig& config,
                                                                 const SecretKey& metadata_key) {
  std::string json = json::to_json(config);
  auto enc = encrypt_bytes(as_bytes(json), metadata_key.span());
  if (!enc) return std::unexpected(std::move(enc.error()));
  return EncryptedExclusionConfig{std::move(enc->ciphertext), std::move(enc->nonce)};
}

// Reverses encrypt_exclusion_config: decrypt, then parse the JSON. Absence is judged by the
// optionals and not by their length, so a present but empty byte string still goes to decryption.
StorageResult<api::BackupExclusionConfig> decrypt_exclusion_config(const std::optional<Bytes>& ciphertext,
                                                                   const std::optional<Bytes>& nonce,
                                                                   const SecretKey& metadata_key) {
  if (!ciphertext && !nonce) return api::BackupExclusionConfig{};
  // Past the check above at least one value is present, so this catches exactly the half-present
  // record. Treating it as "no exclusions" would silently drop the user's rules.
  if (!ciphertext || !nonce)
    return std::unexpected(StorageError::validation(ciphertext
                                                        ? "Exclusion configuration has a ciphertext but no nonce"
                                                        : "Exclusion configuration has a nonce but no ciphertext"));
  auto plain = decrypt_bytes(*ciphertext, *nonce, metadata_key.span());
  if (!plain) return std::unexpected(std::move(plain.error()));
  auto config = json::from_json_bytes<api::BackupExclusionConfig>(std::span<const std::uint8_t>(*plain));
  // Text that decrypts but does not parse is an error too, translated so that callers deal with
  // StorageError alone.
  if (!config) return std::unexpected(storage_error_from_json(config.error()));
  return std::move(*config);
}

// The source folder uses both keys, the index key serving its blind index, while the exclusions
// need the metadata key alone. The display name is put into the request as given, without
// encryption.
StorageResult<api::CreateBackupConfigRequest> encrypt_backup_config_request(
    std::string_view source_directory, const Uuid& storage_id, std::string display_name, const Uuid& local_device_id,
    const api::CleanupType& cleanup_type, const api::BackupExclusionConfig& exclusions, const DerivedKeys& keys) {
  auto source = encrypt_name(source_directory, keys.metadata_key, keys.index_key);
  if (!source) return std::unexpected(std::move(source.error()));
  auto excl = encrypt_exclusion_config(exclusions, keys.metadata_key);
  if (!excl) return std::unexpected(std::move(excl.error()));
  return api::CreateBackupConfigRequest{
      .storage_id = storage_id,
      .display_name = std::move(display_name),
      .local_device_id = local_device_id,
      .encrypted_source_dir = std::move(source->ciphertext),
      .source_dir_nonce = std::move(source->nonce),
      .source_dir_blind_index = std::move(source->blind_index),
      .cleanup_type = cleanup_type,
      .encrypted_exclusion_config = std::move(excl->ciphertext),
      .exclusion_config_nonce = std::move(excl->nonce),
  };
}

// Replaces only the exclusions of an existing configuration. Both byte strings are sent even when
// the new configuration has no rules.
StorageResult<api::UpdateExclusionConfigRequest> encrypt_exclusion_update(const Uuid& config_id,
                                                                          const api::BackupExclusionConfig& exclusions,
                                                                          const DerivedKeys& keys) {
  auto excl = encrypt_exclusion_config(exclusions, keys.metadata_key);
  if (!excl) return std::unexpected(std::move(excl.error()));
  return api::UpdateExclusionConfigRequest{config_id, std::move(excl->ciphertext), std::move(excl->nonce)};
}

// For callers that hold the derived keys; the NameSealer overload below differs only in where the
// encrypted name comes from.
StorageResult<api::CreateBackupJobFileRequest> encrypt_candidate_name(const Uuid& job_id, std::string_view file_path,
                                                                      std::int64_t file_size, const DerivedKeys& keys) {
  return candidate_request(job_id, encrypt_name(file_path, keys.metadata_key, keys.index_key), file_size);
}

StorageResult<api::CreateBackupJobFileRequest> encrypt_candidate_name(const Uuid& job_id, std::string_view file_path,
                                                                      std::int64_t file_size, const NameSealer& names) {
  return candidate_request(job_id, names.seal(file_path), file_size);
}

// The ciphertexts are read in place and only the decrypted values are moved into the result.
// Either decryption failing fails the record, so a caller never gets a source folder with its
// exclusions missing.
StorageResult<api::DecryptedBackupConfig> decrypt_backup_config(api::BackupConfig config,
                                                                const SecretKey& metadata_key) {
  auto source = decrypt_to_string(config.encrypted_source_dir, config.source_dir_nonce, metadata_key);
  if (!source) return std::unexpected(std::move(source.error()));
  auto excl = decrypt_exclusion_config(config.encrypted_exclusion_config, config.exclusion_config_nonce, metadata_key);
  if (!excl) return std::unexpected(std::move(excl.error()));
  return api::DecryptedBackupConfig{
      .id = config.id,
      .user_id = config.user_id,
      .storage_id = config.storage_id,
      .local_device_id = config.local_device_id,
      .created_at = config.created_at,
      .cleanup_type = config.cleanup_type,
      .source_directory = std::move(*source),
      .exclusion_config = std::move(*excl),
  };
}

// Works on raw bytes so that a name that is not UTF-8 does not fail the record. For the bytes 61
// FF 62 the path becomes "a", U+FFFD, "b", and the original three bytes travel alongside it.
StorageResult<api::DecryptedBackupJobFileSummary> decrypt_record_names(api::BackupJobFileSummary f,
                                                                       const SecretKey& metadata_key) {
  // A backup records the names it skipped as the platform gave them, UTF-8 or not.
  auto plain = decrypt_bytes(f.encrypted_name, f.name_nonce, metadata_key.span());
  if (!plain) return std::unexpected(std::move(plain.error()));
  std::string path(plain->begin(), plain->end());
  // Stays empty for valid UTF-8, so its presence tells a reader that the path is an approximation
  // and that the exact name is in these bytes.
  std::optional<api::ByteString> bytes;
  if (!is_valid_utf8(path)) {
    // Must be taken from the decrypted bytes, as the next step overwrites path with its lossy
    // form, from which the original cannot be recovered.
    bytes = api::ByteString(plain->begin(), plain->end());
    path = to_utf8_lossy(path);
  }
  // Positional as well, with the raw bytes last; a field added to the summary in the middle shifts
  // every value after it.
  return api::DecryptedBackupJobFileSummary{f.id,
                                            std::move(path),
                                            f.original_size,
                                            f.uploaded_size,
                                            f.deduplicated_size,
                                            f.total_chunks,
                                            f.deduplicated_chunks,
                                            std::move(f.status),
                                            std::move(f.error_message),
                                            std::move(bytes)};
}

// Unlike the backup overload, this one carries no raw bytes beside the path. Only the name is
// decrypted; the destination path is moved over as received.
StorageResult<api::DecryptedRestoreJobFileSummary> decrypt_record_names(api::RestoreJobFileSummary f,
                                                                        const SecretKey& metadata_key) {
  auto path = decrypt_to_string(f.encrypted_name, f.name_nonce, metadata_key);
  if (!path) return std::unexpected(std::move(path.error()));
  return api::DecryptedRestoreJobFileSummary{
      f.id,           std::move(*path),   std::move(f.destination_path), f.original_size,           f.restored_size,
      f.total_chunks, f.chunks_completed, std::move(f.status),           std::move(f.error_message)};
}

// Serves decrypt_config_list through decrypt_all. The storage's own config is passed on untouched;
// only the source folder and the exclusions are decrypted.
StorageResult<api::DecryptedBackupConfigWithRemoteStorage> decrypt_record_names(api::BackupConfigWithRemoteStorage c,
                                                                                const SecretKey& metadata_key) {
  auto source = decrypt_to_string(c.encrypted_source_dir, c.source_dir_nonce, metadata_key);
  if (!source) return std::unexpected(std::move(source.error()));
  auto excl = decrypt_exclusion_config(c.encrypted_exclusion_config, c.exclusion_config_nonce, metadata_key);
  if (!excl) return std::unexpected(std::move(excl.error()));
  return api::DecryptedBackupConfigWithRemoteStorage{
      .storage_id = c.storage_id,
      .source_directory = std::move(*source),
      .config_id = c.config_id,
      .display_name = std::move(c.display_name),
      .storage_type = c.storage_type,
      .config = std::move(c.config),
      .local_device_id = c.local_device_id,
      .physical_device_id = std::move(c.physical_device_id),
      .is_active = c.is_active,
      .cleanup_type = c.cleanup_type,
      .exclusion_config = std::move(*excl),
  };
}

StorageResult<api::DecryptedBackupJobDetail> decrypt_backup_job_detail(api::BackupJobDetail d,
                                                                       const SecretKey& metadata_key) {
  // Passes a copy of d, so the fields read from it afterwards are still intact.
  auto out = decrypt_detail<api::DecryptedBackupJobDetail>(d, metadata_key);
  if (!out) return out;
  out->uploaded_bytes = d.uploaded_bytes;
  out->deduplicated_bytes = d.deduplicated_bytes;
  out->deduplicated_chunks = d.deduplicated_chunks;
  return out;
}

StorageResult<api::DecryptedRestoreJobDetail> decrypt_restore_job_detail(api::RestoreJobDetail d,
                                                                         const SecretKey& metadata_key) {
  // Copying matters here: moving d in would leave the strings taken from it below in a moved-from
  // state.
  auto out = decrypt_detail<api::DecryptedRestoreJobDetail>(d, metadata_key);
  if (!out) return out;
  out->overwrite_behavior = std::move(d.overwrite_behavior);
  out->destination_type = std::move(d.destination_type);
  out->destination_storage_id = d.destination_storage_id;
  out->destination_prefix = std::move(d.destination_prefix);
  out->restored_bytes = d.restored_bytes;
  return out;
}

StorageResult<std::vector<api::DecryptedBackupConfigWithRemoteStorage>> decrypt_config_list(
    std::vector<api::BackupConfigWithRemoteStorage> configs, const SecretKey& metadata_key) {
  return decrypt_all<api::DecryptedBackupConfigWithRemoteStorage>(std::move(configs), metadata_key);
}

}  // namespace vm
