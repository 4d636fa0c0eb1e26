/*
 * Carries a backup configuration in three forms: the requests that create or change it, the
 * service's record whose source folder and exclusions are ciphertext, and the view with both in
 * clear. BackupExclusionConfig is the plaintext behind the encrypted_exclusion_config bytes, so it
 * is a typed member only in the decrypted views. Each encrypted byte string has a nonce beside it,
 * and the two must be copied and replaced together. CleanupType and BackupExclusionEntry pair
 * their JSON names with enumerators or alternatives by position, which makes declaration order
 * part of the format.
 */
#pragma once
// Backup configurations ("api/backup_config/..."): the clean-up rule, the exclusion
// configuration (which the service holds only encrypted), the requests and replies, and the
// decrypted views that the jobs and the window use.
//
// Byte strings (ByteString: encrypted source folder, nonces, blind index,
// encrypted exclusion configuration) travel as arrays of integers 0 to 255.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api_types/common.h"
#include "api_types/date_time.h"
#include "api_types/json/json.h"
#include "api_types/remote_storage.h"
#include "api_types/uuid.h"

namespace vm::api {

// "NoCleanup", or {"DaysAfterLastBackup": n}: local files are removed n days (n x 86,400 s)
// after their last backup.
struct CleanupType {
  // The order must match the names given to the codec below: the first stands for NoCleanup, the
  // second for DaysAfterLastBackup. Swapping the enumerators alone would swap the meaning of the
  // rules in JSON.
  enum class Kind { NoCleanup, DaysAfterLastBackup };
  Kind kind = Kind::NoCleanup;
  // Meaningful only under DaysAfterLastBackup, but the defaulted comparison looks at it in both
  // kinds, so keep it 0 under NoCleanup or two such rules may compare unequal. The type caps the
  // period at 65,535 days.
  std::uint16_t days = 0;  // DaysAfterLastBackup

