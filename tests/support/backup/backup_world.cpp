/*
 * Prepares backups for restore tests, restores them and reads back the results. A backup is made
 * either by the product's job through run_backup or step by step through back_up, and both yield
 * versions that backed_up can list and restore can take. storage_entries_ remembers the
 * credentials of storages added through this class, and storage and read_whole look them up there,
 * so a storage registered by another way is unknown to them. The storages_ factory opens storages
 * for the jobs and for direct access alike. Failed steps mostly throw through ok, which names the
 * step.
 */
#include "support/backup/backup_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "adapters/fixed_size_chunker.h"
#include "adapters/storage/local_fs/local_fs_storage_adaptor.h"
#include "adapters/storage/s3/s3_client.h"
#include "adapters/storage/storage_factory.h"
#include "domain/encrypted_name.h"
#include "domain/hash.h"
#include "domain/record_encryption.h"
#include "support/storages/s3_peer.h"

namespace vm::test {
namespace {

namespace fs = std::filesystem;

// Unwraps a storage result or throws with the step's name and the error. The result is taken by
// value so that move-only contents, such as an adaptor, can be moved out. For a void result the
// last line is compiled away and the function just returns.
template <class T>
T ok(StorageResult<T> result, std::string_view what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}
// The same for results of service calls, which have a different type; overload resolution picks
// between the two.
template <class T>
T ok(ApiResult<T> result, std::string_view what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Compression comes before encryption because ciphertext hardly compresses. The nonce in the
// result is needed to decrypt the object, so callers pass the result on to chunk_meta.
EncryptedData seal_chunk(const SecretKey& key, std::span<const std::uint8_t> data) {
  auto encryptor = ok(Encryptor::create(key.span()), "encryptor");
  ChunkCompressor compressor(4);
  return ok(encryptor.encrypt(ok(compressor.compress_chunk(data), "compression")), "encryption");
}

// Without sealed data the record gets no encryption entry. back_up uses that for an object it
// found already stored, whose nonce it does not know.
api::ChunkStorageMeta chunk_meta(const std::string& key, const std::string& hash_hex,
                                 const std::optional<EncryptedData>& sealed) {
  api::ChunkStorageMeta meta{{key, hash_hex, std::nullopt}};
  if (sealed) meta.object_store.encryption = api::ChunkEncryptionMeta{sealed->nonce, EncryptionAlgorithm::Aes256Gcm};
  return meta;
}

}  // namespace

// S3 storages go to the test peer, and the given endpoints apply to the other types. The peer is
// looked up when a storage is opened, so its absence becomes a storage error of that one storage
// and does not disturb the rest.
StorageFactory peer_storage_factory(StorageEndpoints endpoints) {
  return [endpoints = std::move(endpoints)](const api::StorageCredentials& credentials, const Uuid& storage_id,
                                            bool restored_files) -> StorageResult<std::unique_ptr<StoragePort>> {
    const auto* s3 = std::get_if<api::S3Credentials>(&credentials.value);
    if (!s3) return create_storage_adaptor(credentials, storage_id, restored_files, endpoints);
    const S3Peer* peer = s3_peer();
    if (!peer) return std::unexpected(StorageError::internal(missing_s3_peer_message));
    return std::make_unique<S3StorageAdaptor>(s3_config_from(*s3), s3_route(*peer));
  };
}

// The index folder must be declared before setup_, and setup_ before user_id_, since each is built
// from the one before. The session lasts 24 * 400 = 9600 hours, or 400 days of the double's clock.
BackupWorld::BackupWorld() : setup_(index_dir_ / "local_index.db"), user_id_(setup_.user_id()) {
  setup_.extend_session(std::chrono::hours(24 * 400));
}

// Names count from the entries so far, so the first is "Storage 1". The entry is added after
// registration succeeded and keeps the plain credentials, so storage can open it even when the
// service holds them under another key.
Uuid BackupWorld::add_storage(const api::StorageCredentials& credentials, const SecretKey* encrypt_under) {
  auto id = setup_.add_storage(credentials, "Storage " + std::to_string(storage_entries_.size() + 1), encrypt_under);
  storage_entries_.push_back({id, credentials});
  return id;
}

// Goes through this class's add_storage and not setup_.add_local_storage, which would leave the
// storage out of storage_entries_.
Uuid BackupWorld::add_local_storage(const fs::path& root) {
  return add_storage(api::StorageCredentials{api::LocalFilesystemConfig{root.string()}});
}

// Each call creates a bucket of its own, so the objects of one storage do not mix with another's.
// Throws when there is no peer or it refuses the bucket.
Uuid BackupWorld::add_s3_storage() {
  const S3Peer* peer = s3_peer();
  if (!peer) throw std::runtime_error(missing_s3_peer_message);
  std::string bucket = fresh_s3_bucket_name();
  if (!create_s3_bucket(*peer, bucket)) throw std::runtime_error("the S3 peer refused bucket " + bucket);
  return add_storage(
      api::StorageCredentials{api::S3Credentials{peer->access_key, SecretText(peer->secret), peer->region, bucket}});
}

// The storage comes first here and the source second, the reverse of BackupSetup::add_config.
// Cleanup and exclusions are left at their defaults.
Uuid BackupWorld::add_config(const Uuid& storage_id, const std::string& source_directory) {
  return setup_.add_config(source_directory, storage_id, {}, {}, "Config");
}

// An object that cannot be read records a test failure and gives nothing, while an unknown storage
// or a missing peer throws. The restored_files flag matters only for storages that are neither a
// local folder nor S3, as those two are read directly.
std::optional<Bytes> BackupWorld::read_whole(const Uuid& storage_id, std::string_view key, bool restored_files) const {
  for (const auto& s : storage_entries_) {
    if (s.id != storage_id) continue;
    // A file restored into a storage is one object of any size, more than a get may hold:
    // a local folder's and a bucket's are read past the port.
    if (const auto* local = std::get_if<api::LocalFilesystemConfig>(&s.credentials.value)) {
      std::ifstream in(fs::path(local->root_path) / std::string(key), std::ios::binary);
      EXPECT_TRUE(in) << key << ": no such file in the storage folder";
      if (!in) return std::nullopt;
      return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto* s3 = std::get_if<api::S3Credentials>(&s.credentials.value);
    // Other storage types have no direct reader here, so they go through the port and its limit on
    // the size of a get.
    if (!s3) {
      auto got = storage(storage_id, restored_files)->get(key);
      EXPECT_TRUE(got) << key << ": " << got.error().to_string();
      return got ? std::optional<Bytes>(std::move(*got)) : std::nullopt;
    }
    const S3Peer* peer = s3_peer();
    if (!peer) throw std::runtime_error(missing_s3_peer_message);
    S3TestRoute route = s3_route(*peer);
    s3::S3Client client(s3->region, SecretString(s3->access_key), SecretString(s3->secret.view()),
                        build_s3_tls_client(&route));
    // The largest size_t lifts the client's limit, so a restored file of many chunks comes back in
    // one piece.
    auto got = client.get_object(s3->bucket, key, std::numeric_limits<std::size_t>::max());
    EXPECT_TRUE(got) << key << ": " << (got ? "" : got.error().cause->display());
    return got ? std::optional<Bytes>(std::move(*got)) : std::nullopt;
  }
  throw std::runtime_error("no storage " + storage_id.to_string());
}

// Opens a new adaptor at each call, owned by the caller, through the same factory the jobs use.
std::unique_ptr<StoragePort> BackupWorld::storage(const Uuid& storage_id, bool restored_files) const {
  for (const auto& s : storage_entries_)
    if (s.id == storage_id) return ok(storages_(s.credentials, s.id, restored_files), "adaptor");
  throw std::runtime_error("no storage " + storage_id.to_string());
}

std::vector<api::BackupResult> BackupWorld::run_backup(const BackupConfigRef& config) const {
  return setup_.run(config.config_id, {.storage_factory = storages_});
}

// Picks at most one version per file: the one numbered `version`, or the highest when none is
// given. Take versions 1, 2 and 3 with 3 unverified: verified_only gives 2, and asking for 3 as
// well gives nothing, so the file is left out. The result is ready for restore.
std::vector<RestoreFileSelection> BackupWorld::backed_up(const BackupConfigRef& config,
                                                         std::optional<std::uint32_t> version,
                                                         bool verified_only) const {
  std::vector<RestoreFileSelection> selections;
  api::ListBackedUpFilesRequest request{.backup_config_id = config.config_id, .cursor = std::nullopt, .limit = 100};
  // Asks for pages of up to 100 files and hands each page's cursor to the next request until the
  // service says there are no more.
  for (bool more = true; more;) {
    auto page = ok(services().remote_file_version_api.list_backed_up_files(request), "backed-up files");
    for (const auto& file : page.files) {
      // Points into the current page, so what is needed from it is copied into the selection
      // before the next page replaces this one.
      const api::FileVersionSummary* chosen = nullptr;
      for (const auto& v : file.versions) {
        if (verified_only && v.status.kind != api::FileVersionStatus::Kind::VerifiedOnRemoteStorage) continue;
        if (version ? v.version == *version : !chosen || v.version > chosen->version) chosen = &v;
      }
      if (!chosen) continue;
      auto path = ok(decrypt_to_string(file.encrypted_name, file.name_nonce, keys().metadata_key), "file name");
      selections.push_back({std::move(path), chosen->version_id, chosen->size, chosen->version});
    }
    more = page.has_more;
    request.cursor = page.next_cursor;
  }
  // Paths are readable only after decryption, so they are sorted here to give tests a fixed order.
  std::ranges::sort(selections, {}, &RestoreFileSelection::file_path);
  return selections;
}

// Makes a backup by hand: a version in the Uploading state, then the chunks, then the final
// states. It writes no row to the local index, so a later job does not learn of it there.
// recorded_path lets the version carry a path other than that of the file whose bytes are read. If
// a step throws, the version stays as far as it got.
RestoreFileSelection BackupWorld::back_up(const BackupConfigRef& config, const fs::path& file, std::uint32_t version,
                                          std::optional<std::string> recorded_path) {
  std::string path = recorded_path.value_or(file.string());
  auto size = static_cast<std::int64_t>(fs::file_size(file));
  auto name = ok(encrypt_name(path, keys().metadata_key, keys().index_key), "name");
  api::CreateFileVersionRequest create{config.config_id,
                                       device_id(),
                                       config.storage_id,
                                       size,
                                       api::FileVersionStatus{api::FileVersionStatus::Kind::Uploading, {}},
                                       DateTime::now(),
                                       version,
                                       name.ciphertext,
                                       name.nonce,
                                       name.blind_index};
  auto version_id = ok(services().remote_file_version_api.create(create), "file version").id;

  auto store = storage(config.storage_id);
  auto seal = [&](const Chunk& chunk) { return seal_chunk(dek(), chunk.data); };
  auto stream = FixedSizeChunker().chunk_file(file);
  for (std::int32_t n = 0; auto item = stream.next(); ++n) {
    const Chunk& chunk = ok(std::move(*item), "chunking");
    std::string hash_hex = hex_encode(chunk);
    // The key is made of the user and the content's hash, so equal chunks of one user share an
    // object, and the second one finds it present and skips the upload.
    std::string key = user_id_.to_string() + "/" + hash_hex;
    bool existed = ok(store->exists(key), "exists");
    std::optional<EncryptedData> sealed;
    if (!existed) {
      sealed = seal(chunk);
      ok(store->put(key, sealed->ciphertext), "put");
    }
    auto registered = ok(services().chunk_api.create({Bytes(chunk.hash.begin(), chunk.hash.end()),
                                                      chunk.size,
                                                      config.storage_id,
                                                      version_id,
                                                      n,
                                                      chunk_meta(key, hash_hex, sealed),
                                                      {{DateTime::now(), api::ChunkStatus::Verified}}}),
                         "chunk registration");
    // The object was in the storage but the service had no record of it, so its nonce is unknown
    // and the record just made has none. The chunk is sealed again, the object overwritten and the
    // new nonce recorded; without this the chunk could not be decrypted. When the service already
    // knew the chunk, its earlier record is left alone.
    if (existed && !registered.existed_in_db) {
      auto fresh = seal(chunk);
      ok(store->put(key, fresh.ciphertext), "put");
      ok(services().chunk_api.update_storage_meta({registered.id, chunk_meta(key, hash_hex, fresh)}), "storage meta");
    }
  }
  // Follows once every chunk is registered, and passes through UploadCompleted before the verified
  // state that backed_up looks for by default or on request of verified_only.
  for (auto status :
       {api::FileVersionStatus::Kind::UploadCompleted, api::FileVersionStatus::Kind::VerifiedOnRemoteStorage})
    ok(services().remote_file_version_api.update_status({version_id, {status, {}}}), "version status");
  return {path, version_id, size, version};
}

// Lists the files first and sorts them, because directory iteration has no fixed order; versions
// are then created in the same order on each run. Folders and other entries that are not regular
// files are passed over.
std::vector<RestoreFileSelection> BackupWorld::back_up_tree(const BackupConfigRef& config, std::uint32_t version) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(config.source_directory))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::ranges::sort(files);
  std::vector<RestoreFileSelection> selections;
  for (const auto& file : files) selections.push_back(back_up(config, file, version));
  return selections;
}

// The job gets its own clone of the key, so the world can go on using dek(). Records are gathered
// until the queue closes, a Failed one among them if the restore fails.
std::vector<api::RestoreResult> BackupWorld::restore(const BackupConfigRef& config,
                                                     std::vector<RestoreFileSelection> selections,
                                                     api::RestoreDestination destination,
                                                     api::OverwriteBehavior overwrite) {
  auto progress = start_restore_job(services(), dek().clone(), config.config_id, std::move(selections),
                                    std::move(destination), overwrite, storages_);
  std::vector<api::RestoreResult> records;
  while (auto record = progress.receive()) records.push_back(std::move(*record));
  return records;
}

// Puts one sealed object and returns the record a restore would need for it. The service is not
// told: the chunk's id is made up here.
api::RestoreChunkInfo store_chunk(const StoragePort& storage, const SecretKey& key, const Uuid& user_id,
                                  std::int32_t index, std::span<const std::uint8_t> data) {
  Digest hash = sha256(data);
  std::string key_text = user_id.to_string() + "/" + hex_encode(hash);
  auto sealed = seal_chunk(key, data);
  ok(storage.put(key_text, sealed.ciphertext), "put");
  return {Uuid::new_v7(), index, Bytes(hash.begin(), hash.end()), static_cast<std::int64_t>(data.size()),
          chunk_meta(key_text, hex_encode(hash), sealed)};
}

// Cuts content into pieces of chunk_size, the last one shorter: 10 bytes by 4 give pieces of 4, 4
// and 2. Empty content gives no chunks. chunk_size must be above zero, or the loop would never
// advance.
std::vector<api::RestoreChunkInfo> store_chunks(const StoragePort& storage, const SecretKey& key, const Uuid& user_id,
                                                std::span<const std::uint8_t> content, std::size_t chunk_size) {
  std::vector<api::RestoreChunkInfo> chunks;
  for (std::size_t at = 0; at < content.size(); at += chunk_size) {
    auto piece = content.subspan(at, std::min(chunk_size, content.size() - at));
    auto index = static_cast<std::int32_t>(chunks.size());
    // Equal chunks share one object, as in a backup: its first record holds the nonce.
    Digest hash = sha256(piece);
    auto same = std::ranges::find_if(chunks, [&](const auto& c) { return std::ranges::equal(c.hash, hash); });
    // Storing the piece again would overwrite the shared object under a new seal, and the first
    // record's nonce might no longer fit. For pieces A, B, A the third record is therefore a copy
    // of the first with its index set to 2.
    if (same != chunks.end()) {
      auto copy = *same;
      copy.chunk_index = index;
      chunks.push_back(std::move(copy));
    } else {
      chunks.push_back(store_chunk(storage, key, user_id, index, piece));
    }
  }
  return chunks;
}

// Loads the whole file into memory to hash it. A missing file throws from file_size.
std::string file_digest(const fs::path& file) {
  std::vector<std::uint8_t> content(fs::file_size(file));
  std::ifstream in(file, std::ios::binary);
  in.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(content.size()));
  return hex_encode(sha256(content));
}

