/*
 * Runs an in-memory backup service behind a loopback HTTP server, for tests to drive and inspect.
 * A request enters through open_route or user_route and reaches serve, which runs its handler
 * under one mutex, turns the result or exception into an Answer and writes it once the lock is
 * released. The public methods that read or change the clock, tokens and user records take that
 * same mutex, while the Impl helpers they call expect it to be held already. Records sit in
 * per-user vectors and are found through maps of positions, so removing or reordering entries
 * means rebuilding those maps. Seeding needs an existing account, and the configuration or storage
 * it refers to.
 */
#include "doubles/service/service_double.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>

#include "doubles/service/service_impl.h"

namespace vm::test {

using service::Json;
using service::Refusal;
using service::Reply;
using service::UserState;

namespace {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// cpp-httplib compresses replies typed exactly "application/json" with brotli at its highest
// quality, which costs more than the request itself; with the charset named it sends them
// plain, as the client reads them either way.
constexpr const char* kJsonType = "application/json; charset=utf-8";

// What a handler answered, made under the state lock and written out after it: a reply body
// is a value, and turning it into text needs nothing of the state.
struct Answer {
  // The default suits a handler that returns no body: 204 with no content.
  int status = 204;
  std::optional<Json> body;
};

// Maps a handler's outcome to a status: 200 with a body, 204 without, a Refusal's own status, 400
// for a JSON error and 500 for other standard exceptions. The JSON clause has to stand before
// std::exception, its base class, or malformed input would be answered as 500.
Answer answer(const std::function<Reply()>& handle) {
  try {
    Reply reply = handle();
    if (reply.body) return {200, std::move(reply.body)};
    return {};
  } catch (const Refusal& refusal) {
    return {refusal.status, refusal.body};
  } catch (const Json::exception& e) {
    // Borrows the body of a validation refusal, so a JSON type error has the same shape for the
    // client as a failed check.
    return {400, service::validation(std::string("invalid request: ") + e.what()).body};
  } catch (const std::exception&) {
    return {500, Json{{"type", "Internal"}}};
  }
}

void write_answer(httplib::Response& res, Answer answer) {
  res.status = answer.status;
  // By default dump throws on invalid UTF-8, and here that would happen outside the try block in
  // answer(). The replace handler writes a replacement character instead.
  if (answer.body) res.set_content(answer.body->dump(-1, ' ', false, Json::error_handler_t::replace), kJsonType);
}

// Looks up a position by id and catches the map up only on a miss. With 3 ids indexed and 5
// records stored, a miss adds positions 3 and 4 and searches again. This counts on at.size() being
// the number of records already indexed, so ids must be unique and records only appended; after
// any other change the map has to be cleared. The pointer holds until the vector next grows.
template <typename T>
T* find_indexed(std::vector<T>& records, UserState::Positions& at, const std::string& id) {
  auto it = at.find(id);
  if (it == at.end()) {
    for (auto i = at.size(); i < records.size(); ++i) at.emplace(records[i].id, i);
    it = at.find(id);
    if (it == at.end()) return nullptr;
  }
  return &records[it->second];
}

// The throwing form of find_indexed: answer() turns the refusal into the reply, so handlers need
// no null check.
template <typename T>
T& find_owned(std::vector<T>& records, UserState::Positions& at, const std::string& id, const char* resource) {
  if (auto* record = find_indexed(records, at, id)) return *record;
  throw service::not_found(resource);
}

}  // namespace

namespace service {

// The zero byte marks where the id ends. Without it, id "a" with bytes "bc" and id "ab" with bytes
// "c" would give the same key.
std::string index_key(const std::string& id, const ServiceBytes& bytes) {
  std::string key = id;
  key.push_back('\0');
  key.append(bytes.begin(), bytes.end());
  return key;
}

StorageRecord& UserState::storage(const std::string& id) {
  return find_owned(storages, storage_at, id, "remote storage");
}
ConfigRecord& UserState::config(const std::string& id) { return find_owned(configs, config_at, id, "backup config"); }
DeviceRecord& UserState::device(const std::string& id) { return find_owned(devices, device_at, id, "device"); }
BackupJobRecord& UserState::backup_job(const std::string& id) {
  return find_owned(backup_jobs, backup_job_at, id, "backup job");
}
ChunkRecord& UserState::chunk(const std::string& id) { return find_owned(chunks, chunk_at, id, "chunk"); }
RestoreJobRecord& UserState::restore_job(const std::string& id) {
  return find_owned(restore_jobs, restore_job_at, id, "restore job");
}
GcRunRecord& UserState::gc_run(const std::string& id) { return find_owned(gc_runs, gc_run_at, id, "GC run"); }
// Returns null for an unknown id where chunk() throws, for callers to whom a missing chunk is not
// an error.
ChunkRecord* UserState::find_chunk(const std::string& id) { return find_indexed(chunks, chunk_at, id); }

// Unknown files share one static empty vector, so the returned reference is valid either way and
// the lookup adds no entry to the map.
const std::vector<std::size_t>& UserState::file_versions(const std::string& file_id) const {
  static const std::vector<std::size_t> none;
  auto it = versions_at.find(file_id);
  return it == versions_at.end() ? none : it->second;
}

// The hash entry is made before the push, while chunks.size() is still the new record's position
// and the hash has not been moved away. chunk_at is left alone, as find_indexed catches it up. The
// returned reference holds until another chunk is added.
ChunkRecord& UserState::add_chunk(ChunkRecord chunk) {
  // The first record of a hash keeps it, as a scan in order would find.
  chunk_by_hash.emplace(index_key(chunk.storage_id, chunk.hash), chunks.size());
  chunks.push_back(std::move(chunk));
  return chunks.back();
}

// Needed after chunks are removed or reordered, because all three maps store positions. chunk_at
// is only cleared, since lookups refill it; the other two have no such catch-up and are rebuilt
// here. Walking in order lets the earliest record of a hash win, as in add_chunk.
void UserState::reindex_chunks() {
  chunk_at.clear();
  chunk_by_hash.clear();
  version_chunks.clear();
  for (std::size_t at = 0; at < chunks.size(); ++at) {
    chunk_by_hash.emplace(index_key(chunks[at].storage_id, chunks[at].hash), at);
    for (const auto& r : chunks[at].references) version_chunks[r.version_id].emplace(r.chunk_index, at);
  }
}

// An unknown id and a deleted version give the same refusal, so a client cannot tell them apart.
FileVersionRecord& UserState::version(const std::string& id) {
  auto& v = find_owned(versions, version_at, id, "file version");
  // A deleted version is gone for the client; the record stays for inspection.
  if (v.status.name == "Deleted") throw not_found("file version");
  return v;
}

}  // namespace service

// Each instance draws its own signing secret. Routes are all registered here, before start() can
// be called.
ServiceDouble::Impl::Impl() : token_secret(random_bytes(32)) {
  register_account_routes();
  register_config_routes();
  register_job_routes();
  register_catalogue_routes();
  register_gc_routes();
}

// Holds the lock only while the handler runs: the body object is built before it and the reply is
// written after it. The inner braces set that span, so moving write_answer inside them would make
// other requests wait for the writing.
void ServiceDouble::Impl::serve(const httplib::Request& req, httplib::Response& res,
                                const std::function<Reply()>& handle) {
  service::BodyReadAhead body(req);
  Answer a;
  {
    std::lock_guard lock(mutex);
    a = answer(handle);
  }
  write_answer(res, std::move(a));
}

void ServiceDouble::Impl::open_route(const std::string& method, const std::string& path, OpenHandler handler) {
  http.route(method, path, [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    // Capturing by reference is sound because serve calls the lambda before it returns.
    serve(req, res, [&] { return handler(req); });
  });
}

// The token check sits inside the function given to serve, so it runs under the same lock as the
// handler and the user pointer stays good throughout. Throwing there also lets answer() build the
// refusal.
void ServiceDouble::Impl::user_route(const std::string& method, const std::string& path, UserHandler handler) {
  http.route(method, path, [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, [&] {
      UserState* user = authorised_user(req);
      if (!user) throw service::unauthorized();
      return handler(*user, req);
    });
  });
}

