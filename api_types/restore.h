/*
 * Holds two tagged unions that are built differently. A destination is an enum plus one member for
 * each kind that carries data, so its reader switches on `kind`. A progress record is a
 * std::variant of small structs, so its reader asks for one type at a time through as<T>(). Both
 * are written under the variant's name, and both codecs match names to kinds by order. debug_text
 * gives a log form of a destination, which is not the JSON form and isn't meant to be parsed back.
 */
#pragma once
// The records of a restore that travel between the restore job and the window: where the
// restored files go (`RestoreDestination`, read from the restore command's arguments) and
// the progress stream of a job (`RestoreResult`, emitted as "restore-progress").
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "api_types/json/json.h"
#include "api_types/uuid.h"

namespace vm::api {

// "OriginalPath", "DownloadFolder", {"CustomPath": "/a/folder"} or
// {"RemoteStorage": {"storage_id": "..."}}.
struct RestoreDestination {
  // Keep this order equal to that of the codec's variants, which name no enumerators. A new kind
  // also needs a case in debug_text, which otherwise returns an empty string for it.
  enum class Kind { OriginalPath, DownloadFolder, CustomPath, RemoteStorage };
  Kind kind = Kind::OriginalPath;
  // Meaningful for one kind, like `storage_id` below, but == compares both whatever the kind.
  // Reset them when changing `kind`.
  std::string custom_path;  // CustomPath
  Uuid storage_id;          // RemoteStorage
  bool operator==(const RestoreDestination&) const = default;
};
// The two payloads differ in shape: a path is the bare value, {"CustomPath": "/a"}, while a
// storage id sits in an object of its own. The window has to send these exact forms.
VM_JSON_EXTERNALLY_TAGGED(RestoreDestination, unit("OriginalPath"), unit("DownloadFolder"),
                          newtype<&Self::custom_path>("CustomPath"),
                          struct_variant("RemoteStorage", field("storage_id", &Self::storage_id)))

// How a destination appears in log fields: OriginalPath, CustomPath("/a"),
// RemoteStorage { storage_id: ... }.
std::string debug_text(const RestoreDestination& destination);

// One progress record of a restore job: {"Variant": {fields in the order declared}}. Counts
// are written from 64 bits.
struct RestoreResult {
  struct ConfigLoaded {
    // As the first alternative of `value`, this is what a default-constructed RestoreResult holds,
    // so such an object reads as a loaded config and not as "nothing yet".
    Uuid storage_id;
    bool operator==(const ConfigLoaded&) const = default;
  };
  struct VerifyingChunks {
    std::uint64_t total_files = 0;
    std::uint64_t total_chunks = 0;
    bool operator==(const VerifyingChunks&) const = default;
  };
  struct ChunkVerified {
    std::string file_path;
    // False by default, so a chunk counts as missing unless its check succeeded.
    std::uint32_t chunk_index = 0;
    bool available = false;
    bool operator==(const ChunkVerified&) const = default;
  };
  struct IntegrityCheckComplete {
    std::uint64_t total_chunks = 0;
    // The three counts are filled in separately; with 10 chunks and 2 missing, the sender should
    // set `available` to 8.
    std::uint64_t available = 0;
    std::uint64_t missing = 0;
    bool operator==(const IntegrityCheckComplete&) const = default;
  };
  struct FileStarted {
    std::string file_path;
    std::uint64_t file_size = 0;
    std::uint32_t version = 0;
    bool operator==(const FileStarted&) const = default;
  };
  struct ChunkDownloaded {
    // Progress records carry no file id, so the window has to match the records of one file by
    // this path, which must be spelled the same in each of them.
    std::string file_path;
    std::uint32_t chunk_index = 0;
    // 32 bits limit a chunk to just under 4 GiB, while the two byte counts after it have 64 bits
    // for large files.
    std::uint32_t chunk_size = 0;
    // Read against `file_size`: 5 MiB restored of 20 MiB is a quarter done. Guard the division,
    // since an empty file has size 0.
    std::uint64_t bytes_restored = 0;
    std::uint64_t file_size = 0;
    bool operator==(const ChunkDownloaded&) const = default;
  };
  struct FileCompleted {
    std::string file_path;
    std::uint32_t total_chunks = 0;
    std::uint64_t restored_bytes = 0;
    bool operator==(const FileCompleted&) const = default;
  };
  struct FileSkipped {
    std::string file_path;
    bool operator==(const FileSkipped&) const = default;
  };
  struct Completed {
    std::uint64_t total_files = 0;
    std::uint64_t total_bytes = 0;
    bool operator==(const Completed&) const = default;
  };
  struct Failed {
    // Free text for people; code should tell a failure by the variant and not by this wording.
    std::string reason;
    // Null when the failure isn't tied to one file, for example when the job stops before reaching
    // the first.
    std::optional<std::string> file_path;
    bool operator==(const Failed&) const = default;
  };

