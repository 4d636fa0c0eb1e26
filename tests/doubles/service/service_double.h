#pragma once
// An in-memory Vaultmere service on loopback HTTP, for the tests of the service client, the
// backup, restore and clean-up pipelines and the end-to-end runs.
//
// It answers every endpoint under "auth/" and "api/" with the JSON the client expects and
// keeps per-user state that behaves: accounts with e-mail verification, access and refresh
// tokens, devices, policies, wrapped keys, storages, backup configurations, backup and
// restore jobs, the catalogue of file versions with the bin, the chunk registry and garbage
// collection. What the client sends encrypted stays opaque: the double stores the bytes and
// texts as they came and never sees a plaintext name, path or credential.
//
// Use:
//   ServiceDouble service;
//   service.start();
//   auto user = service.create_verified_account("a@example.com", "pw");
//   // point the client at service.base_url(), sign in with the same e-mail and password
//   ...
//   auto versions = service.file_versions(user);   // inspect what the run left behind
//
// Refusals are ApiError bodies ({"type", "data"}): Validation 400 (a missing or repeated field,
// a value of the wrong type or range, a request the state does not allow; 415 when a body is
// not sent as application/json), Unauthorized 401 (no, an unknown, a revoked or an expired
// bearer token; a wrong sign-in), NotFound 404 (an id that is not the caller's), Conflict 409
// (an e-mail or device already registered), Internal 500. Replies without content are 204
// with an empty body. Faults and the request log are those of `http()` (LoopbackHttpServer).
//
// Choices of the double where the client does not fix the service's behaviour:
// - job lists page from 1, newest first, at most 100 a page; GC runs newest first (50 when
//   no limit is given); backed-up files in the order their first version arrived, 50 a page
//   when no limit is given and at most 1,000, with an opaque 8-byte cursor;
// - a version goes Uploading -> UploadCompleted (only once its chunks 0..n-1 add up to its
//   size) -> VerifiedOnRemoteStorage, or to one of the two failures; the bin and deletion
//   are the service's; a restore from the bin gives "Restored";
// - a collection deletes the versions binned longer than the retention (default 30 days),
//   reports every chunk no version uses, confirmed or not before; a confirmation removes the
//   named chunks that are still unused and closes the run;
// - abandon_stale closes running jobs without activity for the stale age as "abandoned".
//
// Every method is thread-safe. Identifiers are lower-case hyphenated UUID texts; times are
// the double's clock (see set_now).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doubles/common/loopback_http_server.h"

