#pragma once
// StoragePort: the one interface between the application services and the places where
// encrypted data is stored. Every storage kind implements it; backup, restore, garbage
// collection and the connection tests use it without knowing the kind.
//
// Keys are relative "/"-separated names: chunk objects are "{user_id}/{sha256 hex}", files
// restored into a storage "vaultmere-restored/{user_id}/{relative path}". Every kind takes a
// key "{folder}/{name}" whose name may hold spaces and any Unicode text; the cloud drives
// take restored-file keys only in an adaptor of their own (see the factory). Objects, empty
// ones included, are stored and returned whole. tests/core/ports/storage_conformance_test.cpp
// holds these rules for every kind.
//
// Operations block the calling thread until done and may be called from any thread at once;
// an adaptor that keeps changeable state (a cached token, say) protects it itself.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace vm {

// The most a get reads of one object. A chunk object is at most 2 MiB and its framing, so a
// larger reply comes from a broken or hostile storage; it is refused before it can fill
// memory, against its declared length first and then while it arrives.
inline constexpr std::size_t kMaxGetBytes = 16u << 20;

// A get's refusal of a larger object: Internal "{storage} object is larger than the 16 MiB a
// download may hold".
inline StorageError object_too_large(std::string_view storage, ErrorSource cause = nullptr) {
  return StorageError::internal(std::string(storage) + " object is larger than the 16 MiB a download may hold",
                                std::move(cause));
}

// One object written in pieces, for objects too large to hold in memory (a restored file).
// The object appears under its key only when finish succeeds, whole; dropping the put
// before that (or after a failure) leaves no object and no part of one behind, and an
// object the key held before stays as it was. After a failed write, every later call fails.
class StreamedPut {
 public:
  virtual ~StreamedPut() = default;
  // Appends `bytes`; the kind may send them on at once or keep up to a part's worth.
  virtual StorageResult<void> write(std::span<const std::uint8_t> bytes) = 0;
  // Stores what was written as the object, replacing an existing one; once.
  virtual StorageResult<void> finish() = 0;
};

// One entry of a storage folder as the storage itself shows it.
struct StorageEntry {
  std::string key;  // the full key, as list gives it
  // When the entry was last written, on the storage's own clock (a local folder's or SFTP
  // server's modification time, S3's LastModified, Drive's modifiedTime, Graph's
  // lastModifiedDateTime): never a time a writer chose, so entries of one storage compare
  // on one clock whatever the clocks of the computers that wrote them.
  std::chrono::system_clock::time_point modified;
  // A plain object that get can read; a folder, a link, a pipe, a device or an item the
  // kind cannot download is an entry all the same.
  bool is_object = true;
  std::optional<std::uint64_t> size;  // where the listing says it
};

class StoragePort {
 public:
  virtual ~StoragePort() = default;

  // Stores `data` under `key`, replacing an existing object.
  virtual StorageResult<void> put(std::string_view key, Bytes data) const = 0;
  // The same from bytes the caller keeps (a buffer it reuses). A kind that can store them
  // as they are overrides it; the others store a copy through put.
  virtual StorageResult<void> put_view(std::string_view key, std::span<const std::uint8_t> data) const {
    return put(key, Bytes(data.begin(), data.end()));
  }
  // The whole object (at most kMaxGetBytes); NotFound for an absent key.
  virtual StorageResult<Bytes> get(std::string_view key) const = 0;
  // As get, into `out`, whose room a caller reading object after object keeps for the next
  // one. A kind that can read in place overrides it; the others hand over get's buffer.
  // What `out` holds after a failure is unspecified.
  virtual StorageResult<void> get_into(std::string_view key, Bytes& out) const {
    auto got = get(key);
    if (!got) return std::unexpected(std::move(got.error()));
    out = std::move(*got);
    return {};
  }
  // A streamed put of `key`. `total`, when given, is the object's size in bytes: a kind whose
  // upload names the total in every piece streams only with it, and a put whose writes do
  // not add up to it fails. Kinds without an upload in pieces keep the bytes and put them
  // whole at finish (memory then grows with the object).
  virtual StorageResult<std::unique_ptr<StreamedPut>> begin_put(std::string_view key,
                                                                std::optional<std::uint64_t> total = {}) const;
  // Removes the object; an absent key is removed already and succeeds. Callers treat an
  // error as a deletion that did not happen.
  virtual StorageResult<void> remove(std::string_view key) const = 0;
  // The full keys (as they were put) of the stored objects that begin with `prefix`, in no
  // particular order. The prefix is "{folder}/" and the beginning of a name, perhaps empty:
  // it need not end at a folder boundary. A folder with nothing in it gives an empty list.
  virtual StorageResult<std::vector<std::string>> list(std::string_view prefix) const = 0;
  // Whether an object is stored under `key`; absence is false, not an error.
  virtual StorageResult<bool> exists(std::string_view key) const = 0;

  // The entries of the folder `folder` ("{folder}/", ending in "/") with the storage's own
  // times, whatever they are: nothing below them is walked and no link is followed (a kind
  // without folders, S3, gives every object whose key begins with it). The temporary names
  // of this program's unfinished puts are left out. A folder that does not exist gives an
  // empty list. A kind that cannot say when its entries were written does not override it
  // and fails with Internal "this storage cannot list its entries with their times".
  virtual StorageResult<std::vector<StorageEntry>> list_entries(std::string_view folder) const;

  // Removes what this program's puts left unfinished under `prefix` (a folder, "{folder}/"):
  // temporary files of a put that was killed, S3 multipart uploads never completed, whose
  // storage time is before `before` (on the storage's own clock, as StorageEntry::modified).
  // Nothing is followed through a link. The number removed; a kind whose puts leave nothing
  // behind removes nothing.
  virtual StorageResult<std::size_t> remove_unfinished_puts(std::string_view prefix,
                                                            std::chrono::system_clock::time_point before) const {
    (void)prefix;
    (void)before;
    return 0;
  }
};

// The put of kinds without an upload in pieces: everything written, put at finish.
class BufferedPut final : public StreamedPut {
 public:
  BufferedPut(const StoragePort& storage, std::string key) : storage_(storage), key_(std::move(key)) {}
  StorageResult<void> write(std::span<const std::uint8_t> bytes) override {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  StorageResult<void> finish() override { return storage_.put(key_, std::move(buffer_)); }

 private:
  const StoragePort& storage_;
  std::string key_;
  Bytes buffer_;
};

inline StorageResult<std::vector<StorageEntry>> StoragePort::list_entries(std::string_view /*folder*/) const {
  return std::unexpected(StorageError::internal("this storage cannot list its entries with their times"));
}

inline StorageResult<std::unique_ptr<StreamedPut>> StoragePort::begin_put(
    std::string_view key, std::optional<std::uint64_t> /*total*/) const {
  return std::make_unique<BufferedPut>(*this, std::string(key));
}

}  // namespace vm