  // The order must match the tags of the RestoreResult codec, which go by position. Each type
  // appears once, which std::get_if needs in order to look an alternative up by type.
  std::variant<ConfigLoaded, VerifyingChunks, ChunkVerified, IntegrityCheckComplete, FileStarted, ChunkDownloaded,
               FileCompleted, FileSkipped, Completed, Failed>
      value;

  template <class T>
  const T* as() const {
    // Yields nullptr when another alternative is held: with a FileSkipped inside, as<Failed>() is
    // null and as<FileSkipped>() points to it. The pointer leads into this object, so it ends with
    // the object or with the next assignment to `value`. A type that isn't an alternative fails to
    // compile.
    return std::get_if<T>(&value);
  }
  bool operator==(const RestoreResult&) const = default;
};
// The nested structs get codecs of their own, declared before the one for RestoreResult that
// builds on them. A new progress record needs its own declaration here, a tag below and an entry
// in the codec list.
VM_JSON_RECORD(RestoreResult::ConfigLoaded, field("storage_id", &Self::storage_id))
VM_JSON_RECORD(RestoreResult::VerifyingChunks, field("total_files", &Self::total_files),
               field("total_chunks", &Self::total_chunks))
VM_JSON_RECORD(RestoreResult::ChunkVerified, field("file_path", &Self::file_path),
               field("chunk_index", &Self::chunk_index), field("available", &Self::available))
VM_JSON_RECORD(RestoreResult::IntegrityCheckComplete, field("total_chunks", &Self::total_chunks),
               field("available", &Self::available), field("missing", &Self::missing))
VM_JSON_RECORD(RestoreResult::FileStarted, field("file_path", &Self::file_path), field("file_size", &Self::file_size),
               field("version", &Self::version))
VM_JSON_RECORD(RestoreResult::ChunkDownloaded, field("file_path", &Self::file_path),
               field("chunk_index", &Self::chunk_index), field("chunk_size", &Self::chunk_size),
               field("bytes_restored", &Self::bytes_restored), field("file_size", &Self::file_size))
VM_JSON_RECORD(RestoreResult::FileCompleted, field("file_path", &Self::file_path),
               field("total_chunks", &Self::total_chunks), field("restored_bytes", &Self::restored_bytes))
VM_JSON_RECORD(RestoreResult::FileSkipped, field("file_path", &Self::file_path))
VM_JSON_RECORD(RestoreResult::Completed, field("total_files", &Self::total_files),
               field("total_bytes", &Self::total_bytes))
VM_JSON_RECORD(RestoreResult::Failed, field("reason", &Self::reason), field("file_path", &Self::file_path))
VM_JSON_EXTERNALLY_TAGGED(RestoreResult, newtype("ConfigLoaded"), newtype("VerifyingChunks"), newtype("ChunkVerified"),
                          newtype("IntegrityCheckComplete"), newtype("FileStarted"), newtype("ChunkDownloaded"),
                          newtype("FileCompleted"), newtype("FileSkipped"), newtype("Completed"), newtype("Failed"))

// Compiled once, in restore.cpp.
#define VM_API_RESTORE_CODECS                                                                                    \
  RestoreDestination, RestoreResult::ConfigLoaded, RestoreResult::VerifyingChunks, RestoreResult::ChunkVerified, \
      RestoreResult::IntegrityCheckComplete, RestoreResult::FileStarted, RestoreResult::ChunkDownloaded,         \
      RestoreResult::FileCompleted, RestoreResult::FileSkipped, RestoreResult::Completed, RestoreResult::Failed, \
      RestoreResult
VM_JSON_COMPILED(VM_API_RESTORE_CODECS)

}  // namespace vm::api