// Paths are relative to the root and use forward slashes, so the lists of a source tree and of a
// restored one can be compared directly. Empty folders leave no trace in them.
std::vector<std::pair<std::string, std::string>> tree_digests(const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      out.emplace_back(fs::relative(entry.path(), root).generic_string(), file_digest(entry.path()));
  std::ranges::sort(out);
  return out;
}

// The same size and seed give the same bytes, and a shorter file is the beginning of a longer one
// with that seed. Missing parent folders are created, and an existing file is replaced.
void write_random_file(const fs::path& file, std::uint64_t size, std::uint64_t seed) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // The added 1 makes seed 0 start from state 1; from a zero state the shifts and xors below would
  // yield zeros for ever.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    // A block is 131072 words of 8 bytes, 1 MiB. For 1.5 MiB the first pass writes a full block
    // and the second its first 512 KiB, so left ends at exactly zero.
    auto n = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// The variant's index picks the name, so the table must follow the order of the variant's
// alternatives and hold a name for each one; a new alternative needs its entry here.
std::string record_name(const api::RestoreResult& record) {
  static constexpr std::string_view kNames[] = {
      "ConfigLoaded", "VerifyingChunks", "ChunkVerified", "IntegrityCheckComplete",
      "FileStarted",  "ChunkDownloaded", "FileCompleted", "FileSkipped",
      "Completed",    "Failed"};
  return std::string(kNames[record.value.index()]);
}

std::vector<std::string> record_names(const std::vector<api::RestoreResult>& records) {
  std::vector<std::string> names;
  for (const auto& r : records) names.push_back(record_name(r));
  return names;
}

}  // namespace vm::test