namespace vm::test {

using ServiceTime = std::chrono::system_clock::time_point;
using ServiceBytes = std::vector<std::uint8_t>;

// An encrypted-data record exactly as the client sent it (Base64 texts, not decoded).
struct EncryptedBlob {
  std::string nonce;
  std::string ciphertext;
  std::string algorithm;
};

struct AccountRecord {
  std::string user_id;
  std::string name;
  std::string email;
  bool email_verified = false;
  ServiceTime created_at;
};

struct DeviceRecord {
  std::string id;
  std::string physical_device_id;
  std::optional<std::string> display_name;
  std::string platform;
  ServiceTime created_at;
};

// The current copy of one key type ("Password" or "Recovery"); a store replaces it.
struct WrappedKeyRecord {
  std::string id;  // new for every store
  std::string key_type;
  EncryptedBlob encrypted_key;
  std::string salt;
  ServiceTime stored_at;
  int times_stored = 0;  // how many stores of this key type the account has seen
};

// A policy version the double offers to every account (see add_policy).
struct PolicySeed {
  std::string policy_type = "terms_of_service";  // one of the eight snake_case names
  std::string title = "Terms of Service";
  std::int32_t version = 1;
  std::string content = "Terms.";
  std::int32_t max_skips = 0;
};

struct PolicyDecisionRecord {
  std::string id;
  std::string policy_version_id;
  std::string decision;  // "accepted" or "skipped"
  std::optional<std::string> ip_address;
  std::optional<std::string> user_agent;
  std::optional<std::string> physical_device_id;
  ServiceTime at;
};

struct StorageRecord {
  std::string id;
  std::string name;
  std::string storage_type;  // "Aws", "GoogleDrive", "LocalFilesystem", "Sftp", "OneDrive"
  std::string status;        // "Active" or "AuthTokenExpired"
  EncryptedBlob config;
  ServiceTime created_at;
  ServiceTime updated_at;
  int reauth_count = 0;
};

struct ConfigRecord {
  std::string id;
  std::string storage_id;
  std::string local_device_id;
  std::string display_name;
  ServiceBytes encrypted_source_dir;
  ServiceBytes source_dir_nonce;
  ServiceBytes source_dir_blind_index;
  std::optional<std::uint16_t> cleanup_days;  // none: "NoCleanup"; else DaysAfterLastBackup
  std::optional<ServiceBytes> encrypted_exclusion_config;
  std::optional<ServiceBytes> exclusion_config_nonce;
  bool is_active = true;
  ServiceTime created_at;
};

struct BackupJobFileRecord {
  std::string id;
  ServiceBytes encrypted_name;
  ServiceBytes name_nonce;
  ServiceBytes blind_index;
  std::int64_t original_size = 0;
  std::int64_t uploaded_size = 0;
  std::int64_t deduplicated_size = 0;
  std::int32_t total_chunks = 0;
  std::int32_t deduplicated_chunks = 0;
  std::string status;  // "in_progress" until completed, then "completed" or "failed"
  std::optional<std::string> error_message;
};

struct CleanupLogFileRecord {
  ServiceBytes encrypted_name;
  ServiceBytes name_nonce;
  ServiceBytes blind_index;
  std::int64_t size = 0;
};

struct BackupJobRecord {
  std::string id;
  std::string backup_config_id;
  // "running" while open; then what the client sent ("completed", "completed_with_errors",
  // "failed"), or "abandoned" when abandon_stale closed it.
  std::string status;
  std::optional<std::string> error_message;
  ServiceTime started_at;  // as the client sent it
  std::optional<ServiceTime> completed_at;
  ServiceTime last_activity_at;  // the double's clock at the last call about this job
  std::vector<BackupJobFileRecord> files;
  std::vector<CleanupLogFileRecord> cleanup_log;
};

// A FileVersionStatus: one of the eight variant names, with the reason of the two failures.
struct VersionStatus {
  std::string name;
  std::optional<std::string> reason;
  friend bool operator==(const VersionStatus&, const VersionStatus&) = default;
};

struct VersionStatusChange {
  VersionStatus status;
  ServiceTime at;
};

struct FileVersionRecord {
  std::string id;
  std::string file_id;  // the backed-up file: one per (configuration, name blind index)
  std::string backup_config_id;
  std::string device_id;
  std::string storage_id;
  std::int64_t size = 0;
  ServiceTime local_file_updated_at;
  std::uint32_t version = 0;
  ServiceBytes encrypted_name;
  ServiceBytes name_nonce;
  ServiceBytes name_blind_index;
  VersionStatus status;
  std::vector<VersionStatusChange> history;  // every status, the first one included
  ServiceTime created_at;
  std::optional<ServiceTime> moved_to_bin_at;
};

struct ChunkEncryptionRecord {
  ServiceBytes nonce;
  std::string algorithm;
};

struct ChunkStorageMetaRecord {
  std::string key;
  std::string hash;  // hexadecimal text
  std::optional<ChunkEncryptionRecord> encryption;
};

struct ChunkReferenceRecord {
  std::string version_id;
  std::int32_t chunk_index = 0;
};

// One chunk object of one storage; equal hashes on one storage share the record.
struct ChunkRecord {
  std::string id;
  std::string storage_id;
  ServiceBytes hash;
  std::uint64_t size = 0;
  ChunkStorageMetaRecord storage_meta;
  std::vector<ChunkReferenceRecord> references;  // from versions that are not deleted
  int registrations = 0;                         // chunk/create calls that named it
  int storage_meta_updates = 0;
  ServiceTime created_at;
};

struct RestoreJobFileRecord {
  std::string id;
  std::string remote_file_version_id;
  ServiceBytes encrypted_name;
  ServiceBytes name_nonce;
  ServiceBytes blind_index;
  std::optional<std::string> destination_path;
  std::int64_t original_size = 0;
  std::int64_t restored_size = 0;
  std::int32_t total_chunks = 0;      // chunks of the version
  std::int32_t chunks_completed = 0;  // what the client reported
  std::string status;                 // "in_progress", then "completed", "failed" or "skipped"
  std::optional<std::string> error_message;
};

struct RestoreJobRecord {
  std::string id;
  std::string backup_config_id;
  std::string overwrite_behavior;
  std::string destination_type;
  std::optional<std::string> destination_storage_id;
  std::optional<std::string> destination_prefix;
  std::string status;  // "running", then "completed" or "failed"
  std::optional<std::string> error_message;
  ServiceTime started_at;
  std::optional<ServiceTime> completed_at;
  std::vector<RestoreJobFileRecord> files;
};

struct GcRunVersionRecord {
  std::string file_version_id;
  ServiceBytes encrypted_name;
  ServiceBytes name_nonce;
  std::uint32_t version = 0;
  std::int64_t size = 0;
};

struct GcRunChunkRecord {
  std::string chunk_id;
  std::string storage_id;
  std::uint64_t size = 0;
  std::string key;
  bool deleted_from_storage = false;
};

struct GcRunRecord {
  std::string id;
  std::string status;  // "Running" until confirmed (or superseded), then "Completed"
  std::optional<std::string> error_message;
  ServiceTime started_at;
  std::optional<ServiceTime> completed_at;
  std::vector<GcRunVersionRecord> versions;  // versions this run deleted
  std::vector<GcRunChunkRecord> chunks;      // chunks this run reported as orphaned
  std::uint64_t chunks_deleted = 0;
  std::int64_t storage_freed_bytes = 0;
};

struct ServiceTokens {
  std::string access_token;
  std::string refresh_token;
};

// A backup job put straight into the state, e.g. one left open by a crashed run.
struct BackupJobSeed {
  std::string backup_config_id;
  std::string status = "running";
  ServiceTime started_at;
  std::optional<ServiceTime> last_activity_at;  // default: started_at
  // Files recorded as completed (their blind indexes), for the resumable-job reply.
  std::vector<ServiceBytes> completed_blind_indexes;
};

// A chunk record that no version references (its object is on the storage, say, after a
// version was deleted elsewhere): the next collection reports it as orphaned.
struct OrphanedChunkSeed {
  std::string storage_id;
  ServiceBytes hash;  // 32 bytes
  std::uint64_t size = 0;
  std::optional<std::string> key;  // default: "{user_id}/{hex of hash}"
  std::optional<ServiceBytes> nonce;
};

// Token settings from the start, for a double that is a member or lives in another program
// (the setters below change them later).
struct ServiceDoubleOptions {
  std::chrono::seconds access_token_lifetime{15 * 60};
  std::chrono::seconds refresh_token_lifetime{30 * 24 * 3600};
  // A refresh token works once, as at the real service.
  bool rotate_refresh_tokens = false;
  std::size_t worker_threads = LoopbackHttpServer::kWorkerThreads;
};

class ServiceDouble {
 public:
  ServiceDouble();
  explicit ServiceDouble(const ServiceDoubleOptions& options);
  ~ServiceDouble();
  ServiceDouble(const ServiceDouble&) = delete;
  ServiceDouble& operator=(const ServiceDouble&) = delete;

