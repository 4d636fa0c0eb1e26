/*
 * Defines plain value types for the bodies exchanged with the service, each struct followed by a
 * declaration that ties its members to JSON keys. On the way up, a file version is created first,
 * because its id goes into the chunk requests; the version's status is then changed through that
 * id. On the way back, a version id yields a chunk list, and the storage metadata in it says where
 * an object lies and how it was encrypted. The two file listings share one file record. A new type
 * must also join the codec list at the end, which this header and its .cpp both expand.
 */
#pragma once
// File versions, backed-up files and the bin ("api/remote_file_version/..."), and the chunk
// registry ("api/chunk/...") with the storage metadata of a chunk object.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api_types/common.h"
#include "api_types/date_time.h"
#include "api_types/json/json.h"
#include "api_types/uuid.h"

namespace vm::api {

// ---- chunks

struct ChunkEncryptionMeta {
  // Decrypting an AES-GCM object takes the nonce it was encrypted with, so this has to stay with
  // the object's location. Once it is lost, the key alone no longer opens the object.
  ByteString nonce;  // a byte string here, not Base64
  EncryptionAlgorithm algorithm = EncryptionAlgorithm::Aes256Gcm;
  bool operator==(const ChunkEncryptionMeta&) const = default;
};
VM_JSON_RECORD(ChunkEncryptionMeta, field("nonce", &Self::nonce), field("algorithm", &Self::algorithm))

struct ChunkObjectStoreMeta {
  // The same plaintext stored by one user gives the same hash and so the same key, while another
  // user's copy gets a different key. For user "u1" and hash "ab12..." the key is "u1/ab12...", so
  // the part after the slash has to agree with `hash`.
  std::string key;   // "{user_id}/{hash}"
  // This is text of 64 characters. CreateChunkRequest and RestoreChunkInfo carry their hash as a
  // byte string instead, so the two forms need converting before they can be compared.
  std::string hash;  // lower-case hex SHA-256 of the plaintext
  // Known only when this side stored the object; left out of the written object when absent.
  std::optional<ChunkEncryptionMeta> encryption;
  bool operator==(const ChunkObjectStoreMeta&) const = default;
};
// An absent `encryption` drops its key from the object, whereas an absent optional declared with
// plain `field` is written as null, as the cursor of ListBackedUpFilesRequest is.
VM_JSON_RECORD(ChunkObjectStoreMeta, field("key", &Self::key), field("hash", &Self::hash),
               omitted_when_absent("encryption", &Self::encryption))

// Where a chunk object lives: the one variant {"ObjectStore": {...}}; "S3" is read as the
// same variant.
struct ChunkStorageMeta {
  ChunkObjectStoreMeta object_store;
  bool operator==(const ChunkStorageMeta&) const = default;
};
// The struct does not remember which tag it was read from: {"S3": {...}} read and written again
// comes out as {"ObjectStore": {...}}.
VM_JSON_EXTERNALLY_TAGGED(ChunkStorageMeta, newtype<&Self::object_store>("ObjectStore", "S3"))

enum class ChunkStatus { Verified };
// Texts pair with enumerators by position, so a new status needs its text at the same place in
// this list.
VM_JSON_ENUM(ChunkStatus, "Verified")

struct ChunkStatusEntry {
  DateTime timestamp;
  ChunkStatus status = ChunkStatus::Verified;
  bool operator==(const ChunkStatusEntry&) const = default;
};
VM_JSON_RECORD(ChunkStatusEntry, field("timestamp", &Self::timestamp), field("status", &Self::status))

struct CreateChunkRequest {
  ByteString hash;
  // Unsigned here but signed in RestoreChunkInfo, so code that carries a size from one to the
  // other has to convert it.
  std::uint64_t size = 0;
  Uuid storage_id;
  // The version must already exist when this is sent: the value comes from
  // CreateFileVersionResponse::id.
  Uuid remote_file_version_id;
  std::int32_t chunk_index = 0;
  ChunkStorageMeta storage_meta;
  // The sender supplies the whole history as a list; left alone, it goes out empty.
  std::vector<ChunkStatusEntry> status_history;
  bool operator==(const CreateChunkRequest&) const = default;
};
VM_JSON_RECORD(CreateChunkRequest, field("hash", &Self::hash), field("size", &Self::size),
               field("storage_id", &Self::storage_id), field("remote_file_version_id", &Self::remote_file_version_id),
               field("chunk_index", &Self::chunk_index), field("storage_meta", &Self::storage_meta),
               field("status_history", &Self::status_history))

struct CreateChunkResponse {
  // Keep this id: UpdateChunkStorageMetaRequest names the chunk by it.
  Uuid id;
  // Tells a chunk the registry already held from one that this request added.
  bool existed_in_db = false;
  bool operator==(const CreateChunkResponse&) const = default;
};
VM_JSON_RECORD(CreateChunkResponse, field("id", &Self::id), field("existed_in_db", &Self::existed_in_db))

struct UpdateChunkStorageMetaRequest {
  Uuid chunk_id;
  // The complete location is sent, not a change to it, so `encryption` has to be filled in again
  // if it is known; left absent, it is missing from the body.
  ChunkStorageMeta storage_meta;
  bool operator==(const UpdateChunkStorageMetaRequest&) const = default;
};
VM_JSON_RECORD(UpdateChunkStorageMetaRequest, field("chunk_id", &Self::chunk_id),
               field("storage_meta", &Self::storage_meta))

struct GetFileVersionChunksRequest {
  Uuid version_id;
  bool operator==(const GetFileVersionChunksRequest&) const = default;
};
VM_JSON_RECORD(GetFileVersionChunksRequest, field("version_id", &Self::version_id))

// One chunk of a version to restore, in the service's order (not sorted here).
struct RestoreChunkInfo {
  Uuid chunk_id;
  // Place chunks by this index and not by their position in the list: a reply holding 2, 0, 1
  // stays in that order after reading.
  std::int32_t chunk_index = 0;
  ByteString hash;
  std::int64_t size = 0;
  ChunkStorageMeta storage_meta;
  bool operator==(const RestoreChunkInfo&) const = default;
};
VM_JSON_RECORD(RestoreChunkInfo, field("chunk_id", &Self::chunk_id), field("chunk_index", &Self::chunk_index),
               field("hash", &Self::hash), field("size", &Self::size), field("storage_meta", &Self::storage_meta))

struct GetFileVersionChunksResponse {
  std::vector<RestoreChunkInfo> chunks;
  bool operator==(const GetFileVersionChunksResponse&) const = default;
};
VM_JSON_RECORD(GetFileVersionChunksResponse, field("chunks", &Self::chunks))

// ---- file versions

// Six variants travel as their name, UploadFailed and VerifiedOnRemoteStorageFailed as
// {"Name": reason}.
struct FileVersionStatus {
  // The codec below names no enumerators, so its variants are tied to these by order. Insert or
  // move a kind in both places at once, or a text will stand for the wrong status.
  enum class Kind {
    Uploading,
    UploadCompleted,
    UploadFailed,
    VerifiedOnRemoteStorage,
    VerifiedOnRemoteStorageFailed,
    MovedToBin,
    Restored,
    Deleted
  };
  Kind kind = Kind::Uploading;
  // Leave this empty for the other six kinds. It isn't written for them, yet == compares it, so a
  // leftover reason makes two equal-looking statuses differ.
  std::string reason;  // UploadFailed, VerifiedOnRemoteStorageFailed

