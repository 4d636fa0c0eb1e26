#pragma once
// LocalFsStorageAdaptor: the storage port over a folder of this machine or of an attached
// drive. Every object is one plain file under the root, named by its key ("/"-separated
// segments are nested folders), holding exactly the stored bytes.
//
// Writes are atomic: the bytes go to an unnamed file in the target folder, which is synced
// and then linked under the key, so a key never names a partial object, even after a crash.
// On a file system without unnamed files (or to replace an existing object) the file gets a
// temporary name first and is renamed over the key. Temporary files begin with
// ".vaultmere-partial-" and are never listed.
//
// Keys (and list prefixes) must stay inside the root: no leading "/" or "\", no ":" in the
// first segment, no ".." or empty segment (segments split at "/" and "\"), no NUL byte.
// Others are refused with Validation before any file-system call (exists: false).
// A missing object: get fails with NotFound, remove succeeds; exists is false for anything
// that cannot be read. A get reads only a regular file, never through a link and never
// waiting (a link, a pipe or a device at an object's name: Internal "storage object is not a
// regular file: {path}"), and no more than kMaxGetBytes.
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "adapters/storage/local_fs/local_fs_config.h"
#include "ports/storage.h"

namespace vm {

// The target of the adaptor's records, and of the local folder's calls (logged_storage.h).
inline constexpr std::string_view kLocalFsStorageAdaptorLog = "vaultmere_core::adapters::local_fs_storage_adaptor";

class LocalFsStorageAdaptor final : public StoragePort {
 public:
  // Unchecked; use check_storage_root.
  explicit LocalFsStorageAdaptor(std::filesystem::path root) : root_(std::move(root)) {}

  StorageResult<void> put(std::string_view key, Bytes data) const override;
  StorageResult<void> put_view(std::string_view key, std::span<const std::uint8_t> data) const override;
  // Streamed to a temporary file beside the key, renamed over it at finish.
  StorageResult<std::unique_ptr<StreamedPut>> begin_put(std::string_view key,
                                                        std::optional<std::uint64_t> total = {}) const override;
  StorageResult<Bytes> get(std::string_view key) const override;
  StorageResult<void> remove(std::string_view key) const override;
  // Keys relative to the root, "/" between levels, in the folders' own order (depth first,
  // unsorted; a link is listed, never walked); a prefix whose folder does not exist gives an
  // empty list.
  StorageResult<std::vector<std::string>> list(std::string_view prefix) const override;
  StorageResult<bool> exists(std::string_view key) const override;
  // The folder's entries with their modification times, each as it stands (a link as a
  // link, a pipe as a pipe), read from the folder alone: nothing is opened or followed.
  StorageResult<std::vector<StorageEntry>> list_entries(std::string_view folder) const override;
  // The ".vaultmere-partial-*" files a killed put left anywhere below the prefix's folder.
  StorageResult<std::size_t> remove_unfinished_puts(std::string_view prefix,
                                                    std::chrono::system_clock::time_point before) const override;
  // Reads into `out`'s room, growing it only when the object is larger.
  StorageResult<void> get_into(std::string_view key, Bytes& out) const override;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// The adaptor over `root`: NotFound "storage directory does not exist: {root}" when the path
// cannot be read, Internal "storage path is not a directory: {root}" when it is no folder.
StorageResult<std::unique_ptr<LocalFsStorageAdaptor>> check_storage_root(std::string_view root);
inline StorageResult<std::unique_ptr<LocalFsStorageAdaptor>> check_storage_root(const LocalFilesystemConfig& config) {
  return check_storage_root(config.root_path);
}

// The marker the connection test of a local folder makes directly in the folder, and removes.
inline constexpr std::string_view kLocalConnectionTestMarker = ".vaultmere-connection-test";

// Whether the folder `root` takes a new file: whatever stands at the marker's name and is
// no folder is unlinked (a leftover of an interrupted test; an unlink writes through no
// link), then the marker is made as a new file of its own, written ("test") and removed. A
// folder at the name fails the create ("File exists") and is left alone. The open, write or
// close error otherwise; a marker that cannot be removed again does not count.
std::error_code write_connection_test_marker(const std::filesystem::path& root);

// Off: every write goes through a temporary name, as on a file system without unnamed
// files (O_TMPFILE). Process-wide; for tests of that path.
void allow_unnamed_local_files(bool allowed);

// Whether a key or list prefix stays inside the root (a prefix may be empty or end in "/").
bool is_valid_local_key(std::string_view key, bool is_prefix = false);

}  // namespace vm