  void start();
  void stop();
  // "http://127.0.0.1:{port}/": the client joins its endpoint paths onto it.
  std::string base_url() const;
  // The request log and the scripted faults, by method and path ("/api/chunk/create").
  LoopbackHttpServer& http();

  // Clock. It follows the system clock until set; set_now freezes it at `t`, advance moves it
  // (frozen or not), follow_system_clock lets it run with the system clock again from where
  // it is. Token expiry, bin retention, stale jobs and every time the double records use it.
  ServiceTime now() const;
  void set_now(ServiceTime t);
  void advance(std::chrono::nanoseconds by);
  void follow_system_clock();

  // Tokens. Lifetimes apply to tokens issued afterwards (defaults: ServiceDoubleOptions).
  // Access tokens are JWT-shaped: header.claims.signature, the claims {"sub", "iat",
  // "exp", "jti"} in unpadded URL-safe Base64, "exp" in whole seconds of the double's clock.
  void set_access_token_lifetime(std::chrono::seconds lifetime);
  void set_refresh_token_lifetime(std::chrono::seconds lifetime);
  // A refresh hands out a new pair; with rotation on, the refresh token it used stops working.
  void set_refresh_token_rotation(bool on);
  // Tokens issued so far stop working: the access tokens only, or the refresh tokens too.
  void revoke_access_tokens(std::string_view user_id);
  void revoke_all_tokens(std::string_view user_id);
  // The next `count` calls of "auth/refresh" are refused with Unauthorized.
  void fail_next_refreshes(int count = 1);
  // Successful refreshes so far (refused ones are in the request log).
  int refresh_count() const;
  // A fresh pair for an account, as a sign-in would give it, without a request.
  ServiceTokens issue_tokens(std::string_view user_id);