  bool operator==(const FileVersionStatus&) const = default;
};
// Kind MovedToBin travels as the bare string "MovedToBin". Kind UploadFailed with reason "disk
// full" travels as {"UploadFailed": "disk full"}, and reading that sets both members.
VM_JSON_EXTERNALLY_TAGGED(FileVersionStatus, unit("Uploading"), unit("UploadCompleted"),
                          newtype<&Self::reason>("UploadFailed"), unit("VerifiedOnRemoteStorage"),
                          newtype<&Self::reason>("VerifiedOnRemoteStorageFailed"), unit("MovedToBin"), unit("Restored"),
                          unit("Deleted"))

struct CreateFileVersionRequest {
  Uuid backup_config_id;
  Uuid device_id;
  Uuid storage_id;
  std::int64_t size = 0;
  FileVersionStatus status;  // always Uploading from this side
  DateTime local_file_updated_at;
  // Starts at 1 for a file with no earlier version; a later one has to be numbered by the caller.
  // FileVersionSummary starts at 0 instead, since its number comes from the reply.
  std::uint32_t version = 1;
  // The name goes out encrypted, and `name_nonce` must be the nonce used for it, or the name can't
  // be decrypted later.
  ByteString encrypted_name;
  ByteString name_nonce;
  // A value to match names by without revealing them. The ciphertext can't do that job, because
  // the same name under another nonce encrypts differently.
  ByteString name_blind_index;
  bool operator==(const CreateFileVersionRequest&) const = default;
};
VM_JSON_RECORD(CreateFileVersionRequest, field("backup_config_id", &Self::backup_config_id),
               field("device_id", &Self::device_id), field("storage_id", &Self::storage_id), field("size", &Self::size),
               field("status", &Self::status), field("local_file_updated_at", &Self::local_file_updated_at),
               field("version", &Self::version), field("encrypted_name", &Self::encrypted_name),
               field("name_nonce", &Self::name_nonce), field("name_blind_index", &Self::name_blind_index))

struct CreateFileVersionResponse {
  Uuid id;
  bool operator==(const CreateFileVersionResponse&) const = default;
};
VM_JSON_RECORD(CreateFileVersionResponse, field("id", &Self::id))

struct UpdateFileVersionStatusRequest {
  Uuid id;
  // Carries the reason too, so reporting a failure means setting `kind` and `reason` together.
  FileVersionStatus status;
  bool operator==(const UpdateFileVersionStatusRequest&) const = default;
};
VM_JSON_RECORD(UpdateFileVersionStatusRequest, field("id", &Self::id), field("status", &Self::status))

struct FileVersionSummary {
  Uuid version_id;
  std::uint32_t version = 0;
  std::int64_t size = 0;
  FileVersionStatus status;
  DateTime created_at;
  bool operator==(const FileVersionSummary&) const = default;
};
VM_JSON_RECORD(FileVersionSummary, field("version_id", &Self::version_id), field("version", &Self::version),
               field("size", &Self::size), field("status", &Self::status), field("created_at", &Self::created_at))

struct BackedUpFile {
  Uuid file_id;
  ByteString encrypted_name;
  ByteString name_nonce;
  // The key is "blind_index" here but "name_blind_index" in the requests, so the two spellings
  // can't be swapped in the codecs.
  ByteString blind_index;
  std::string path;  // left out by the service; the listing commands put the decrypted name here
  std::int64_t size = 0;
  DateTime file_updated_at;
  std::vector<FileVersionSummary> versions;
  bool operator==(const BackedUpFile&) const = default;
};
// `with_default` lets a reply lack "path", which leaves the string empty until the decrypted name
// is filled in.
VM_JSON_RECORD(BackedUpFile, field("file_id", &Self::file_id), field("encrypted_name", &Self::encrypted_name),
               field("name_nonce", &Self::name_nonce), field("blind_index", &Self::blind_index),
               with_default("path", &Self::path), field("size", &Self::size),
               field("file_updated_at", &Self::file_updated_at), field("versions", &Self::versions))

struct ListBinVersionsRequest {
  Uuid backup_config_id;
  bool operator==(const ListBinVersionsRequest&) const = default;
};
VM_JSON_RECORD(ListBinVersionsRequest, field("backup_config_id", &Self::backup_config_id))

struct ListBinVersionsResponse {
  std::vector<BackedUpFile> files;
  bool operator==(const ListBinVersionsResponse&) const = default;
};
VM_JSON_RECORD(ListBinVersionsResponse, field("files", &Self::files))

// The body of "move_to_bin" and "restore_from_bin".
struct FileVersionIdRequest {
  // Acts on a single version; MoveAllToBinRequest names a file instead.
  Uuid version_id;
  bool operator==(const FileVersionIdRequest&) const = default;
};
VM_JSON_RECORD(FileVersionIdRequest, field("version_id", &Self::version_id))

struct ListBackedUpFilesRequest {
  Uuid backup_config_id;
  // Paging example: send null, get next_cursor X with has_more true, then send X with the same
  // backup_config_id, and go on until has_more is false.
  std::optional<ByteString> cursor;  // null for the first page, else the last reply's next_cursor
  // Zero until the caller sets a page size.
  std::int64_t limit = 0;
  bool operator==(const ListBackedUpFilesRequest&) const = default;
};
VM_JSON_RECORD(ListBackedUpFilesRequest, field("backup_config_id", &Self::backup_config_id),
               field("cursor", &Self::cursor), field("limit", &Self::limit))

struct ListBackedUpFilesResponse {
  std::vector<BackedUpFile> files;
  bool has_more = false;
  std::optional<ByteString> next_cursor;
  // Optional so that a reply without a total can be told from a total of zero.
  std::optional<std::int64_t> total_files;  // may also be left off the array form
  bool operator==(const ListBackedUpFilesResponse&) const = default;
};
VM_JSON_RECORD(ListBackedUpFilesResponse, field("files", &Self::files), field("has_more", &Self::has_more),
               field("next_cursor", &Self::next_cursor), with_default("total_files", &Self::total_files))

struct MoveAllToBinRequest {
  Uuid backup_config_id;
  // Selects the file by its name's blind index within one backup configuration, so no file id or
  // version ids are needed.
  ByteString name_blind_index;
  bool operator==(const MoveAllToBinRequest&) const = default;
};
VM_JSON_RECORD(MoveAllToBinRequest, field("backup_config_id", &Self::backup_config_id),
               field("name_blind_index", &Self::name_blind_index))

// Compiled once, in remote_file_version.cpp.
#define VM_API_REMOTE_FILE_VERSION_CODECS                                                                         \
  ChunkEncryptionMeta, ChunkObjectStoreMeta, ChunkStorageMeta, ChunkStatus, ChunkStatusEntry, CreateChunkRequest, \
      CreateChunkResponse, UpdateChunkStorageMetaRequest, GetFileVersionChunksRequest, RestoreChunkInfo,          \
      GetFileVersionChunksResponse, FileVersionStatus, CreateFileVersionRequest, CreateFileVersionResponse,       \
      UpdateFileVersionStatusRequest, FileVersionSummary, BackedUpFile, ListBinVersionsRequest,                   \
      ListBinVersionsResponse, FileVersionIdRequest, ListBackedUpFilesRequest, ListBackedUpFilesResponse,         \
      MoveAllToBinRequest
VM_JSON_COMPILED(VM_API_REMOTE_FILE_VERSION_CODECS)

}  // namespace vm::api
