// The catalogue of file versions with the bin, and the chunk registry.
#include <algorithm>
#include <limits>
#include <map>

#include "doubles/service/service_impl.h"

namespace vm::test {

using namespace service;

namespace {

// Keeps each user's catalogue of file versions and the chunks that make them up, and answers
// requests to list, bin and restore them. A version is created as Uploading, its chunks are
// registered against it, and the move to UploadCompleted is allowed only once they add up to the
// file; verification comes after that. The records sit in vectors, and the lookup maps hold
// positions in them, so entries are appended and not removed here. The free functions check what a
// request carries and build the JSON, while the handlers change the state.
constexpr std::int64_t kDefaultPageSize = 50;
// Upper bound for a page, applied without an error: a request for 5000 files gets at most 1000.
constexpr std::int64_t kLargestPage = 1000;

// Reads the two shapes a status can have: a plain text such as "Uploading", or an object with one
// key such as {"UploadFailed": "disk full"} for the two that carry a reason.
VersionStatus read_version_status(const Fields& body) {
  static constexpr std::string_view with_reason[] = {"UploadFailed", "VerifiedOnRemoteStorageFailed"};
  const Json& v = body.value("status");
  auto name = body.name("status");
  auto carries_reason = [&](std::string_view n) { return std::ranges::find(with_reason, n) != std::end(with_reason); };
  // The size is tested before begin() is read, so an empty object never reaches it. Any other
  // object falls through to read_unit_variant.
  if (v.is_object() && v.size() == 1 && carries_reason(v.begin().key())) {
    if (!v.begin().value().is_string()) throw validation("invalid type: expected the reason as a string for " + name);
    return {v.begin().key(), v.begin().value().get<std::string>()};
  }
  // The list below also holds these two names, so a bare "UploadFailed" without its reason has to
  // be refused here.
  if (v.is_string() && carries_reason(v.get<std::string>()))
    throw validation("invalid type: unit variant, expected newtype variant for " + name);
  return {read_unit_variant(v, name,
                            {"Uploading", "UploadCompleted", "UploadFailed", "VerifiedOnRemoteStorage",
                             "VerifiedOnRemoteStorageFailed", "MovedToBin", "Restored", "Deleted"}),
          std::nullopt};
}

// The reverse of read_version_status: a status with a reason becomes a one-key object, one without
// a reason plain text.
Json version_status_json(const VersionStatus& s) { return s.reason ? Json{{s.name, *s.reason}} : Json(s.name); }

// The storage metadata of a chunk whose plaintext hashes to `hash`: the object key is the
// user's id and the hash, the hash text its hexadecimal form.
ChunkStorageMetaRecord read_storage_meta(const Fields& body, const UserState& user, const ServiceBytes& hash) {
  // The value is an object with one key that names the kind of store. Both kinds are read in the
  // same way, and which one was sent is not kept in the record.
  const Json& v = body.value("storage_meta");
  if (!v.is_object() || v.size() != 1 || (v.begin().key() != "ObjectStore" && v.begin().key() != "S3"))
    throw validation("storage_meta must be {\"ObjectStore\": {...}}");
  if (!v.begin().value().is_object()) throw validation("invalid type: expected a ChunkObjectStoreMeta object");
  Fields meta(v.begin().value(), body.name("storage_meta"));
  ChunkStorageMetaRecord record{meta.text("key"), meta.text("hash"), std::nullopt};
  // The metadata repeats the hash as text, so it is checked against the bytes given by the caller.
  // This keeps a chunk from being recorded under the hash of another one.
  if (record.hash != hex(hash)) throw validation("storage_meta hash is not the hexadecimal text of the chunk's hash");
  // For user "u1" and hash text "ab12" the key must be "u1/ab12". The user id in front keeps each
  // user's records to objects under that user's own prefix.
  if (record.key != user.account.user_id + "/" + record.hash)
    throw validation("storage_meta key must be \"{user_id}/{hash}\", not \"" + record.key + "\"");
  // Encryption may be left out, but once it is there both the nonce and the algorithm are
  // required. Twelve bytes is the usual nonce length for AES-GCM.
  if (meta.optional_value("encryption")) {
    auto enc = meta.object("encryption");
    ChunkEncryptionRecord e{enc.bytes("nonce"),
                            read_unit_variant(enc.value("algorithm"), enc.name("algorithm"), {"Aes256Gcm"})};
    require_length(e.nonce, 12, enc.name("nonce"));
    record.encryption = std::move(e);
  }
  return record;
}

// Every status the client may move a version to, from the status it must have.
bool client_may_set(const VersionStatus& from, const VersionStatus& to) {
  // Both failed statuses are dead ends, so trying again takes a new version. The bin and restore
  // statuses are not reachable this way: they have routes of their own, which do not ask this
  // function.
  if (from.name == "Uploading") return to.name == "UploadCompleted" || to.name == "UploadFailed";
  if (from.name == "UploadCompleted")
    return to.name == "VerifiedOnRemoteStorage" || to.name == "VerifiedOnRemoteStorageFailed";
  return false;
}

// An upload is complete only when the registered chunks make up the whole file: indexes 0 to
// n-1, each once, their sizes adding up to the version's size.
void require_complete_upload(const UserState& user, const FileVersionRecord& v) {
  // The map sorts by index, which the walk below needs. It also folds repeats: one index can be
  // registered on two storages with the same hash, and it must count once.
  std::map<std::int32_t, std::uint64_t> sizes;
  if (auto refs = user.version_chunks.find(v.id); refs != user.version_chunks.end())
    for (auto [index, at] : refs->second) sizes[index] = user.chunks[at].size;
  std::uint64_t total = 0;
  std::int32_t expected = 0;
  for (const auto& [index, size] : sizes) {
    // With indexes 0, 1 and 3 the walk expects 2 when it meets 3. The increment has already
    // happened by then, so the message subtracts 1 to name chunk 2, the missing one.
    if (index != expected++)
      throw validation("chunk " + std::to_string(expected - 1) + " of file version " + v.id + " is not registered");
    total += size;
  }
  // Missing chunks at the end leave no gap in the indexes, so only the total reveals them. An
  // empty file passes with no chunks, as 0 equals 0. The cast keeps the value because creation
  // refuses negative sizes.
  if (total != static_cast<std::uint64_t>(v.size))
    throw validation("the registered chunks of file version " + v.id + " hold " + std::to_string(total) +
                     " bytes, not " + std::to_string(v.size));
}

// The versions must not be empty, since the last one is read unconditionally; both callers check
// first. They are taken by value because they are sorted here, and the stable sort keeps the given
// order among equal numbers.
Json backed_up_file_json(const FileEntry& file, std::vector<const FileVersionRecord*> versions) {
  std::stable_sort(versions.begin(), versions.end(),
                   [](const FileVersionRecord* a, const FileVersionRecord* b) { return a->version < b->version; });
  // This is the newest of the versions passed in, not of the file. In the bin listing the name and
  // size therefore come from the newest binned version, even if a later one is outside the bin.
  const auto& newest = *versions.back();
  Json list = Json::array();
  for (const auto* v : versions)
    list.push_back(Json{{"version_id", v->id},
                        {"version", v->version},
                        {"size", v->size},
                        {"status", version_status_json(v->status)},
                        {"created_at", format_time(v->created_at)}});
  // The service never has the path in clear, so "path" is left out for the client to fill.
  return Json{{"file_id", file.id},
              {"encrypted_name", bytes_json(newest.encrypted_name)},
              {"name_nonce", bytes_json(newest.name_nonce)},
              {"blind_index", bytes_json(file.name_blind_index)},
              {"size", newest.size},
              {"file_updated_at", format_time(newest.local_file_updated_at)},
              {"versions", std::move(list)}};
}

// Returns pointers into user.versions for the statuses that keep accepts. They hold only until a
// version is added, so they are for use within one request.
template <typename Keep>
std::vector<const FileVersionRecord*> versions_of(const UserState& user, const FileEntry& file, Keep keep) {
  std::vector<const FileVersionRecord*> out;
  for (auto at : user.file_versions(file.id))
    if (keep(user.versions[at].status)) out.push_back(&user.versions[at]);
  return out;
}

// Writes the number with its highest byte first, filling from the end: 258 becomes six zero bytes,
// then 1 and 2.
ServiceBytes cursor_after(std::uint64_t sequence) {
  ServiceBytes c(8);
  for (int i = 7; i >= 0; --i, sequence >>= 8) c[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sequence);
  return c;
}

// Undoes cursor_after: bytes 1 and 2 at the end give (1 << 8) | 2 = 258. Only the length is
// checked. A number that matches no file still works, because the listing asks for files after it
// and not for the file itself.
std::uint64_t read_cursor(const ServiceBytes& cursor) {
  if (cursor.size() != 8) throw validation("invalid cursor");
  std::uint64_t sequence = 0;
  for (auto b : cursor) sequence = (sequence << 8) | b;
  return sequence;
}

}  // namespace

void ServiceDouble::Impl::register_catalogue_routes() {
  user_route("POST", "/api/remote_file_version/create", [this](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "CreateFileVersionRequest");
    const auto& body = request.fields;
    FileVersionRecord v;
    v.id = new_id();
    // The ids are looked up in this user's own records and taken from what is found, instead of
    // being copied from the request.
    v.backup_config_id = user.config(body.uuid("backup_config_id")).id;
    v.device_id = user.device(body.uuid("device_id")).id;
    v.storage_id = user.storage(body.uuid("storage_id")).id;
    v.size = body.i64("size");
    if (v.size < 0) throw validation(body.name("size") + " must not be negative");
    if (read_version_status(body).name != "Uploading") throw validation("a new file version must be Uploading");
    v.local_file_updated_at = body.time("local_file_updated_at");
    v.version = body.u32("version");
    if (v.version == 0) throw validation("version numbers start at 1");
    v.encrypted_name = body.bytes("encrypted_name");
    v.name_nonce = body.bytes("name_nonce");
    v.name_blind_index = body.bytes("name_blind_index");
    require_length(v.name_nonce, 12, body.name("name_nonce"));
    require_length(v.name_blind_index, 32, body.name("name_blind_index"));
    // The position stored is the one the new file gets in the push_back right below, so nothing
    // may be added to user.files in between. The key joins configuration and name index, so the
    // same name under two configurations makes two files. For a known file nothing is added.
    auto [file, added] = user.file_at.try_emplace(index_key(v.backup_config_id, v.name_blind_index), user.files.size());
    // The sequence only rises, so it gives the files a fixed order for paging. It is shared by all
    // users, and gaps in one user's numbers do no harm because the cursor is only compared.
    if (added) user.files.push_back({new_id(), v.backup_config_id, v.name_blind_index, ++file_sequence});
    v.file_id = user.files[file->second].id;
    v.created_at = now();
    set_version_status(v, {"Uploading", std::nullopt});
    // Records the position the version is about to take, so this has to come before the push_back.
    user.versions_at[v.file_id].push_back(user.versions.size());
    user.versions.push_back(std::move(v));
    // The version has been moved from by now, so its id is read from the stored copy.
    return json_reply(Json{{"id", user.versions.back().id}});
  });