// A frozen time wins; otherwise the system clock is shifted by the offset. Takes no lock, so the
// caller must hold the mutex.
ServiceTime ServiceDouble::Impl::now() const {
  return frozen ? *frozen
                : std::chrono::system_clock::now() + std::chrono::duration_cast<ServiceTime::duration>(offset);
}

UserState* ServiceDouble::Impl::find_user(std::string_view user_id) {
  auto it = users.find(user_id);
  return it == users.end() ? nullptr : &it->second;
}

const UserState* ServiceDouble::Impl::find_user(std::string_view user_id) const {
  auto it = users.find(user_id);
  return it == users.end() ? nullptr : &it->second;
}

// Goes from email to user id to state, as users are keyed by id alone.
UserState* ServiceDouble::Impl::find_user_by_email(std::string_view email) {
  auto it = user_by_email.find(email);
  return it == user_by_email.end() ? nullptr : find_user(it->second);
}

// Builds an HS256 JWT as access token and an opaque random refresh token, and records both with
// their expiry. The caller must hold the mutex.
ServiceTokens ServiceDouble::Impl::issue_tokens_locked(const std::string& user_id) {
  using namespace std::chrono;
  auto issued = now();
  // JWT times are whole seconds here, and the same rounded expiry is stored, so claim and server
  // agree. Issued at 10.7 s with a lifetime of 60 s, the token expires at 70 s, not 70.7.
  auto expires = floor<seconds>(issued) + access_lifetime;
  // The rising serial keeps two tokens for one user in the same second from being identical, in
  // which case they would share one entry in access_tokens.
  Json claims{{"sub", user_id},
              {"iat", floor<seconds>(issued).time_since_epoch().count()},
              {"exp", expires.time_since_epoch().count()},
              {"jti", ++token_serial}};
  std::string signing_input =
      service::base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + service::base64url(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // The buffer has room for the largest digest, and mac_len tells how many bytes were written, so
  // only those are encoded.
  HMAC(EVP_sha256(), token_secret.data(), static_cast<int>(token_secret.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &mac_len);
  ServiceTokens tokens{signing_input + "." + service::base64url({reinterpret_cast<char*>(mac), mac_len}),
                       service::base64url(random_bytes(32))};
  access_tokens[tokens.access_token] = {user_id, expires, false};
  // Uses the unrounded issue time, since this expiry appears in no claim.
  refresh_tokens[tokens.refresh_token] = {user_id, issued + refresh_lifetime, false};
  return tokens;
}

// Joins four random bytes into one number and keeps its last six digits, padded on the left:
// 4000042 leaves 42, which becomes "000042". Without the padding small values would give shorter
// codes.
std::string ServiceDouble::Impl::new_verification_code() {
  auto b = random_bytes(4);
  std::uint32_t n = 0;
  for (unsigned char c : b) n = (n << 8) | c;
  auto code = std::to_string(n % 1'000'000);
  return std::string(6 - code.size(), '0') + code;
}

// Returns null for each way a request can fail: no Authorization header or several, another
// scheme, or a token that is unknown, revoked or expired. The prefix must match exactly, including
// case and the space.
UserState* ServiceDouble::Impl::authorised_user(const httplib::Request& request) {
  static constexpr std::string_view prefix = "Bearer ";
  if (request.get_header_value_count("Authorization") != 1) return nullptr;
  auto header = request.get_header_value("Authorization");
  if (header.rfind(prefix, 0) != 0) return nullptr;
  auto it = access_tokens.find(std::string_view(header).substr(prefix.size()));
  // The expiry instant itself is already too late: a token expiring at 70 s works at 69.9 s and is
  // refused at 70.
  if (it == access_tokens.end() || it->second.revoked || now() >= it->second.expires_at) return nullptr;
  return find_user(it->second.user_id);
}

// Copies the status into the version first and moves it into the history second; the other way
// round, the version would receive a moved-from value.
void ServiceDouble::Impl::set_version_status(FileVersionRecord& version, VersionStatus status) {
  version.status = status;
  version.history.push_back({std::move(status), now()});
}

// Marks the version deleted and drops its references from the chunks; the version record and the
// chunks themselves stay. Only the chunks listed in version_chunks are visited, so those positions
// must be current.
void ServiceDouble::Impl::delete_version(UserState& user, FileVersionRecord& version) {
  set_version_status(version, {"Deleted", std::nullopt});
  // Extracting takes the entry out of the map and hands over its contents in one step. A version
  // without chunks, or one deleted before, yields an empty node and is finished here.
  auto refs = user.version_chunks.extract(version.id);
  if (refs.empty()) return;
  for (auto [index, at] : refs.mapped())
    std::erase_if(user.chunks[at].references,
                  [&](const ChunkReferenceRecord& r) { return r.version_id == version.id; });
}

ServiceDouble::ServiceDouble() : ServiceDouble(ServiceDoubleOptions{}) {}
// Sets the options without the lock, as the server does not run until start() is called.
ServiceDouble::ServiceDouble(const ServiceDoubleOptions& options) : impl_(std::make_unique<Impl>()) {
  impl_->access_lifetime = options.access_token_lifetime;
  impl_->refresh_lifetime = options.refresh_token_lifetime;
  impl_->refresh_rotation = options.rotate_refresh_tokens;
  impl_->http.set_worker_threads(options.worker_threads);
}
// The route handlers hold a pointer to Impl, so the server is stopped before impl_ is destroyed.
ServiceDouble::~ServiceDouble() { stop(); }

void ServiceDouble::start() { impl_->http.start(); }
void ServiceDouble::stop() { impl_->http.stop(); }
std::string ServiceDouble::base_url() const { return impl_->http.base_url() + "/"; }
LoopbackHttpServer& ServiceDouble::http() { return impl_->http; }

void ServiceDouble::on_verification_code(std::function<void(const std::string&, const std::string&)> sink) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_verification_code = std::move(sink);
}

ServiceTime ServiceDouble::now() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->now();
}

