#include "adapters/storage/sftp/sftp_storage_adaptor.h"

#include <openssl/rand.h>

#include <algorithm>

#include "adapters/storage/remote_path.h"
#include "adapters/storage/sftp/sftp_error.h"
#include "log/log.h"

namespace vm {
namespace {

constexpr std::string_view kTarget = "vaultmere_core::adapters::sftp_storage_adaptor";
constexpr std::string_view kUploadMarker = ".vaultmere-uploading-";
constexpr std::string_view kTestFilePrefix = ".vaultmere-connection-test-";
constexpr std::string_view kTestFileContent = "vaultmere";

StorageError write_failure(std::string_view what, const sftp::SftpFailure& f) {
  return StorageError::network("failed to " + std::string(what) + " SFTP file: " + f.text(), f.as_cause());
}

// The folder a remote path of `root` names when the root is the empty text.
std::string root_folder(const std::string& root) { return root.empty() ? std::string("/") : root; }

struct Walk {
  sftp::SftpSession& sftp;
  std::string_view root;
  std::string_view prefix;
  std::vector<std::string>& keys;
  // Real paths of the folders being walked, outermost first: a link back to one of them
  // would make the walk descend without end.
  std::vector<std::string> ancestors;

  StorageResult<void> folder(const std::string& path) {
    auto real = sftp.realpath(path);
    if (!real) {
      if (is_not_found_message(real.error().text())) return {};
      return std::unexpected(map_sftp_error(real.error(), "failed to list SFTP directory"));
    }
    if (std::find(ancestors.begin(), ancestors.end(), *real) != ancestors.end()) return {};
    auto names = sftp.list_dir(path);
    if (!names) {
      if (is_not_found_message(names.error().text())) return {};
      return std::unexpected(map_sftp_error(names.error(), "failed to list SFTP directory"));
    }
    ancestors.push_back(std::move(*real));
    for (const auto& name : *names) {
      if (name == "." || name == "..") continue;
      std::string entry = SftpStorageAdaptor::remote_path(path, name);
      auto attrs = sftp.stat(entry);
      if (!attrs) {
        if (is_not_found_message(attrs.error().text())) continue;
        return std::unexpected(map_sftp_error(attrs.error(), "failed to inspect SFTP path"));
      }
      if (attrs->is_directory()) {
        if (auto r = folder(entry); !r) return r;
        continue;
      }
      add_key(entry);
    }
    ancestors.pop_back();
    return {};
  }