  user_route("POST", "/api/remote_file_version/update_status", [this](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "UpdateFileVersionStatusRequest");
    const auto& body = request.fields;
    auto& v = user.version(body.uuid("id"));
    auto to = read_version_status(body);
    // A repeated update (a retry after a lost reply) changes nothing.
    if (to == v.status) return no_content();
    if (!client_may_set(v.status, to))
      throw validation("file version " + v.id + " cannot go from " + v.status.name + " to " + to.name);
    // Checked before the status changes: a refused version stays Uploading, so the client can
    // register the missing chunks and ask again.
    if (to.name == "UploadCompleted") require_complete_upload(user, v);
    set_version_status(v, std::move(to));
    return no_content();
  });

  user_route("POST", "/api/remote_file_version/list_backed_up_files", [](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "ListBackedUpFilesRequest");
    const auto& body = request.fields;
    const auto& config = user.config(body.uuid("backup_config_id"));
    // Without a cursor the listing starts after 0, which is before the first file.
    auto after = body.optional_bytes("cursor").transform(read_cursor).value_or(0);
    // No limit lets the service choose the page size; a large one is capped.
    auto limit = std::min(body.optional_i64("limit").value_or(kDefaultPageSize), kLargestPage);
    // A limit of 0 would answer an empty page with has_more set and a cursor of 0, and a client
    // following it would never get on.
    if (limit < 1) throw validation("limit must be at least 1");
    Json files = Json::array();
    std::int64_t total = 0;
    bool has_more = false;
    std::uint64_t last = 0;
    for (const auto& file : user.files) {  // in creation order, which the cursor follows
      if (file.backup_config_id != config.id) continue;
      auto versions = versions_of(user, file, is_listed);
      if (versions.empty()) continue;
      // Counted before the cursor is looked at, so total_files is the same on every page: the
      // whole configuration, without files that have no listed version.
      ++total;
      if (file.sequence <= after) continue;
      // The loop goes on after the page is full, to finish the total. has_more is set only when a
      // further file really exists: with a limit of 50, 50 files give false and 51 give true.
      if (static_cast<std::int64_t>(files.size()) == limit) {
        has_more = true;
        continue;
      }
      files.push_back(backed_up_file_json(file, std::move(versions)));
      last = file.sequence;
    }
    return json_reply(Json{{"files", std::move(files)},
                           {"has_more", has_more},
                           {"next_cursor", has_more ? bytes_json(cursor_after(last)) : Json(nullptr)},
                           {"total_files", total}});
  });

  user_route("POST", "/api/remote_file_version/list_bin", [](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "ListBinVersionsRequest");
    const auto& config = user.config(request.fields.uuid("backup_config_id"));
    Json files = Json::array();
    for (const auto& file : user.files) {
      if (file.backup_config_id != config.id) continue;
      auto binned = versions_of(user, file, [](const VersionStatus& s) { return s.name == "MovedToBin"; });
      if (!binned.empty()) files.push_back(backed_up_file_json(file, std::move(binned)));
    }
    return json_reply(Json{{"files", std::move(files)}});
  });

  // Sets the status and the bin time together, for both routes below; restore_from_bin undoes
  // both.
  auto move_to_bin = [this](FileVersionRecord& v) {
    set_version_status(v, {"MovedToBin", std::nullopt});
    v.moved_to_bin_at = now();
  };

  user_route("POST", "/api/remote_file_version/move_to_bin",
             [move_to_bin](UserState& user, const httplib::Request& req) {
               RequestBody request(req, "FileVersionIdRequest");
               auto& v = user.version(request.fields.uuid("version_id"));
               // A repeat is an error here, unlike in update_status, so the first moved_to_bin_at
               // is not overwritten.
               if (v.status.name == "MovedToBin") throw validation("file version " + v.id + " is already in the bin");
               move_to_bin(v);
               return no_content();
             });

  user_route("POST", "/api/remote_file_version/move_all_to_bin",
             [move_to_bin](UserState& user, const httplib::Request& req) {
               RequestBody request(req, "MoveAllToBinRequest");
               const auto& body = request.fields;
               const auto& config = user.config(body.uuid("backup_config_id"));
               auto blind_index = body.bytes("name_blind_index");
               require_length(blind_index, 32, body.name("name_blind_index"));
               // Uses find, so a name never seen is reported as missing and no empty file is
               // created for it.
               auto file = user.file_at.find(index_key(config.id, blind_index));
               if (file == user.file_at.end()) throw not_found("file");
               // Versions that are not listed keep their status and bin time. If none is listed
               // the request still succeeds.
               for (auto at : user.file_versions(user.files[file->second].id))
                 if (is_listed(user.versions[at].status)) move_to_bin(user.versions[at]);
               return no_content();
             });

  user_route("POST", "/api/remote_file_version/restore_from_bin", [this](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "FileVersionIdRequest");
    auto& v = user.version(request.fields.uuid("version_id"));
    if (v.status.name != "MovedToBin") throw validation("file version " + v.id + " is not in the bin");
    // The status held before the bin is not remembered, so every version taken out becomes
    // Restored.
    set_version_status(v, {"Restored", std::nullopt});
    v.moved_to_bin_at.reset();
    return no_content();
  });

  user_route("POST", "/api/chunk/create", [this](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "CreateChunkRequest");
    const auto& body = request.fields;
    auto hash = body.bytes("hash");
    require_length(hash, 32, body.name("hash"));
    auto size = body.u64("size");
    // Garbage collection reports chunk sizes as 32-bit numbers.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      throw validation(body.name("size") + " is larger than a chunk can be");
    const auto& storage = user.storage(body.uuid("storage_id"));
    const auto& version = user.version(body.uuid("remote_file_version_id"));
    auto index = body.i32("chunk_index");
    if (index < 0) throw validation(body.name("chunk_index") + " must not be negative");
    // Checked even when the chunk turns out to be known. In that case the metadata sent is then
    // dropped and the stored one stays.
    auto meta = read_storage_meta(body, user, hash);
    const Json& history = body.value("status_history");
    if (!history.is_array()) throw validation("invalid type: expected a sequence for " + body.name("status_history"));
    // The entries are checked for form only and are not stored. An empty history passes.
    for (const auto& entry : history) {
      if (!entry.is_object()) throw validation("invalid type: expected a ChunkStatusEntry");
      Fields e(entry, "ChunkStatusEntry");
      e.time("timestamp");
      read_unit_variant(e.value("status"), e.name("status"), {"Verified"});
    }
    // Creates an empty set on first use. If a check below then throws, the set stays behind, which
    // is harmless because readers treat an empty set like a missing one.
    auto& refs = user.version_chunks[version.id];
    // Position 0 is the smallest possible, so lower_bound lands on the first entry of this index
    // and the loop sees all of them. Sending the same hash again is accepted, which lets a client
    // repeat a request.
    for (auto r = refs.lower_bound({index, 0}); r != refs.end() && r->first == index; ++r)
      if (user.chunks[r->second].hash != hash)
        throw validation("chunk " + std::to_string(index) + " of file version " + version.id +
                         " is already registered with another hash");
    // One record per object: equal hashes on one storage share it.
    auto found = user.chunk_by_hash.find(index_key(storage.id, hash));
    bool existed = found != user.chunk_by_hash.end();
    // A new chunk goes to the end, so its position is the size before add_chunk runs.
    auto at = existed ? found->second : user.chunks.size();
    if (!existed) user.add_chunk({new_id(), storage.id, hash, size, std::move(meta), {}, 0, 0, now()});
    auto& chunk = user.chunks[at];
    // Counts every accepted request, while references grows only for a new pair of index and
    // chunk. The same request sent twice gives 2 registrations and 1 reference.
    ++chunk.registrations;
    if (refs.emplace(index, at).second) chunk.references.push_back({version.id, index});
    // existed_in_db speaks of the chunk on this storage, not of this version: it is true on a
    // version's first registration if another version brought the chunk in earlier.
    return json_reply(Json{{"id", chunk.id}, {"existed_in_db", existed}});
  });

  user_route("POST", "/api/chunk/update-storage-meta", [](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "UpdateChunkStorageMetaRequest");
    auto& chunk = user.chunk(request.fields.uuid("chunk_id"));
    // Checked against the chunk's own hash, so the key and hash can't change to another object;
    // what can differ is the encryption part. If the check throws, the old metadata stays.
    chunk.storage_meta = read_storage_meta(request.fields, user, chunk.hash);
    ++chunk.storage_meta_updates;
    return no_content();
  });

  user_route("POST", "/api/chunk/version-chunks", [](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "GetFileVersionChunksRequest");
    const auto& version = user.version(request.fields.uuid("version_id"));
    Json chunks = Json::array();
    // Uses find so that reading adds no entry; a version without chunks answers an empty list.
    auto refs = user.version_chunks.find(version.id);
    if (refs != user.version_chunks.end())
      for (auto [index, at] : refs->second) {
        const auto& chunk = user.chunks[at];
        chunks.push_back(Json{{"chunk_id", chunk.id},
                              {"chunk_index", index},
                              {"hash", bytes_json(chunk.hash)},
                              {"size", chunk.size},
                              {"storage_meta", storage_meta_json(chunk.storage_meta)}});
      }
    return json_reply(Json{{"chunks", std::move(chunks)}});
  });
}

}  // namespace vm::test