// Freezes the clock: time stands still until advance moves it or follow_system_clock releases it.
void ServiceDouble::set_now(ServiceTime t) {
  std::lock_guard lock(impl_->mutex);
  impl_->frozen = t;
}

// A frozen clock has its instant moved; a running one gets a larger offset and keeps ticking.
void ServiceDouble::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->frozen)
    *impl_->frozen += std::chrono::duration_cast<ServiceTime::duration>(by);
  else
    impl_->offset += by;
}

void ServiceDouble::follow_system_clock() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->frozen) return;
  // Picks the offset that lets time run on from the frozen instant without a jump: frozen at 12:00
  // while the system says 10:00 gives two hours. It must be computed before the reset, which
  // discards that instant.
  impl_->offset = *impl_->frozen - std::chrono::system_clock::now();
  impl_->frozen.reset();
}

// Applies to tokens issued from now on; earlier ones keep the expiry stored with them.
void ServiceDouble::set_access_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(impl_->mutex);
  impl_->access_lifetime = lifetime;
}

void ServiceDouble::set_refresh_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(impl_->mutex);
  impl_->refresh_lifetime = lifetime;
}

void ServiceDouble::set_refresh_token_rotation(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->refresh_rotation = on;
}

// Flags the entries instead of erasing them, which is enough for authorised_user to refuse them.
// Refresh tokens are untouched, unlike in revoke_all_tokens.
void ServiceDouble::revoke_access_tokens(std::string_view user_id) {
  std::lock_guard lock(impl_->mutex);
  for (auto& [token, t] : impl_->access_tokens)
    if (t.user_id == user_id) t.revoked = true;
}