  void add_key(std::string_view entry) {
    if (!entry.starts_with(root)) return;
    entry.remove_prefix(root.size());
    while (entry.starts_with('/')) entry.remove_prefix(1);
    if (entry.starts_with(prefix)) keys.emplace_back(entry);
  }
};

}  // namespace

StorageResult<void> validate_sftp_object_key(std::string_view key) {
  if (key.empty()) return std::unexpected(StorageError::validation("SFTP object key is required"));
  if (key.starts_with('/') || key.find('\\') != std::string_view::npos)
    return std::unexpected(StorageError::validation("SFTP object key must be relative"));
  for (std::size_t start = 0;;) {
    std::size_t end = key.find('/', start);
    if (key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..")
      return std::unexpected(StorageError::validation("SFTP object key must not contain path traversal"));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

std::string SftpStorageAdaptor::remote_path(std::string_view root, std::string_view key) {
  while (key.starts_with('/')) key.remove_prefix(1);
  if (root == "/") return "/" + std::string(key);
  while (root.ends_with('/')) root.remove_suffix(1);
  return std::string(root) + "/" + std::string(key);
}

std::string sftp_random_suffix() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(16);
  while (out.size() < 16) {
    std::uint32_t words[16];
    // OpenSSL's generator keeps its state per thread and is seeded by the system.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(words), sizeof words) != 1) std::abort();
    for (std::uint32_t w : words) {
      std::uint32_t index = w >> 26;
      if (index < kAlphabet.size() && out.size() < 16) out.push_back(kAlphabet[index]);
    }
  }
  return out;
}

StorageResult<void> ensure_sftp_directory(sftp::SftpSession& sftp, std::string_view path) {
  auto p = normalize_sftp_remote_root(path);
  if (!p) return std::unexpected(p.error());
  if (*p == "/" || sftp.stat(*p)) return {};
  std::string current;
  std::string_view rest = *p;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty()) continue;
    current += "/";
    current += piece;
    if (sftp.stat(current)) continue;
    if (auto made = sftp.mkdir(current); !made && !is_already_exists_message(made.error().text()))
      return std::unexpected(map_sftp_error(made.error(), "failed to create SFTP directory"));
  }
  return {};
}

StorageResult<void> write_sftp_file(sftp::SftpSession& sftp, std::string_view path, std::span<const std::uint8_t> data) {
  auto file = sftp.open(path, sftp::kSftpWrite | sftp::kSftpCreate | sftp::kSftpTruncate);
  if (!file) return std::unexpected(map_sftp_error(file.error(), "failed to open SFTP file for writing"));
  if (auto written = sftp.write_all(*file, data); !written) {
    sftp.release(*file);
    return std::unexpected(write_failure("write", written.error()));
  }
  if (auto flushed = sftp.fsync(*file); !flushed) {
    sftp.release(*file);
    return std::unexpected(write_failure("flush", flushed.error()));
  }
  if (auto closed = sftp.close(*file); !closed) return std::unexpected(write_failure("close", closed.error()));
  return {};
}

StorageResult<SftpConnection> SftpStorageAdaptor::connect() const { return connect_sftp(credentials_, options_); }

StorageResult<std::unique_ptr<SftpStorageAdaptor>> SftpStorageAdaptor::create(SftpStorageConfig credentials,
                                                                              SftpOptions options) {
  auto root = normalize_sftp_remote_root(credentials.remote_root_path);
  if (!root) return std::unexpected(root.error());
  if (auto valid = validate_sftp_config(credentials); !valid) return std::unexpected(valid.error());
  return std::unique_ptr<SftpStorageAdaptor>(
      new SftpStorageAdaptor(std::move(credentials), std::move(*root), options));
}

// The key is checked only once the connection is open, so a bad key still shows whether
// the server can be reached.
StorageResult<SftpStorageAdaptor::KeyConnection> SftpStorageAdaptor::connect_for(std::string_view key) const {
  auto conn = connect();
  if (!conn) return std::unexpected(conn.error());
  if (auto valid = validate_sftp_object_key(key); !valid) return std::unexpected(valid.error());
  return KeyConnection{std::move(*conn), remote_path(root_, key)};
}

StorageResult<void> SftpStorageAdaptor::put(std::string_view key, Bytes data) const {
  log::Span span("put", {{"key", std::string(key)}, {"size", std::to_string(data.size())}});
  auto conn = connect_for(key);
  if (!conn) return std::unexpected(conn.error());
  auto& sftp = conn->connection.sftp_session();
  const std::string& final_path = conn->path;
  if (auto parent = remote_parent_dir(final_path))
    if (auto made = ensure_sftp_directory(sftp, *parent); !made) return made;

  std::string temp = final_path + std::string(kUploadMarker) + sftp_random_suffix();
  if (auto written = write_sftp_file(sftp, temp, data); !written) return written;

  bool atomic = options_.use_posix_rename && sftp.has_extension("posix-rename@openssh.com");
  auto renamed = atomic ? sftp.posix_rename(temp, final_path) : sftp.rename(temp, final_path);
  if (renamed) {
    log::debug(kTarget, "stored " + std::to_string(data.size()) + " bytes");
    return {};
  }
  if (!sftp.stat(final_path)) {
    (void)sftp.remove(temp);
    return std::unexpected(map_sftp_error(renamed.error(), "failed to finalize SFTP object upload"));
  }
  if (auto removed = sftp.remove(final_path); !removed)
    return std::unexpected(map_sftp_error(removed.error(), "failed to replace existing SFTP object"));
  if (auto again = sftp.rename(temp, final_path); !again)
    return std::unexpected(map_sftp_error(again.error(), "failed to finalize SFTP object replacement"));
  log::debug(kTarget, "replaced existing SFTP object after upload rename conflict");
  return {};
}

StorageResult<Bytes> SftpStorageAdaptor::get(std::string_view key) const {
  log::Span span("get", {{"key", std::string(key)}});
  auto conn = connect_for(key);
  if (!conn) return std::unexpected(conn.error());
  auto data = conn->connection.sftp_session().read_file(conn->path);
  if (!data) return std::unexpected(map_sftp_error(data.error(), "SFTP object not found"));
  return std::move(*data);
}

StorageResult<void> SftpStorageAdaptor::remove(std::string_view key) const {
  log::Span span("delete", {{"key", std::string(key)}});
  auto conn = connect_for(key);
  if (!conn) return std::unexpected(conn.error());
  auto removed = conn->connection.sftp_session().remove(conn->path);
  if (!removed && !is_not_found_message(removed.error().text()))
    return std::unexpected(map_sftp_error(removed.error(), "failed to delete SFTP object"));
  return {};
}

StorageResult<bool> SftpStorageAdaptor::exists(std::string_view key) const {
  log::Span span("exists", {{"key", std::string(key)}});
  auto conn = connect_for(key);
  if (!conn) return std::unexpected(conn.error());
  auto attrs = conn->connection.sftp_session().stat(conn->path);
  if (attrs) return true;
  if (attrs.error().is_no_such_file()) return false;
  return std::unexpected(map_sftp_error(attrs.error(), "failed to check SFTP object"));
}

StorageResult<std::vector<std::string>> SftpStorageAdaptor::list(std::string_view prefix) const {
  log::Span span("list", {{"prefix", std::string(prefix)}});
  if (auto valid = validate_sftp_object_key(prefix); !valid) return std::unexpected(valid.error());
  auto conn = connect();
  if (!conn) return std::unexpected(conn.error());
  auto& sftp = conn->sftp_session();
  std::string path = remote_path(root_, prefix);

  std::string start;
  auto attrs = sftp.stat(path);
  if (attrs && attrs->is_directory()) {
    start = path;
  } else if (attrs || is_not_found_message(attrs.error().text())) {
    start = remote_parent_dir(path).value_or(root_folder(root_));
  } else {
    return std::unexpected(map_sftp_error(attrs.error(), "failed to inspect SFTP prefix"));
  }

  std::vector<std::string> keys;
  // Only a missing start folder means "nothing stored here"; any other failure to look at
  // it is reported instead of answering with an empty list.
  if (auto present = sftp.stat(start); !present) {
    if (present.error().is_no_such_file()) return keys;
    return std::unexpected(map_sftp_error(present.error(), "failed to inspect SFTP prefix"));
  }
  Walk walk{sftp, root_, prefix, keys, {}};
  if (auto walked = walk.folder(start); !walked) return std::unexpected(walked.error());
  return keys;
}

StorageResult<SftpConnectionTestResult> SftpStorageAdaptor::test_connection(SftpStorageConfig credentials,
                                                                            SftpOptions options) {
  auto adaptor = create(std::move(credentials), options);
  if (!adaptor) return std::unexpected(adaptor.error());
  const auto& self = **adaptor;
  // Nothing is signed in to before the user has confirmed the server's key.
  if (!self.credentials_.known_host_key) {
    auto transport = open_sftp_transport(self.credentials_, self.options_);
    if (!transport) return std::unexpected(transport.error());
    return SftpConnectionTestResult{transport->host_key_fingerprint, false, false};
  }

  auto conn = self.connect();
  if (!conn) return std::unexpected(conn.error());
  auto& sftp = conn->sftp_session();
  std::string root = root_folder(self.root_);
  bool root_exists = true;
  if (auto attrs = sftp.stat(root); !attrs) {
    if (!attrs.error().is_no_such_file())
      return std::unexpected(map_sftp_error(attrs.error(), "failed to check remote folder"));
    root_exists = false;
  }
  if (!root_exists)
    if (auto made = ensure_sftp_directory(sftp, root); !made) return std::unexpected(made.error());

  std::string file = remote_path(self.root_, std::string(kTestFilePrefix) + sftp_random_suffix());
  auto content = std::span(reinterpret_cast<const std::uint8_t*>(kTestFileContent.data()), kTestFileContent.size());
  if (auto written = write_sftp_file(sftp, file, content); !written) return std::unexpected(written.error());
  if (auto removed = sftp.remove(file); !removed)
    return std::unexpected(map_sftp_error(removed.error(), "failed to remove connection test file"));
  return SftpConnectionTestResult{conn->host_key_fingerprint(), root_exists, true};
}

}  // namespace vm
