#pragma once
// The storage port over SSH/SFTP. Each operation takes a signed-in connection from the
// process's pool (sftp_pool.h), does its requests one after another on it and gives it back;
// a new connection checks the server's key against the pinned fingerprint before it signs
// in. An operation whose kept connection fails in transport before answering anything (the
// server closed it while it was idle) is run once more on a new connection. The adaptor holds no changeable state, so
// any number of threads may use one adaptor at once.
//
// A connection is refused unless a server-key fingerprint is pinned; only the connection
// test runs without one, and then it stops after the key exchange to report the key.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "adapters/storage/sftp/sftp_config.h"
#include "adapters/storage/sftp/sftp_connection.h"
#include "domain/secret.h"
#include "ports/storage.h"

namespace vm {

// The target of the adaptor's records, and of the SFTP storage's calls (logged_storage.h).
inline constexpr std::string_view kSftpStorageAdaptorLog = "vaultmere_core::adapters::sftp_storage_adaptor";

// What the connection test reports.
struct SftpConnectionTestResult {
  std::string host_key_fingerprint;  // 50 characters, "SHA256:..."
  bool root_exists = false;          // before anything was created
  bool root_writable = false;
};

class SftpStorageAdaptor final : public StoragePort {
 public:
  // Validates the credentials (the first failed check's Validation error) and normalises
  // the remote folder. Contacts nothing.
  static StorageResult<std::unique_ptr<SftpStorageAdaptor>> create(SftpStorageConfig credentials,
                                                                   SftpOptions options = {});

  // Without a pinned key: connects up to the key exchange and returns the server's
  // fingerprint with both flags false, signing in to nothing. With a pin: signs in, creates
  // the remote folder when missing, writes and removes a small test file, and reports
  // whether the folder was there before. Any failure is the error; folders it created stay.
  static StorageResult<SftpConnectionTestResult> test_connection(SftpStorageConfig credentials,
                                                                 SftpOptions options = {});

  // Every key is checked (relative, no backslash, no ".." piece) once the connection is
  // open; list checks its prefix before connecting.
  StorageResult<void> put(std::string_view key, Bytes data) const override;
  // Written in sequence to a temporary name on one connection held for the upload, renamed
  // to the key at finish.
  StorageResult<std::unique_ptr<StreamedPut>> begin_put(std::string_view key,
                                                        std::optional<std::uint64_t> total = {}) const override;
  StorageResult<Bytes> get(std::string_view key) const override;
  // A missing object counts as deleted. Folders are never removed.
  StorageResult<void> remove(std::string_view key) const override;
  // Walks the prefix's folder (or its parent) depth first, following links; a link back to
  // a folder being walked is not entered again. Keys come in walk order; the temporary files
  // of unfinished puts are not keys.
  StorageResult<std::vector<std::string>> list(std::string_view prefix) const override;
  // A folder counts as present.
  StorageResult<bool> exists(std::string_view key) const override;
  // One listing of the folder; each entry's type and time are the server's look at it where
  // it stands (a link is an entry, not an object).
  StorageResult<std::vector<StorageEntry>> list_entries(std::string_view folder) const override;
  // The "*.vaultmere-uploading-*" files of killed puts below the prefix's folder.
  StorageResult<std::size_t> remove_unfinished_puts(std::string_view prefix,
                                                    std::chrono::system_clock::time_point before) const override;

  // A new signed-in connection with a started SFTP session, not from the pool. Refused
  // (Validation) when no server key is pinned.
  StorageResult<SftpConnection> connect() const;
  // What the pool keeps this adaptor's connections under: server, user, a keyed digest of
  // the secret, the pinned key and the time limits.
  const std::string& pool_key() const { return pool_key_; }

  // The remote path of a key under a normalised root.
  static std::string remote_path(std::string_view root, std::string_view key);

  const SftpStorageConfig& credentials() const { return credentials_; }
  const std::string& root() const { return root_; }

 private:
  SftpStorageAdaptor(SftpStorageConfig credentials, std::string root, SftpOptions options);

  // Runs `op(connection, remote path of key)` on a pooled connection, the key checked once
  // the connection is open (so a bad key still shows whether the server can be reached).
  template <class T, class Op>
  StorageResult<T> with_connection(std::optional<std::string_view> key, Op&& op) const;

  SftpStorageConfig credentials_;
  std::string root_;
  SftpOptions options_;
  std::string pool_key_;
};

StorageResult<void> validate_sftp_object_key(std::string_view key);
// 16 characters from A-Z, a-z, 0-9, from a per-thread generator seeded by the system.
std::string sftp_random_suffix();
// Whether a name (or path) is a put's temporary file: "{name}.vaultmere-uploading-{suffix}".
bool is_sftp_upload_name(std::string_view name);

// Creates a remote folder level by level, probing first; folders already there are fine.
StorageResult<void> ensure_sftp_directory(sftp::SftpSession& sftp, std::string_view path);
// Renames a written temporary file to `final_path`, replacing what stands there (the
// temporary file is removed when that fails).
StorageResult<void> place_sftp_upload(sftp::SftpSession& sftp, const std::string& temp, const std::string& final_path,
                                      bool use_posix_rename);
// Writes a whole file (created or truncated), flushes and closes it. The handle is
// released on every path; nothing is removed on failure.
StorageResult<void> write_sftp_file(sftp::SftpSession& sftp, std::string_view path, std::span<const std::uint8_t> data);

}  // namespace vm