void ServiceDouble::revoke_all_tokens(std::string_view user_id) {
  std::lock_guard lock(impl_->mutex);
  for (auto& [token, t] : impl_->access_tokens)
    if (t.user_id == user_id) t.revoked = true;
  for (auto& [token, t] : impl_->refresh_tokens)
    if (t.user_id == user_id) t.revoked = true;
}

// Sets the count anew and does not add to one still pending.
void ServiceDouble::fail_next_refreshes(int count) {
  std::lock_guard lock(impl_->mutex);
  impl_->refreshes_to_fail = count;
}

int ServiceDouble::refresh_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->refresh_successes;
}

ServiceTokens ServiceDouble::issue_tokens(std::string_view user_id) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->find_user(user_id)) {
    // Marks the test as failed but does not stop it, so the caller goes on with empty tokens.
    ADD_FAILURE() << "issue_tokens: no account " << user_id;
    return {};
  }
  return impl_->issue_tokens_locked(std::string(user_id));
}

// Creates the account directly in the state, already verified. An email in use fails the test and
// returns the existing id, leaving that account unchanged.
std::string ServiceDouble::create_verified_account(std::string_view email, std::string_view password,
                                                   std::string_view name) {
  std::lock_guard lock(impl_->mutex);
  if (auto it = impl_->user_by_email.find(email); it != impl_->user_by_email.end()) {
    ADD_FAILURE() << "create_verified_account: " << email << " already has an account";
    return it->second;
  }
  UserState user;
  user.account = {service::new_id(), std::string(name), std::string(email), true, impl_->now()};
  user.password = password;
  // Copied before user is moved into the map, as the id is needed for both maps and the return
  // value.
  auto id = user.account.user_id;
  impl_->user_by_email[std::string(email)] = id;
  impl_->users.emplace(id, std::move(user));
  return id;
}

