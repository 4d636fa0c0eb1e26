#pragma once
// The service double's state and route plumbing, shared by the files that implement the
// endpoint families. Not for tests: they use service_double.h.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "doubles/service/service_double.h"
#include "doubles/service/service_wire.h"

namespace vm::test::service {

// A backed-up file: the versions of one configuration that share a name blind index.
struct FileEntry {
  std::string id;
  std::string backup_config_id;
  ServiceBytes name_blind_index;
  std::uint64_t sequence = 0;  // creation order; the paging cursor carries it
};

struct PolicyVersion {
  std::string id;
  PolicySeed seed;
};

struct UserState {
  AccountRecord account;
  std::string password;
  std::optional<std::string> verification_code;
  std::vector<DeviceRecord> devices;
  std::vector<WrappedKeyRecord> wrapped_keys;
  std::vector<PolicyDecisionRecord> policy_decisions;
  std::vector<StorageRecord> storages;
  std::vector<ConfigRecord> configs;
  std::vector<BackupJobRecord> backup_jobs;
  std::vector<FileEntry> files;
  std::vector<FileVersionRecord> versions;
  std::vector<ChunkRecord> chunks;
  std::vector<RestoreJobRecord> restore_jobs;
  std::vector<GcRunRecord> gc_runs;
  std::int32_t bin_retention_days = 30;

  // Indexes that make a request cost the same however many records the user has. Records are
  // only appended, but for chunks, which garbage collection erases: `reindex_chunks` then.
  using Positions = std::unordered_map<std::string, std::size_t>;
  // By id; a lookup that misses first indexes the records appended since.
  Positions storage_at, config_at, device_at, backup_job_at, version_at, chunk_at, restore_job_at, gc_run_at;
  Positions file_at;        // by index_key(configuration id, name blind index)
  Positions chunk_by_hash;  // by index_key(storage id, hash)
  std::unordered_map<std::string, std::vector<std::size_t>> versions_at;  // by file id, oldest first
  // Job file rows by id: (the job's position, the row's position in the job's files).
  using RowAt = std::unordered_map<std::string, std::pair<std::size_t, std::size_t>>;
  RowAt backup_job_file_at, restore_job_file_at;
  // A version's chunk references as (chunk index, position in `chunks`): the listing's order.
  std::unordered_map<std::string, std::set<std::pair<std::int32_t, std::size_t>>> version_chunks;

  ChunkRecord& add_chunk(ChunkRecord chunk);
  void reindex_chunks();
  ChunkRecord* find_chunk(const std::string& id);
  // Positions in `versions` of one file's versions, oldest first.
  const std::vector<std::size_t>& file_versions(const std::string& file_id) const;

  // Lookups of records the user owns; a refusal naming `resource` when there is none.
  StorageRecord& storage(const std::string& id);
  ConfigRecord& config(const std::string& id);
  DeviceRecord& device(const std::string& id);
  BackupJobRecord& backup_job(const std::string& id);
  FileVersionRecord& version(const std::string& id);
  ChunkRecord& chunk(const std::string& id);
  RestoreJobRecord& restore_job(const std::string& id);
  GcRunRecord& gc_run(const std::string& id);
};

// The key of a record known by an id and some bytes; ids hold no NUL.
std::string index_key(const std::string& id, const ServiceBytes& bytes);

struct AccessToken {
  std::string user_id;
  ServiceTime expires_at;
  bool revoked = false;
};

struct RefreshToken {
  std::string user_id;
  ServiceTime expires_at;
  bool revoked = false;
};

// What a handler answers on success: a JSON body with status 200, or no content (204).
struct Reply {
  std::optional<Json> body;
};

inline Reply json_reply(Json body) { return Reply{std::move(body)}; }
inline Reply no_content() { return Reply{}; }

// A version whose chunks were all stored: it counts for the dashboard.
inline bool is_protected(const VersionStatus& s) {
  return s.name == "UploadCompleted" || s.name == "VerifiedOnRemoteStorage" || s.name == "Restored";
}
// A version the listing of backed-up files shows: neither in the bin nor deleted.
inline bool is_listed(const VersionStatus& s) { return s.name != "MovedToBin" && s.name != "Deleted"; }

// The request of an endpoint whose body is one JSON object.
struct RequestBody {
 private:
  std::optional<Json> owned;  // a body read here, not ahead

 public:
  const Json& json;
  Fields fields;
  RequestBody(const httplib::Request& req, const char* record) : json(request_body(req, owned)), fields(json, record) {}
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;
};

}  // namespace vm::test::service

namespace vm::test {

struct ServiceDouble::Impl {
  using OpenHandler = std::function<service::Reply(const httplib::Request&)>;
  using UserHandler = std::function<service::Reply(service::UserState&, const httplib::Request&)>;

  Impl();

  // Every endpoint goes through one of these: the request is handled under the state lock,
  // and a refusal or a failure becomes an ApiError reply. A user route needs a valid bearer
  // token and hands its user to the handler.
  void open_route(const std::string& method, const std::string& path, OpenHandler handler);
  void user_route(const std::string& method, const std::string& path, UserHandler handler);
  // The lock is held for the handler alone: the body is read before it and the reply written
  // after it, so that requests in parallel (a backup's files in flight) do that in parallel.
  void serve(const httplib::Request& req, httplib::Response& res, const std::function<service::Reply()>& handle);

  void register_account_routes();
  void register_config_routes();
  void register_job_routes();
  void register_catalogue_routes();
  void register_gc_routes();

  ServiceTime now() const;  // needs the lock held
  service::UserState* find_user(std::string_view user_id);
  const service::UserState* find_user(std::string_view user_id) const;
  service::UserState* find_user_by_email(std::string_view email);
  ServiceTokens issue_tokens_locked(const std::string& user_id);
  std::string new_verification_code();
  // The user of a valid bearer token in the Authorization header, or nullptr.
  service::UserState* authorised_user(const httplib::Request& request);

  // Versions deleted by the bin retention and the chunk references they held.
  void delete_version(service::UserState& user, FileVersionRecord& version);
  void set_version_status(FileVersionRecord& version, VersionStatus status);

  LoopbackHttpServer http;
  mutable std::mutex mutex;

  // Clock: the system clock plus `offset`, or `frozen` while set.
  std::chrono::nanoseconds offset{0};
  std::optional<ServiceTime> frozen;

  // Set from ServiceDoubleOptions.
  std::chrono::seconds access_lifetime;
  std::chrono::seconds refresh_lifetime;
  bool refresh_rotation = false;
  // Told every code a sign-up or resend "sends" (under the state lock).
  std::function<void(const std::string& email, const std::string& code)> on_verification_code;
  int refreshes_to_fail = 0;
  int refresh_successes = 0;
  std::uint64_t token_serial = 0;
  std::string token_secret;
  std::chrono::seconds stale_job_after{3600};
  std::uint64_t file_sequence = 0;

  std::map<std::string, service::UserState, std::less<>> users;   // by user id
  std::map<std::string, std::string, std::less<>> user_by_email;  // e-mail -> user id
  std::map<std::string, service::AccessToken, std::less<>> access_tokens;
  std::map<std::string, service::RefreshToken, std::less<>> refresh_tokens;
  std::vector<service::PolicyVersion> policies;
};

}  // namespace vm::test