  // Accounts. create_verified_account returns the new user id; the account can sign in at
  // once. verification_code is the code the last sign-up or resend "sent", until used.
  std::string create_verified_account(std::string_view email, std::string_view password,
                                      std::string_view name = "Test User");
  std::optional<std::string> user_id(std::string_view email) const;
  std::optional<std::string> verification_code(std::string_view email) const;
  // Called with every code a sign-up or resend "sends" (the development service prints them).
  void on_verification_code(std::function<void(const std::string& email, const std::string& code)> sink);
  std::optional<AccountRecord> account(std::string_view user_id) const;

  // Policies offered to every account; returns the policy version id. Of several versions of
  // one policy type only the newest (highest version) is pending.
  std::string add_policy(const PolicySeed& policy);
  std::vector<PolicyDecisionRecord> policy_decisions(std::string_view user_id) const;

  // Backup jobs that have had no activity for this long count as stale (default 1 hour).
  void set_stale_job_after(std::chrono::seconds age);

  // State after a run: copies, in creation order. An unknown user gives empty lists.
  std::vector<DeviceRecord> devices(std::string_view user_id) const;
  std::vector<WrappedKeyRecord> wrapped_keys(std::string_view user_id) const;
  std::vector<StorageRecord> storages(std::string_view user_id) const;
  std::vector<ConfigRecord> configurations(std::string_view user_id) const;
  std::vector<BackupJobRecord> backup_jobs(std::string_view user_id) const;
  std::vector<FileVersionRecord> file_versions(std::string_view user_id) const;  // deleted ones too
  std::vector<FileVersionRecord> bin(std::string_view user_id) const;            // status MovedToBin
  std::vector<ChunkRecord> chunks(std::string_view user_id) const;
  std::vector<RestoreJobRecord> restore_jobs(std::string_view user_id) const;
  std::vector<GcRunRecord> gc_runs(std::string_view user_id) const;
  std::int32_t bin_retention_days(std::string_view user_id) const;

  // Seeding. Each returns the new record's id; the ids it names must exist for the user.
  std::string seed_backup_job(std::string_view user_id, const BackupJobSeed& seed);
  std::string seed_orphaned_chunk(std::string_view user_id, const OrphanedChunkSeed& seed);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vm::test