std::optional<std::string> ServiceDouble::user_id(std::string_view email) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->user_by_email.find(email);
  if (it == impl_->user_by_email.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ServiceDouble::verification_code(std::string_view email) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->user_by_email.find(email);
  if (it == impl_->user_by_email.end()) return std::nullopt;
  // The user is dereferenced without a check, so an id in user_by_email must have its entry in
  // users.
  return impl_->find_user(it->second)->verification_code;
}

std::optional<AccountRecord> ServiceDouble::account(std::string_view user_id) const {
  std::lock_guard lock(impl_->mutex);
  auto* user = impl_->find_user(user_id);
  if (!user) return std::nullopt;
  return user->account;
}

std::string ServiceDouble::add_policy(const PolicySeed& policy) {
  std::lock_guard lock(impl_->mutex);
  impl_->policies.push_back({service::new_id(), policy});
  return impl_->policies.back().id;
}

void ServiceDouble::set_stale_job_after(std::chrono::seconds age) {
  std::lock_guard lock(impl_->mutex);
  impl_->stale_job_after = age;
}

namespace {

// The member pointer picks which vector to copy. The copy is made under the lock, so later
// requests do not alter what a test holds. An unknown user gives an empty vector, just like a user
// without records.
template <typename T>
std::vector<T> copy_of(const ServiceDouble::Impl& impl, std::string_view user_id, std::vector<T> UserState::*member) {
  std::lock_guard lock(impl.mutex);
  auto* user = impl.find_user(user_id);
  return user ? user->*member : std::vector<T>{};
}

}  // namespace

std::vector<PolicyDecisionRecord> ServiceDouble::policy_decisions(std::string_view user_id) const {
  return copy_of(*impl_, user_id, &UserState::policy_decisions);
}
std::vector<DeviceRecord> ServiceDouble::devices(std::string_view user_id) const {
  return copy_of(*impl_, user_id, &UserState::devices);
}
std::vector<WrappedKeyRecord> ServiceDouble::wrapped_keys(std::string_view user_id) const {
  return copy_of(*impl_, user_id, &UserState::wrapped_keys);
}
std::vector<StorageRecord> ServiceDouble::storages(std::string_view user_id) const {
  return copy_of(*impl_, user_id, &UserState::storages);
}
std::vector<ConfigRecord> ServiceDouble::configurations(std::string_view user_id) const {
  return copy_of(*impl_, user_id, &UserState::configs);
}
std::vector<BackupJobRecord> ServiceDouble::backup_jobs(std::string_view user_id) const {
  return copy_of(*impl_, user_id, &UserState::backup_jobs);
}
std::vector<FileVersionRecord> ServiceDouble::file_versions(std::string_view user_id) const {
  return copy_of(*impl_, user_id, &UserState::versions);
}
std::vector<ChunkRecord> ServiceDouble::chunks(std::string_view user_id) const {
  return copy_of(*impl_, user_id, &UserState::chunks);
}
std::vector<RestoreJobRecord> ServiceDouble::restore_jobs(std::string_view user_id) const {
  return copy_of(*impl_, user_id, &UserState::restore_jobs);
}
std::vector<GcRunRecord> ServiceDouble::gc_runs(std::string_view user_id) const {
  return copy_of(*impl_, user_id, &UserState::gc_runs);
}