  static CleanupType no_cleanup() { return {}; }
  // Fills the aggregate by position, kind first and then days, so the two members must keep their
  // order. days_after_last_backup(30) is written as {"DaysAfterLastBackup":30}, a wait of 30 x
  // 86,400 = 2,592,000 s. Zero is accepted like any other value and stands for a wait of 0 s.
  static CleanupType days_after_last_backup(std::uint16_t n) { return {Kind::DaysAfterLastBackup, n}; }
  bool operator==(const CleanupType&) const = default;
};
VM_JSON_EXTERNALLY_TAGGED(CleanupType, unit("NoCleanup"), newtype<&Self::days>("DaysAfterLastBackup"))

// ---- exclusion configuration

enum class BackupExclusionPreset { TemporaryAndCache, InstallersAndArchives, DeveloperDependencies, OsMetadata };
// Texts pair with enumerators by position: a new preset has to go into both lists at the same
// place, otherwise the names after it denote different presets.
VM_JSON_ENUM(BackupExclusionPreset, "TemporaryAndCache", "InstallersAndArchives", "DeveloperDependencies", "OsMetadata")

enum class BackupExclusionRuleKind { FileExtension, FolderName, FileOrFolderName, PathContains };
VM_JSON_ENUM(BackupExclusionRuleKind, "FileExtension", "FolderName", "FileOrFolderName", "PathContains")

struct BackupExclusionRule {
  std::string id;  // not read as a UUID
  bool enabled = true;
  BackupExclusionRuleKind kind = BackupExclusionRuleKind::FileExtension;
  std::string value;
  bool operator==(const BackupExclusionRule&) const = default;
};
VM_JSON_RECORD(BackupExclusionRule, field("id", &Self::id), field("enabled", &Self::enabled),
               field("kind", &Self::kind), field("value", &Self::value))

// {"kind": "Preset" | "Custom" | "Glob", "data": preset | rule | glob text}.
struct BackupExclusionEntry {
  // The index of the active alternative decides the tag: 0 Preset, 1 Custom, 2 Glob. Reordering
  // the alternatives without the names would mislabel entries. A glob reads
  // {"kind":"Glob","data":"*.tmp"}. A default-constructed entry is not empty: it holds the first
  // alternative at its zero value, the preset TemporaryAndCache.
  std::variant<BackupExclusionPreset, BackupExclusionRule, std::string> value;
  bool operator==(const BackupExclusionEntry&) const = default;
};
VM_JSON_ADJACENTLY_TAGGED(BackupExclusionEntry, "kind", "data", newtype("Preset"), newtype("Custom"), newtype("Glob"))

struct BackupExclusionConfig {
  std::vector<BackupExclusionEntry> entries;  // empty when the key is absent
  bool operator==(const BackupExclusionConfig&) const = default;
};
// with_default lets {} decode to an empty list, so an object without entries means no exclusions
// rather than an error.
VM_JSON_RECORD(BackupExclusionConfig, with_default("entries", &Self::entries))

// ---- requests

struct CreateBackupConfigRequest {
  Uuid storage_id;
  std::string display_name;
  Uuid local_device_id;
  ByteString encrypted_source_dir;
  ByteString source_dir_nonce;
  // Encrypting the same folder under a fresh nonce gives different bytes, so ciphertexts cannot be
  // compared. A blind index is the same for the same input and key, which allows an equality match
  // without the plaintext.
  ByteString source_dir_blind_index;
  CleanupType cleanup_type;
  // Set this and its nonce together or leave both unset: the types allow one without the other,
  // but neither half is usable alone. An unset optional declared with field is written as null.
  std::optional<ByteString> encrypted_exclusion_config;
  std::optional<ByteString> exclusion_config_nonce;
  bool operator==(const CreateBackupConfigRequest&) const = default;
};
VM_JSON_RECORD(CreateBackupConfigRequest, field("storage_id", &Self::storage_id),
               field("display_name", &Self::display_name), field("local_device_id", &Self::local_device_id),
               field("encrypted_source_dir", &Self::encrypted_source_dir),
               field("source_dir_nonce", &Self::source_dir_nonce),
               field("source_dir_blind_index", &Self::source_dir_blind_index),
               field("cleanup_type", &Self::cleanup_type),
               field("encrypted_exclusion_config", &Self::encrypted_exclusion_config),
               field("exclusion_config_nonce", &Self::exclusion_config_nonce))

struct GetBackupConfigRequest {
  Uuid id;
  bool operator==(const GetBackupConfigRequest&) const = default;
};
VM_JSON_RECORD(GetBackupConfigRequest, field("id", &Self::id))

struct UpdateCleanupTypeRequest {
  Uuid id;
  CleanupType cleanup_type;
  bool operator==(const UpdateCleanupTypeRequest&) const = default;
};
VM_JSON_RECORD(UpdateCleanupTypeRequest, field("id", &Self::id), field("cleanup_type", &Self::cleanup_type))

struct RenameBackupConfigRequest {
  Uuid id;
  // The display name travels as readable text, unlike the source folder, so a path put here is no
  // longer hidden from the service.
  std::string display_name;
  bool operator==(const RenameBackupConfigRequest&) const = default;
};
VM_JSON_RECORD(RenameBackupConfigRequest, field("id", &Self::id), field("display_name", &Self::display_name))

struct ToggleBackupConfigRequest {
  Uuid id;
  // Carries the wanted state rather than an order to flip the present one, so a repeated request
  // asks for the same thing.
  bool is_active = false;
  bool operator==(const ToggleBackupConfigRequest&) const = default;
};
VM_JSON_RECORD(ToggleBackupConfigRequest, field("id", &Self::id), field("is_active", &Self::is_active))

struct UpdateExclusionConfigRequest {
  Uuid id;
  // Neither member is optional here, unlike the pair in the create request, so there is no null to
  // send for "no exclusions". An empty BackupExclusionConfig, encrypted like any other, expresses
  // it.
  ByteString encrypted_exclusion_config;
  ByteString exclusion_config_nonce;
  bool operator==(const UpdateExclusionConfigRequest&) const = default;
};
VM_JSON_RECORD(UpdateExclusionConfigRequest, field("id", &Self::id),
               field("encrypted_exclusion_config", &Self::encrypted_exclusion_config),
               field("exclusion_config_nonce", &Self::exclusion_config_nonce))

struct ListBackupConfigWithRemoteStorageRequest {
  // Text, where local_device_id is a Uuid: the two identify a device in different forms and cannot
  // stand in for each other.
  std::string physical_device_id;
  bool operator==(const ListBackupConfigWithRemoteStorageRequest&) const = default;
};
VM_JSON_RECORD(ListBackupConfigWithRemoteStorageRequest, field("physical_device_id", &Self::physical_device_id))

// ---- records and replies

struct BackupConfig {
  Uuid id;
  Uuid user_id;
  Uuid storage_id;
  Uuid local_device_id;
  ByteString encrypted_source_dir;
  ByteString source_dir_nonce;
  ByteString source_dir_blind_index;
  std::optional<DateTime> created_at;
  CleanupType cleanup_type;                              // NoCleanup when absent
  std::optional<ByteString> encrypted_exclusion_config;  // absent, null or left off: none
  std::optional<ByteString> exclusion_config_nonce;
  bool operator==(const BackupConfig&) const = default;
};
// The last three keys use with_default, so a reply without them still decodes: the clean-up rule
// falls back to NoCleanup, which removes no local files, and the exclusions fall back to none.
VM_JSON_RECORD(BackupConfig, field("id", &Self::id), field("user_id", &Self::user_id),
               field("storage_id", &Self::storage_id), field("local_device_id", &Self::local_device_id),
               field("encrypted_source_dir", &Self::encrypted_source_dir),
               field("source_dir_nonce", &Self::source_dir_nonce),
               field("source_dir_blind_index", &Self::source_dir_blind_index), field("created_at", &Self::created_at),
               with_default("cleanup_type", &Self::cleanup_type),
               with_default("encrypted_exclusion_config", &Self::encrypted_exclusion_config),
               with_default("exclusion_config_nonce", &Self::exclusion_config_nonce))

struct BackupConfigWithRemoteStorage {
  Uuid storage_id;
  ByteString encrypted_source_dir;
  ByteString source_dir_nonce;
  Uuid config_id;
  std::string display_name;
  // Aws is only the value before decoding. The key is declared with field, so an absent
  // storage_type is not taken for Aws.
  RemoteStorageType storage_type = RemoteStorageType::Aws;
  Base64EncryptedData config;
  std::optional<Uuid> local_device_id;
  std::optional<std::string> physical_device_id;
  // This initialiser is the fallback that with_default leaves in place. Changing it to false would
  // make a configuration sent without the key look switched off.
  bool is_active = true;     // when absent
  CleanupType cleanup_type;  // NoCleanup when absent
  std::optional<ByteString> encrypted_exclusion_config;
  std::optional<ByteString> exclusion_config_nonce;
  bool operator==(const BackupConfigWithRemoteStorage&) const = default;
};
VM_JSON_RECORD(BackupConfigWithRemoteStorage, field("storage_id", &Self::storage_id),
               field("encrypted_source_dir", &Self::encrypted_source_dir),
               field("source_dir_nonce", &Self::source_dir_nonce), field("config_id", &Self::config_id),
               field("display_name", &Self::display_name), field("storage_type", &Self::storage_type),
               field("config", &Self::config), with_default("local_device_id", &Self::local_device_id),
               with_default("physical_device_id", &Self::physical_device_id),
               with_default("is_active", &Self::is_active), with_default("cleanup_type", &Self::cleanup_type),
               with_default("encrypted_exclusion_config", &Self::encrypted_exclusion_config),
               with_default("exclusion_config_nonce", &Self::exclusion_config_nonce))

struct CreateBackupConfigResponse {
  Uuid id;
  bool operator==(const CreateBackupConfigResponse&) const = default;
};
VM_JSON_RECORD(CreateBackupConfigResponse, field("id", &Self::id))

struct UpdateCleanupTypeResponse {
  Uuid id;
  CleanupType cleanup_type;
  bool operator==(const UpdateCleanupTypeResponse&) const = default;
};
VM_JSON_RECORD(UpdateCleanupTypeResponse, field("id", &Self::id), field("cleanup_type", &Self::cleanup_type))

struct ListBackupConfigWithRemoteStorageResponse {
  std::vector<BackupConfigWithRemoteStorage> list;
  bool operator==(const ListBackupConfigWithRemoteStorageResponse&) const = default;
};
VM_JSON_RECORD(ListBackupConfigWithRemoteStorageResponse, field("list", &Self::list))

struct GetBackupConfigResponse {
  BackupConfig config;
  bool operator==(const GetBackupConfigResponse&) const = default;
};
VM_JSON_RECORD(GetBackupConfigResponse, field("config", &Self::config))

struct ToggleBackupConfigResponse {
  Uuid id;
  bool is_active = false;
  bool operator==(const ToggleBackupConfigResponse&) const = default;
};
VM_JSON_RECORD(ToggleBackupConfigResponse, field("id", &Self::id), field("is_active", &Self::is_active))

struct RenameBackupConfigResponse {
  Uuid id;
  std::string display_name;
  bool operator==(const RenameBackupConfigResponse&) const = default;
};
VM_JSON_RECORD(RenameBackupConfigResponse, field("id", &Self::id), field("display_name", &Self::display_name))

struct UpdateExclusionConfigResponse {
  Uuid id;
  bool operator==(const UpdateExclusionConfigResponse&) const = default;
};
VM_JSON_RECORD(UpdateExclusionConfigResponse, field("id", &Self::id))

struct ListAllBackupConfigsResponse {
  std::vector<BackupConfigWithRemoteStorage> list;
  bool operator==(const ListAllBackupConfigsResponse&) const = default;
};
VM_JSON_RECORD(ListAllBackupConfigsResponse, field("list", &Self::list))

// ---- decrypted views

// A configuration as the backup and restore jobs use it: the source folder and the
// exclusion configuration in clear, the blind index dropped.
struct DecryptedBackupConfig {
  Uuid id;
  Uuid user_id;
  Uuid storage_id;
  Uuid local_device_id;
  std::optional<DateTime> created_at;
  CleanupType cleanup_type;
  // The plaintext of encrypted_source_dir. Its nonce and blind index are not kept, so going back
  // to a BackupConfig means encrypting the folder again and computing a new index.
  std::string source_directory;
  // Not optional: "no configuration" and "a configuration without entries" both arrive as an empty
  // list, so code that applies it needs no null test and cannot tell the two apart.
  BackupExclusionConfig exclusion_config;  // empty when the configuration has none
  bool operator==(const DecryptedBackupConfig&) const = default;
};
// Unlike BackupConfig, this uses field throughout. Fallbacks for absent keys are settled when the
// service's record is decoded, so the view writes a cleanup_type and an exclusion_config in every
// case.
VM_JSON_RECORD(DecryptedBackupConfig, field("id", &Self::id), field("user_id", &Self::user_id),
               field("storage_id", &Self::storage_id), field("local_device_id", &Self::local_device_id),
               field("created_at", &Self::created_at), field("cleanup_type", &Self::cleanup_type),
               field("source_directory", &Self::source_directory), field("exclusion_config", &Self::exclusion_config))

// An element of the configuration listings of the command interface.
struct DecryptedBackupConfigWithRemoteStorage {
  Uuid storage_id;
  std::string source_directory;
  Uuid config_id;
  std::string display_name;
  RemoteStorageType storage_type = RemoteStorageType::Aws;
  Base64EncryptedData config;  // still encrypted
  // May be unset even in the decrypted view, so test it before treating the configuration as
  // belonging to a given device.
  std::optional<Uuid> local_device_id;
  std::optional<std::string> physical_device_id;
  bool is_active = true;
  CleanupType cleanup_type;
  BackupExclusionConfig exclusion_config;
  bool operator==(const DecryptedBackupConfigWithRemoteStorage&) const = default;
};
VM_JSON_RECORD(DecryptedBackupConfigWithRemoteStorage, field("storage_id", &Self::storage_id),
               field("source_directory", &Self::source_directory), field("config_id", &Self::config_id),
               field("display_name", &Self::display_name), field("storage_type", &Self::storage_type),
               field("config", &Self::config), field("local_device_id", &Self::local_device_id),
               field("physical_device_id", &Self::physical_device_id), field("is_active", &Self::is_active),
               field("cleanup_type", &Self::cleanup_type), field("exclusion_config", &Self::exclusion_config))

// Compiled once, in backup_config.cpp.
#define VM_API_BACKUP_CONFIG_CODECS                                                                                   \
  CleanupType, BackupExclusionPreset, BackupExclusionRuleKind, BackupExclusionRule, BackupExclusionEntry,             \
      BackupExclusionConfig, CreateBackupConfigRequest, GetBackupConfigRequest, UpdateCleanupTypeRequest,             \
      RenameBackupConfigRequest, ToggleBackupConfigRequest, UpdateExclusionConfigRequest,                             \
      ListBackupConfigWithRemoteStorageRequest, BackupConfig, BackupConfigWithRemoteStorage,                          \
      CreateBackupConfigResponse, UpdateCleanupTypeResponse, ListBackupConfigWithRemoteStorageResponse,               \
      GetBackupConfigResponse, ToggleBackupConfigResponse, RenameBackupConfigResponse, UpdateExclusionConfigResponse, \
      ListAllBackupConfigsResponse, DecryptedBackupConfig, DecryptedBackupConfigWithRemoteStorage
VM_JSON_COMPILED(VM_API_BACKUP_CONFIG_CODECS)

}  // namespace vm::api
