/*
 * Brings an account, its device and a local index into being against the service double, then runs
 * backup jobs and checks what they stored. The constructor builds the clients in services_ and
 * signs them in; registrations, runs and index lookups then go through those clients, while
 * reassemble and check_backed_up read the double's own records as a second view. For a backup in
 * another process, child_input writes the session as name=value lines, which open_child_session
 * turns back into services and keys for run_backup_child. Setup failures throw std::runtime_error,
 * whereas the checks return a text that says what is wrong.
 */
#include "support/backup/backup_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>

#include "adapters/chunk_object.h"
#include "adapters/fixed_size_chunker.h"
#include "adapters/storage/local_fs/folder_syncs.h"
#include "adapters/storage/s3/s3_storage_adaptor.h"
#include "adapters/storage/sftp/sftp_pool.h"
#include "applications/config/configuration_services.h"
#include "domain/encryption.h"
#include "domain/record_encryption.h"
#include "runtime/detached.h"
#include "runtime/large_blocks.h"
#include "support/files/bytes.h"
#include "support/files/temp_dir.h"
#include "support/storages/s3_peer.h"

namespace vm::test {

// Members are initialised in the order the class declares them, so dek_ has to stay declared
// before keys_, which is derived from it. Any step that fails throws, and the destructor of a
// half-built setup does not run.
BackupSetup::BackupSetup(const std::filesystem::path& index_path, const ServiceDoubleOptions& service)
    : index_path_(index_path), service_(service), dek_(generate_key()), keys_(derive_keys(dek_).value()) {
  service_.start();
  user_ = service_.create_verified_account("owner@example.com", "secret-pw");
  auto index = SqliteLocalIndex::open(index_path);
  if (!index) throw std::runtime_error("local index: " + index.error().to_string());
  // services_ is an optional because the clients can be built only here, once the service's
  // address and the opened index are at hand. The index moves into them, so index() reaches it
  // through services_.
  services_.emplace(build_api_clients(service_.base_url(), std::move(*index)));
  // The tokens come straight from the double, without a sign-in call, and must be stored before
  // the device is created, as that call goes through the signed-in clients.
  auto tokens = service_.issue_tokens(user_);
  services_->user_api.connection().store_tokens({SecretText(tokens.access_token), SecretText(tokens.refresh_token)});
  auto device = services_->local_device_api.create(
      {.physical_device_id = std::string(kPhysicalDeviceId), .display_name = "Laptop", .platform = "linux"});
  if (!device) throw std::runtime_error("device: " + device.error().to_string());
  device_id_ = device->id;
}

// The wait stands in the body because members are destroyed after it, so service_ and services_
// are still alive for the tasks. If 30 seconds are not enough, a test failure is recorded and
// destruction goes on.
BackupSetup::~BackupSetup() {
  // File tasks that outlive their job (after a failure) must not outlive the double.
  EXPECT_TRUE(wait_for_detached_tasks(std::chrono::seconds(30))) << "detached tasks still running";
}

Uuid BackupSetup::add_storage(const api::StorageCredentials& credentials, std::string name,
                              const SecretKey* encrypt_under) {
  return register_storage_for_test(*services_, encrypt_under ? *encrypt_under : dek_, credentials, std::move(name));
}

// The credentials become JSON, are sealed under the key and travel as base64 text. The key is not
// compared with the account's own, so a foreign key still gives a registered storage, and the
// mismatch shows when a job tries to decrypt it.
Uuid register_storage_for_test(const CoreServices& services, const SecretKey& key,
                               const api::StorageCredentials& credentials, std::string name) {
  std::string plaintext = json::to_json(credentials);
  auto sealed = encrypt_bytes(as_bytes(plaintext), key.span());
  if (!sealed) throw std::runtime_error(sealed.error().to_string());
  auto id = register_storage_core(
      services, {.name = std::move(name), .storage_type = credentials.type(), .config = sealed->to_base64()});
  if (!id) throw std::runtime_error("storage: " + id.error().to_string());
  return *id;
}

// The lifetimes are set before the tokens are issued so that the new tokens get them. The new pair
// then replaces the one the clients held.
void BackupSetup::extend_session(std::chrono::seconds lifetime) {
  service_.set_access_token_lifetime(lifetime);
  service_.set_refresh_token_lifetime(lifetime);
  auto tokens = service_.issue_tokens(user_);
  services_->user_api.connection().store_tokens({SecretText(tokens.access_token), SecretText(tokens.refresh_token)});
}

Uuid BackupSetup::add_config(const std::filesystem::path& source, const Uuid& storage_id, api::CleanupType cleanup,
                             const api::BackupExclusionConfig& exclusions, std::string name) {
  return register_config_for_test(*services_, keys_, device_id_, source, storage_id, cleanup, exclusions,
                                  std::move(name));
}

// Takes services and keys as arguments instead of a BackupSetup, so the parts of a ChildSession
// serve as well. The source path and name are encrypted into the request before it reaches the
// service.
Uuid register_config_for_test(const CoreServices& services, const DerivedKeys& keys, const Uuid& device_id,
                              const std::filesystem::path& source, const Uuid& storage_id, api::CleanupType cleanup,
                              const api::BackupExclusionConfig& exclusions, std::string name) {
  auto request =
      encrypt_backup_config_request(source.string(), storage_id, std::move(name), device_id, cleanup, exclusions, keys);
  if (!request) throw std::runtime_error(request.error().to_string());
  auto id = create_backup_config_core(services, std::move(*request));
  if (!id) throw std::runtime_error("config: " + id.error().to_string());
  return *id;
}

// Blocks until the job closes its queue. A job that fails reports it as a record, not an
// exception, so callers have to look for FileFailed and Failed.
std::vector<api::BackupResult> BackupSetup::run(const Uuid& config_id, BackupOptions options) const {
  auto progress = start_backup_job(*services_, dek_, keys_, device_id_, config_id, std::move(options));
  std::vector<api::BackupResult> records;
  while (auto r = progress.receive()) records.push_back(std::move(*r));
  return records;
}

// Collects the version's references into a map sorted by chunk index, then reads, checks and joins
// the chunks in that order. One chunk record may serve several indexes, such as equal content at 0
// and 3, and then enters the map twice. The length of the whole is not compared here; a version
// without references gives an empty string, and check_backed_up compares the result with the file.
std::expected<std::string, std::string> BackupSetup::reassemble(const std::string& version_id,
                                                                const StoragePort& storage) {
  std::map<std::int32_t, ChunkRecord> chunks;
  for (auto& chunk : service_.chunks(user_))
    for (const auto& ref : chunk.references)
      if (ref.version_id == version_id && !chunks.emplace(ref.chunk_index, chunk).second)
        return std::unexpected("chunk " + std::to_string(ref.chunk_index) + " registered twice");
  auto encryptor = Encryptor::create(dek_.span()).value();
  std::string bytes;
  std::int32_t expected = 0;
  // Both buffers are reused from chunk to chunk. The plaintext is the first *size bytes of plain,
  // which is why a span of that length is checked and appended instead of the whole buffer.
  Bytes fetched, plain;
  for (const auto& [index, chunk] : chunks) {
    // With indexes 0 and 2, the second pass compares 2 with an expected 1 and raises expected to
    // 2, so the message takes one off and names chunk 1.
    if (index != expected++) return std::unexpected("chunk " + std::to_string(expected - 1) + " missing");
    const auto& meta = chunk.storage_meta;
    // Stays empty when the record has no encryption data. Otherwise the span points into the
    // record held by the map, which outlives the read.
    std::optional<std::span<const std::uint8_t>> nonce;
    if (meta.encryption) nonce = meta.encryption->nonce;
    auto size = read_chunk_object_into(storage, meta.key, nonce, index, encryptor, fetched, plain);
    if (!size) return std::unexpected("chunk " + std::to_string(index) + ": " + size.error().to_string());
    std::span<const std::uint8_t> data(plain.data(), *size);
    if (auto checked = verify_chunk_plaintext(index, chunk.hash, static_cast<std::int64_t>(chunk.size), data); !checked)
      return std::unexpected(checked.error().to_string());
    bytes.append(data.begin(), data.end());
  }
  return bytes;
}

// The checks run from the index row to the service's version to the stored bytes, and the first
// that fails is reported. Each relies on those before it: the row's optional fields are read only
// after they were found set. The file must not have changed since the backup, because its present
// content is compared.
std::string BackupSetup::check_backed_up(const Uuid& config_id, const std::filesystem::path& path,
                                         const StoragePort& storage) {
  auto row = index().get_file(config_id, path.string());
  if (!row || !*row) return path.string() + ": no index row";
  if (!(*row)->last_backed_up_version || !(*row)->synced_at || !(*row)->remote_file_id)
    return path.string() + ": not marked backed up";
  // The index keeps the id of the version in remote_file_id, so it is matched against version ids.
  std::string version_id = (*row)->remote_file_id->to_string();
  auto versions = service_.file_versions(user_);
  auto version = std::find_if(versions.begin(), versions.end(), [&](const auto& v) { return v.id == version_id; });
  if (version == versions.end()) return path.string() + ": the index names no version of the service";
  if (version->status.name != "VerifiedOnRemoteStorage") return path.string() + ": version is " + version->status.name;
  if (static_cast<std::int32_t>(version->version) != *(*row)->last_backed_up_version)
    return path.string() + ": version numbers differ";
  auto bytes = reassemble(version_id, storage);
  if (!bytes) return path.string() + ": " + bytes.error();
  if (*bytes != read_file(path)) return path.string() + ": the stored bytes differ from the file";
  return {};
}

// Issues a separate pair of tokens for the child, leaving the parent's as they are. Every line
// ends in a line feed, so a caller can append "records=buffered" and a line feed, and
// run_backup_child will find it between two line feeds.
std::string BackupSetup::child_input(const Uuid& config_id, std::size_t files_in_flight, bool via_s3_peer,
                                     int compression_level) {
  auto tokens = service_.issue_tokens(user_);
  return "base_url=" + service_.base_url() + "\naccess=" + tokens.access_token + "\nrefresh=" + tokens.refresh_token +
         "\ndek=" + hex_encode(dek_.span()) + "\nconfig=" + config_id.to_string() +
         "\ndevice=" + device_id_.to_string() + "\nindex=" + index_path_.string() +
         "\nin_flight=" + std::to_string(files_in_flight) + "\ns3_peer=" + (via_s3_peer ? "1" : "0") +
         "\ncompression=" + std::to_string(compression_level) + "\n";
}

std::optional<ChildSession> open_child_session(const std::string& input) {
  std::map<std::string, std::string> v;
  std::istringstream lines(input);
  // Splits at the first equals sign, so a value may hold more of them: "access=ab==" gives "ab==".
  // Lines without one are skipped, and a repeated name keeps its last value.
  for (std::string line; std::getline(lines, line);)
    if (auto eq = line.find('='); eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
  auto index = SqliteLocalIndex::open(v["index"]);
  auto dek = SecretKey::from_bytes(from_hex(v["dek"]));
  if (!index || !dek) return std::nullopt;
  CoreServices services = build_api_clients(v["base_url"], std::move(*index));
  services.user_api.connection().store_tokens({SecretText(v["access"]), SecretText(v["refresh"])});
  auto keys = derive_keys(*dek).value();
  // The values move last, after the address and tokens were read from them, and the key moves
  // after derive_keys has used it.
  return ChildSession{std::move(v), std::move(services), std::move(*dek), std::move(keys)};
}

// Returns 3 when the session cannot be opened and 0 once the job has ended, even if files failed;
// the parent learns of failures from the records.
int run_backup_child(const std::string& input) {
  // Tests that act on a record as it comes (a kill after the n-th chunk) read each line at
  // once; a bench reads them only after the run, and a write a record would be measured as
  // part of the backup. Set before anything is written.
  const bool live = input.find("\nrecords=buffered\n") == std::string::npos;
  if (!live) {
    // Static because stdout goes on using the buffer until the process exits. std::cout writes
    // through stdout by default, so its records gather here as well.
    static char buffer[64u << 10];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  }
  // As the program does, so that the figures of a backup in this process are the program's.
  return_large_blocks_when_freed();
  auto session = open_child_session(input);
  if (!session) return 3;
  auto& v = session->values;
  const CoreServices& services = session->services;
  const SecretKey* dek = &session->dek;
  const DerivedKeys& keys = session->keys;
  BackupOptions options;
  // A missing, empty or zero value leaves the default in place, while "8" sets eight files in
  // flight.
  if (auto n = std::stoul(v["in_flight"].empty() ? "0" : v["in_flight"]); n > 0) options.files_in_flight = n;
  if (!v["compression"].empty()) options.compression_level = std::stoi(v["compression"]);
  const S3Peer* peer = v["s3_peer"] == "1" ? s3_peer() : nullptr;
  // Without a peer the options keep their own factory. With one, S3 credentials are routed to it
  // and other storage types are opened as usual.
  if (peer)
    options.storage_factory = [peer](const api::StorageCredentials& credentials, const Uuid& storage_id,
                                     bool restored) -> StorageResult<std::unique_ptr<StoragePort>> {
      if (const auto* c = std::get_if<api::S3Credentials>(&credentials.value))
        return std::make_unique<S3StorageAdaptor>(s3_config_from(*c), s3_route(*peer));
      return create_storage_adaptor(credentials, storage_id, restored);
    };
  auto progress = start_backup_job(services, *dek, keys, *Uuid::parse_hyphenated(v["device"]),
                                   *Uuid::parse_hyphenated(v["config"]), std::move(options));
  while (auto record = progress.receive()) {
    std::cout << json::to_json(*record) << '\n';
    if (live) std::cout.flush();
  }
  // Detached tasks may still open connections or sync folders, so the counters are read after this
  // wait.
  wait_for_detached_tasks(std::chrono::seconds(30));
  S3TestRoute route = peer ? s3_route(*peer) : S3TestRoute{};
  std::cout << "connections sftp=" << SftpConnectionPool::process().connections_opened()
            << " s3=" << build_s3_tls_client(peer ? &route : nullptr)->connections_opened()
            << " folder_syncs=" << folder_syncs_issued() << std::endl;
  return 0;
}

std::vector<std::string> kinds(const std::vector<api::BackupResult>& records) {
  static const char* const names[] = {"ConfigLoaded",     "IndexUpdated",  "CandidatesFound",     "FileStarted",
                                      "ChunkUploaded",    "FileCompleted", "FileFailed",          "Completed",
                                      "CleanupCompleted", "Failed",        "WaitingForCollection"};
  // This guards the number of names, not their order: two swapped names would still compile and
  // mislabel records, since the variant's index picks the name.
  static_assert(std::size(names) == std::variant_size_v<decltype(api::BackupResult::value)>);
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(names[r.value.index()]);
  return out;
}

}  // namespace vm::test