std::vector<FileVersionRecord> ServiceDouble::bin(std::string_view user_id) const {
  // file_versions takes the lock itself and returns a copy, so the filtering needs no lock and
  // leaves the stored versions alone.
  auto all = file_versions(user_id);
  std::erase_if(all, [](const FileVersionRecord& v) { return v.status.name != "MovedToBin"; });
  return all;
}

// An unknown user gives 0 and no test failure.
std::int32_t ServiceDouble::bin_retention_days(std::string_view user_id) const {
  std::lock_guard lock(impl_->mutex);
  auto* user = impl_->find_user(user_id);
  return user ? user->bin_retention_days : 0;
}

// Puts a job straight into the state with times the test chooses, such as a start long past. The
// configuration is searched by hand because user->config() would throw, whereas a bad seed should
// be reported as a test failure.
std::string ServiceDouble::seed_backup_job(std::string_view user_id, const BackupJobSeed& seed) {
  std::lock_guard lock(impl_->mutex);
  auto* user = impl_->find_user(user_id);
  if (!user || std::none_of(user->configs.begin(), user->configs.end(),
                            [&](const ConfigRecord& c) { return c.id == seed.backup_config_id; })) {
    ADD_FAILURE() << "seed_backup_job: no configuration " << seed.backup_config_id << " for user " << user_id;
    return {};
  }
  BackupJobRecord job;
  job.id = service::new_id();
  job.backup_config_id = seed.backup_config_id;
  job.status = seed.status;
  job.started_at = seed.started_at;
  // Without a given last activity the start time is used, and a job in any state but "running"
  // counts as completed at that moment. A job started at 10:00 with status "completed" and nothing
  // more also ends at 10:00.
  job.last_activity_at = seed.last_activity_at.value_or(seed.started_at);
  if (seed.status != "running") job.completed_at = job.last_activity_at;
  for (const auto& blind_index : seed.completed_blind_indexes) {
    BackupJobFileRecord file;
    file.id = service::new_id();
    file.blind_index = blind_index;
    file.status = "completed";
    job.files.push_back(std::move(file));
  }
  user->backup_jobs.push_back(std::move(job));
  // Reads the id from the stored record, since job has been moved from.
  return user->backup_jobs.back().id;
}

// Adds a chunk with no references. It goes through add_chunk so that lookups by hash find it too.
std::string ServiceDouble::seed_orphaned_chunk(std::string_view user_id, const OrphanedChunkSeed& seed) {
  std::lock_guard lock(impl_->mutex);
  auto* user = impl_->find_user(user_id);
  if (!user || std::none_of(user->storages.begin(), user->storages.end(),
                            [&](const StorageRecord& s) { return s.id == seed.storage_id; })) {
    ADD_FAILURE() << "seed_orphaned_chunk: no storage " << seed.storage_id << " for user " << user_id;
    return {};
  }
  ChunkRecord chunk;
  chunk.id = service::new_id();
  chunk.storage_id = seed.storage_id;
  chunk.hash = seed.hash;
  chunk.size = seed.size;
  chunk.storage_meta.hash = service::hex(seed.hash);
  // Without a given key, the user id and the hash text form it: user "u1" and hash text "abcd"
  // give "u1/abcd".
  chunk.storage_meta.key = seed.key.value_or(std::string(user_id) + "/" + chunk.storage_meta.hash);
  if (seed.nonce) chunk.storage_meta.encryption = ChunkEncryptionRecord{*seed.nonce, "Aes256Gcm"};
  // Taken from the service clock, so calling set_now before seeding decides how old the chunk
  // appears.
  chunk.created_at = impl_->now();
  return user->add_chunk(std::move(chunk)).id;
}

}  // namespace vm::test
