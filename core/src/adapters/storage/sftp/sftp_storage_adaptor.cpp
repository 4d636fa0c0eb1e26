/*
 * Stores objects as files below a root folder on an SFTP server. Most operations pass through
 * with_connection, which borrows a pooled connection, checks the key when it is given one and
 * repeats the operation once if a kept connection proves stale; begin_put follows the same pattern
 * but keeps the connection for the life of the upload. Uploads are written to a temporary name
 * beside the target, flushed and closed, and only then renamed to the key. The marker in that
 * temporary name is what the listings skip and what the collection of unfinished puts looks for.
 */
#include "adapters/storage/sftp/sftp_storage_adaptor.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "adapters/storage/remote_path.h"
#include "adapters/storage/sftp/sftp_error.h"
#include "adapters/storage/sftp/sftp_pool.h"
#include "domain/hash.h"
#include "domain/random.h"
#include "log/log.h"

namespace vm {
namespace {

constexpr std::string_view kUploadMarker = ".vaultmere-uploading-";
constexpr std::string_view kTestFilePrefix = ".vaultmere-connection-test-";
constexpr std::string_view kTestFileContent = "vaultmere";

// The verb goes into the message, so "flush" gives "failed to flush SFTP file: ..." followed by
// the session's own text. These failures are reported as network errors whatever the server
// answered, without passing through map_sftp_error.
StorageError write_failure(std::string_view what, const sftp::SftpFailure& f) {
  return StorageError::network("failed to " + std::string(what) + " SFTP file: " + f.text(), f.as_cause());
}

// The folder a remote path of `root` names when the root is the empty text.
std::string root_folder(const std::string& root) { return root.empty() ? std::string("/") : root; }

// One recursive walk for list(). It holds references and views only, so the session, root, prefix
// and key vector must outlive it; matching keys are appended straight to the caller's vector.
struct Walk {
  sftp::SftpSession& sftp;
  std::string_view root;
  std::string_view prefix;
  std::vector<std::string>& keys;
  // Real paths of the folders being walked, outermost first: a link back to one of them
  // would make the walk descend without end.
  std::vector<std::string> ancestors;

  // Walks depth first. A folder or entry that is not found, because it was deleted meanwhile or is
  // a link to nothing, is passed over; any other failure ends the whole walk, so a listing is not
  // silently cut short.
  StorageResult<void> sftp_list_dir_recursive(const std::string& path) {
    auto real = sftp.realpath(path);
    if (!real) {
      if (is_not_found_message(real.error().text())) return {};
      return std::unexpected(map_sftp_error(real.error(), "failed to list SFTP directory"));
    }
    // With a link /data/a/loop pointing to /data, the walk reaches the link with /data already
    // among the ancestors and returns without listing it again. Comparing the paths as written
    // would not catch this, as they grow longer with every round.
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
      // stat follows links, so a link to a folder is walked like a folder and a link to a file
      // gives a key.
      auto attrs = sftp.stat(entry);
      if (!attrs) {
        if (is_not_found_message(attrs.error().text())) continue;
        return std::unexpected(map_sftp_error(attrs.error(), "failed to inspect SFTP path"));
      }
      if (attrs->is_directory()) {
        if (auto r = sftp_list_dir_recursive(entry); !r) return r;
        continue;
      }
      add_key(entry);
    }
    // Taken off again so that only the current branch counts: two sibling links to the same folder
    // are both walked, each under its own path.
    ancestors.pop_back();
    return {};
  }

  // Turns a full path back into a key. With root "/data" and prefix "docs/re",
  // "/data/docs/report.txt" becomes "docs/report.txt" and is kept, while "/data/docs/img.png" is
  // dropped. Temporary upload files are left out, so an unfinished put does not show up as an
  // object.
  void add_key(std::string_view entry) {
    if (!entry.starts_with(root) || is_sftp_upload_name(entry)) return;
    entry.remove_prefix(root.size());
    while (entry.starts_with('/')) entry.remove_prefix(1);
    if (entry.starts_with(prefix)) keys.emplace_back(entry);
  }
};

// SFTP gives modification times as unsigned 32-bit seconds since the Unix epoch, which is also the
// epoch of system_clock.
std::chrono::system_clock::time_point server_time(std::uint32_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// The temporary files of puts older than `before` below `folder`, removed; only folders that
// stand as folders are entered (the listing's attributes are the server's lstat), never a
// link.
StorageResult<void> remove_uploads_below(sftp::SftpSession& sftp, const std::string& folder,
                                         std::chrono::system_clock::time_point before, std::size_t& removed) {
  auto entries = sftp.list_dir_entries(folder);
  if (!entries) {
    // A folder that is not there holds nothing to remove, so a missing start folder, or one
    // deleted during the walk, counts as done.
    if (entries.error().is_no_such_file()) return {};
    return std::unexpected(map_sftp_error(entries.error(), "failed to list SFTP directory"));
  }
  for (const auto& entry : *entries) {
    if (entry.name == "." || entry.name == "..") continue;
    std::string path = SftpStorageAdaptor::remote_path(folder, entry.name);
    if (entry.attrs.is_directory()) {
      if (auto r = remove_uploads_below(sftp, path, before, removed); !r) return r;
      continue;
    }
    // A file is deleted only if it is a regular file, carries the upload marker and is known to be
    // older than the limit. Without a modification time its age is unknown, so it stays, as does
    // one dated exactly at `before`.
    if (!entry.attrs.is_regular() || !is_sftp_upload_name(entry.name) || !entry.attrs.mtime ||
        server_time(*entry.attrs.mtime) >= before)
      continue;
    auto gone = sftp.remove(path);
    // A file that vanished since the listing was renamed or removed by someone else. That is no
    // failure, but it is not counted either: `removed` holds only deletions made here.
    if (!gone && !gone.error().is_no_such_file())
      return std::unexpected(map_sftp_error(gone.error(), "failed to delete SFTP object"));
    if (gone) ++removed;
  }
  return {};
}

}  // namespace

// Accepts a bare name or a whole path. The marker must be followed by exactly 16 letters or digits
// up to the end, so the match lies in the last path component. The length and alphabet mirror
// sftp_random_suffix and must change together with it, or leftovers would appear in listings and
// escape collection.
bool is_sftp_upload_name(std::string_view name) {
  auto at = name.rfind(kUploadMarker);
  if (at == std::string_view::npos) return false;
  std::string_view suffix = name.substr(at + kUploadMarker.size());
  return suffix.size() == 16 && std::ranges::all_of(suffix, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

// Keeps keys below the root. The key is cut at each slash and a piece is refused only if it is
// exactly "..": "a/../b" fails at its second piece, while "a..b/c" passes. A trailing slash is
// allowed, which lets folder prefixes such as "docs/" through.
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

// Joins with a single slash whatever the two sides bring: "/data/" and "/a.txt" give
// "/data/a.txt", and both "" and "/" as root give "/a.txt". It does not check the key, so callers
// run validate_sftp_object_key before using the path.
std::string SftpStorageAdaptor::remote_path(std::string_view root, std::string_view key) {
  while (key.starts_with('/')) key.remove_prefix(1);
  if (root == "/") return "/" + std::string(key);
  while (root.ends_with('/')) root.remove_suffix(1);
  return std::string(root) + "/" + std::string(key);
}

// Makes 16 random letters or digits, so that concurrent puts of the same key write to different
// temporary files.
std::string sftp_random_suffix() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(16);
  while (out.size() < 16) {
    std::uint32_t words[16];
    // OpenSSL's generator keeps its state per thread and is seeded by the system.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(words), sizeof words) != 1) std::abort();
    for (std::uint32_t w : words) {
      // The top six bits give 0 to 63, but the alphabet has 62 characters, so 62 and 63 are thrown
      // away. Folding them back with a modulo would make the first two letters more likely.
      // Discarded words can leave the text short, in which case the outer loop draws another
      // batch.
      std::uint32_t index = w >> 26;
      if (index < kAlphabet.size() && out.size() < 16) out.push_back(kAlphabet[index]);
    }
  }
  return out;
}

// Creates the missing folders of a path from the top down, since SFTP's mkdir makes only one
// level. For "/a/b/c" it first probes the whole path, which is the usual case and costs one
// request, then tries /a, /a/b and /a/b/c in turn.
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
    // An "already exists" answer counts as success, because the folder may have appeared between
    // the probe and the mkdir.
    if (auto made = sftp.mkdir(current); !made && !is_already_exists_message(made.error().text())) {
      // Another writer may have made it since the probe: OpenSSH answers that with a bare
      // "Failure", so the folder being there now is what counts.
      if (auto now = sftp.stat(current); now && now->is_directory()) continue;
      return std::unexpected(map_sftp_error(made.error(), kSftpCreateDirectoryText));
    }
  }
  return {};
}

// Gives the finished temporary file its final name. The posix-rename extension replaces an
// existing target in one step; it is used only when the options ask for it and the server
// announces it. The plain SFTP rename commonly refuses an existing target, and the steps after the
// first attempt deal with that.
StorageResult<void> place_sftp_upload(sftp::SftpSession& sftp, const std::string& temp, const std::string& final_path,
                                      bool use_posix_rename) {
  bool atomic = use_posix_rename && sftp.has_extension("posix-rename@openssh.com");
  auto renamed = atomic ? sftp.posix_rename(temp, final_path) : sftp.rename(temp, final_path);
  if (renamed) return {};
  // If nothing stands at the final path, the rename did not fail over an existing object, and
  // removing the target would not help. The temporary file is dropped and the first error
  // reported.
  if (!sftp.stat(final_path)) {
    (void)sftp.remove(temp);
    return std::unexpected(map_sftp_error(renamed.error(), "failed to finalize SFTP object upload"));
  }
  if (auto removed = sftp.remove(final_path); !removed)
    return std::unexpected(map_sftp_error(removed.error(), "failed to replace existing SFTP object"));
  if (auto again = sftp.rename(temp, final_path); !again)
    return std::unexpected(map_sftp_error(again.error(), "failed to finalize SFTP object replacement"));
  log::debug(kSftpStorageAdaptorLog, "replaced existing SFTP object after upload rename conflict");
  return {};
}

// Creates or empties the file, then writes, flushes and closes it, and succeeds only if all of
// these do. After a failure a partial file may remain at `path`; cleaning it up is left to the
// caller, as put does with its temporary name.
StorageResult<void> write_sftp_file(sftp::SftpSession& sftp, std::string_view path,
                                    std::span<const std::uint8_t> data) {
  auto file = sftp.open(path, sftp::kSftpWrite | sftp::kSftpCreate | sftp::kSftpTruncate);
  if (!file) return std::unexpected(map_sftp_error(file.error(), kSftpOpenForWritingText));
  if (auto written = sftp.write_all(*file, data); !written) {
    sftp.release(*file);
    return std::unexpected(write_failure("write", written.error()));
  }
  // The flush comes before the close because it needs the open handle. A server that cannot bring
  // the data to disk is thus noticed before the file takes the place of an object.
  if (auto flushed = sftp.fsync(*file); !flushed) {
    sftp.release(*file);
    return std::unexpected(write_failure("flush", flushed.error()));
  }
  if (auto closed = sftp.close(*file); !closed) return std::unexpected(write_failure("close", closed.error()));
  return {};
}

StorageResult<SftpConnection> SftpStorageAdaptor::connect() const { return connect_sftp(credentials_, options_); }

namespace {

// The secret enters the pool's key only as a digest under a key of this process, so the
// table of connections holds nothing that could be tried against guesses elsewhere.
std::string secret_digest(const SftpStorageConfig::Auth& auth) {
  // Drawn once on first use and then kept, so equal secrets give equal digests for as long as the
  // process runs and the pool can match them.
  static const std::array<std::uint8_t, 32> process_key = [] {
    std::array<std::uint8_t, 32> k{};
    fill_thread_random(k);
    return k;
  }();
  auto digest = [&](std::string_view secret) { return hex_encode(hmac_sha256(process_key, as_bytes(secret))); };
  if (const auto* password = std::get_if<SftpStorageConfig::Password>(&auth))
    return "password:" + digest(password->password.view());
  const auto& key = std::get<SftpStorageConfig::PrivateKey>(auth);
  // "none" cannot be mistaken for a digest, which holds only hexadecimal characters, so a key
  // without a passphrase stays distinct from one with an empty passphrase.
  return "key:" + digest(key.private_key_pem.view()) + ":" + (key.passphrase ? digest(key.passphrase->view()) : "none");
}

// Everything that shapes a connection is part of the key: server, user, secret, expected host key
// and timeouts. The root folder and the rename option are left out because they matter per
// operation, so adaptors that differ only in those share connections.
std::string connection_pool_key(const SftpStorageConfig& c, const SftpOptions& o) {
  auto ms = [](std::chrono::milliseconds d) { return std::to_string(d.count()); };
  return c.host + "\n" + std::to_string(c.port) + "\n" + c.username + "\n" + secret_digest(c.auth) + "\n" +
         c.known_host_key.value_or("") + "\n" + ms(o.connect_timeout) + "/" + ms(o.auth_timeout) + "/" +
         ms(o.start_request_timeout) + "/" + ms(o.request_timeout);
}

// A kept connection that fails before it answers anything went stale while it was idle. One
// that answered and then broke was alive: its failure is the operation's (an upload beyond
// the server's file-size limit ends the server's process, say), and running the operation
// again would only repeat it.
bool went_stale(SftpConnectionPool::Lease& lease, std::uint64_t replies_before) {
  return lease.reused() && !lease.connection().usable() &&
         lease.connection().sftp_session().replies_received() == replies_before;
}

}  // namespace

// The pool key is built from the members, not the parameters, because `credentials` has already
// been moved from by then. This relies on credentials_ and options_ being declared before
// pool_key_.
SftpStorageAdaptor::SftpStorageAdaptor(SftpStorageConfig credentials, std::string root, SftpOptions options)
    : credentials_(std::move(credentials)),
      root_(std::move(root)),
      options_(options),
      pool_key_(connection_pool_key(credentials_, options_)) {}

// Runs `op` on a pooled connection, at most twice. With a key, `op` receives the checked full
// path. Without one it gets an empty path and no check takes place, so list, list_entries and
// remove_unfinished_puts validate their argument before calling. As `op` may run again from the
// start, it must build its result inside itself.
template <class T, class Op>
StorageResult<T> SftpStorageAdaptor::with_connection(std::optional<std::string_view> key, Op&& op) const {
  auto& pool = SftpConnectionPool::process();
  auto open = [this] { return connect(); };
  std::string path = key ? remote_path(root_, *key) : std::string();
  auto run = [&](SftpConnectionPool::Lease& lease) -> StorageResult<T> {
    if (key)
      if (auto valid = validate_sftp_object_key(*key); !valid) return std::unexpected(valid.error());
    return op(lease.connection(), path);
  };
  bool retry = false;
  StorageResult<T> result = std::unexpected(StorageError::internal("SFTP operation did not run"));
  {
    // The lease lives in its own block so that it is given up before a retry asks the pool for
    // another connection.
    auto lease = pool.acquire(pool_key_, open);
    if (!lease) return std::unexpected(lease.error());
    // Read before the operation so that went_stale can tell whether the server answered anything
    // during it.
    std::uint64_t replies_before = lease->connection().sftp_session().replies_received();
    result = run(*lease);
    retry = !result && went_stale(*lease, replies_before);
  }
  if (!retry) return result;
  log::debug(kSftpStorageAdaptorLog, "reused SFTP connection failed; retrying on a new connection");
  // Asks for a new connection rather than another kept one, which might have gone stale in the
  // same way. The outcome of this second run is final.
  auto lease = pool.acquire(pool_key_, open, /*fresh=*/true);
  if (!lease) return std::unexpected(lease.error());
  return run(*lease);
}

// The only place that checks the configuration before an adaptor is built. The root is normalized
// into its own string first, since the credentials are then moved into the adaptor.
StorageResult<std::unique_ptr<SftpStorageAdaptor>> SftpStorageAdaptor::create(SftpStorageConfig credentials,
                                                                              SftpOptions options) {
  auto root = normalize_sftp_remote_root(credentials.remote_root_path);
  if (!root) return std::unexpected(root.error());
  if (auto valid = validate_sftp_config(credentials); !valid) return std::unexpected(valid.error());
  return std::unique_ptr<SftpStorageAdaptor>(new SftpStorageAdaptor(std::move(credentials), std::move(*root), options));
}

StorageResult<void> SftpStorageAdaptor::put(std::string_view key, Bytes data) const {
  return with_connection<void>(key, [&](SftpConnection& conn, const std::string& final_path) -> StorageResult<void> {
    auto& sftp = conn.sftp_session();
    // Opening a file for writing does not create its folders, so they must exist before the
    // temporary file is opened.
    if (auto parent = remote_parent_dir(final_path))
      if (auto made = ensure_sftp_directory(sftp, *parent); !made) return made;

    // The temporary file sits in the target's own folder, so the rename normally stays within one
    // file system. A put of "a.txt" writes to "a.txt.vaultmere-uploading-" plus 16 random
    // characters.
    std::string temp = final_path + std::string(kUploadMarker) + sftp_random_suffix();
    if (auto written = write_sftp_file(sftp, temp, data); !written) {
      // What was written goes; a connection that broke leaves it to the next collection.
      if (sftp.usable()) (void)sftp.remove(temp);
      return written;
    }

    if (auto placed = place_sftp_upload(sftp, temp, final_path, options_.use_posix_rename); !placed) return placed;
    log::debug(kSftpStorageAdaptorLog, "stored " + std::to_string(data.size()) + " bytes");
    return {};
  });
}

namespace {

// A streamed put: one connection of the pool held for the whole upload, the bytes written
// one after the other to the temporary name, which takes the key at finish.
class SftpStreamedPut final : public StreamedPut {
 public:
  SftpStreamedPut(SftpConnectionPool::Lease lease, sftp::SftpFileHandle file, std::string temp, std::string path,
                  bool use_posix_rename)
      : lease_(std::move(lease)),
        file_(std::move(file)),
        temp_(std::move(temp)),
        path_(std::move(path)),
        use_posix_rename_(use_posix_rename) {}
  SftpStreamedPut(const SftpStreamedPut&) = delete;
  SftpStreamedPut& operator=(const SftpStreamedPut&) = delete;
  // An upload dropped before it finished leaves no temporary file if the connection still works:
  // the handle is let go first if it is still open, then the file is removed. On a broken
  // connection nothing can be sent, and the file waits for remove_unfinished_puts.
  ~SftpStreamedPut() override {
    if (state_ == State::Done) return;
    auto& sftp = session();
    if (!sftp.usable()) return;
    if (state_ == State::Open) sftp.release(file_);
    (void)sftp.remove(temp_);
  }

  StorageResult<void> write(std::span<const std::uint8_t> bytes) override {
    if (state_ != State::Open) return ended();
    // Each piece goes to the offset where the previous one ended; the offset moves only after a
    // successful write. A failed piece ends the upload, so later calls get the "already ended"
    // error instead of leaving a gap.
    if (auto written = session().write_at(file_, offset_, bytes); !written)
      return fail(write_failure("write", written.error()));
    offset_ += bytes.size();
    return {};
  }

  StorageResult<void> finish() override {
    if (state_ != State::Open) return ended();
    auto& sftp = session();
    if (auto flushed = sftp.fsync(file_); !flushed) return fail(write_failure("flush", flushed.error()));
    // Set before the close, so that a failing close does not make fail() release the same handle a
    // second time.
    state_ = State::Closed;
    if (auto closed = sftp.close(file_); !closed) return fail(write_failure("close", closed.error()));
    if (auto placed = place_sftp_upload(sftp, temp_, path_, use_posix_rename_); !placed)
      return fail(std::move(placed.error()));
    // Set only once the file has its final name. From here the destructor must not touch the
    // temporary path, which no longer belongs to this upload.
    state_ = State::Done;
    log::debug(kSftpStorageAdaptorLog, "stored " + std::to_string(offset_) + " bytes in pieces");
    return {};
  }

 private:
  // Open takes bytes, Closed covers the steps after the handle is given up, and Failed and Done
  // are final. Only Done spares the temporary file when the object is destroyed.
  enum class State { Open, Closed, Failed, Done };
  sftp::SftpSession& session() { return lease_.connection().sftp_session(); }
  std::unexpected<StorageError> fail(StorageError error) {
    if (state_ == State::Open) session().release(file_);
    state_ = State::Failed;
    return std::unexpected(std::move(error));
  }
  static std::unexpected<StorageError> ended() {
    return std::unexpected(StorageError::internal("SFTP upload has already ended"));
  }

  // Declared before the file handle so that it is destroyed after it: the handle belongs to the
  // session this lease keeps.
  SftpConnectionPool::Lease lease_;
  sftp::SftpFileHandle file_;
  std::string temp_;
  std::string path_;
  bool use_posix_rename_;
  std::uint64_t offset_ = 0;
  State state_ = State::Open;
};

}  // namespace

// Opens the temporary file before returning, so connection, folder and permission problems show up
// here and not at the first write. The total size is not used.
StorageResult<std::unique_ptr<StreamedPut>> SftpStorageAdaptor::begin_put(
    std::string_view key, std::optional<std::uint64_t> /*total*/) const {
  if (auto valid = validate_sftp_object_key(key); !valid) return std::unexpected(valid.error());
  std::string path = remote_path(root_, key);
  std::string temp = path + std::string(kUploadMarker) + sftp_random_suffix();
  // As with_connection: a kept connection that went stale while idle is replaced once.
  auto open_upload = [&](SftpConnectionPool::Lease& lease) -> StorageResult<sftp::SftpFileHandle> {
    auto& sftp = lease.connection().sftp_session();
    if (auto parent = remote_parent_dir(path))
      if (auto made = ensure_sftp_directory(sftp, *parent); !made) return std::unexpected(made.error());
    auto file = sftp.open(temp, sftp::kSftpWrite | sftp::kSftpCreate | sftp::kSftpTruncate);
    if (!file) return std::unexpected(map_sftp_error(file.error(), kSftpOpenForWritingText));
    return std::move(*file);
  };
  auto upload = [&](bool fresh) -> StorageResult<std::unique_ptr<StreamedPut>> {
    auto lease = SftpConnectionPool::process().acquire(
        pool_key_, [this] { return connect(); }, fresh);
    if (!lease) return std::unexpected(lease.error());
    std::uint64_t replies_before = lease->connection().sftp_session().replies_received();
    auto file = open_upload(*lease);
    if (!file) {
      // A null pointer inside a successful result is the private signal for "stale, try again". It
      // is given only when `fresh` is false, so the second attempt returns either an upload or an
      // error and callers do not see the null.
      if (!fresh && went_stale(*lease, replies_before)) return nullptr;
      return std::unexpected(std::move(file.error()));
    }
    // The lease moves into the upload, so this connection is not returned to the pool until the
    // upload object is destroyed.
    return std::make_unique<SftpStreamedPut>(std::move(*lease), std::move(*file), temp, path,
                                             options_.use_posix_rename);
  };
  auto first = upload(false);
  if (first && !*first) return upload(true);
  return first;
}

StorageResult<Bytes> SftpStorageAdaptor::get(std::string_view key) const {
  return with_connection<Bytes>(key, [](SftpConnection& conn, const std::string& path) -> StorageResult<Bytes> {
    auto data = conn.sftp_session().read_file(path, kMaxGetBytes);
    // The read is capped at kMaxGetBytes, and going over the cap gets its own error so that
    // callers can tell an oversized object from a missing one.
    if (!data && data.error().kind() == sftp::SftpFailure::Kind::TooLarge)
      return std::unexpected(object_too_large("SFTP", data.error().as_cause()));
    if (!data) return std::unexpected(map_sftp_error(data.error(), "SFTP object not found"));
    return std::move(*data);
  });
}

StorageResult<void> SftpStorageAdaptor::remove(std::string_view key) const {
  return with_connection<void>(key, [](SftpConnection& conn, const std::string& path) -> StorageResult<void> {
    auto removed = conn.sftp_session().remove(path);
    // Removing an object that is not there succeeds, so a delete can be repeated without harm.
    if (!removed && !is_not_found_message(removed.error().text()))
      return std::unexpected(map_sftp_error(removed.error(), "failed to delete SFTP object"));
    return {};
  });
}

StorageResult<bool> SftpStorageAdaptor::exists(std::string_view key) const {
  return with_connection<bool>(key, [](SftpConnection& conn, const std::string& path) -> StorageResult<bool> {
    auto attrs = conn.sftp_session().stat(path);
    if (attrs) return true;
    // Only a clear "no such file" means false. A refused or broken request is an error, as
    // answering false could lead a caller to believe the object is gone.
    if (attrs.error().is_no_such_file()) return false;
    return std::unexpected(map_sftp_error(attrs.error(), "failed to check SFTP object"));
  });
}

StorageResult<std::vector<std::string>> SftpStorageAdaptor::list(std::string_view prefix) const {
  if (auto valid = validate_sftp_object_key(prefix); !valid) return std::unexpected(valid.error());
  using Keys = std::vector<std::string>;
  return with_connection<Keys>(std::nullopt, [&](SftpConnection& conn, const std::string&) -> StorageResult<Keys> {
    auto& sftp = conn.sftp_session();
    std::string path = remote_path(root_, prefix);

    std::string start;
    auto attrs = sftp.stat(path);
    if (attrs && attrs->is_directory()) {
      start = path;
    } else if (attrs || is_not_found_message(attrs.error().text())) {
      // The prefix may end in the middle of a name. For "docs/re" with no such folder the walk
      // starts at the parent, docs, and Walk::add_key keeps only the keys that begin with
      // "docs/re".
      start = remote_parent_dir(path).value_or(root_folder(root_));
    } else {
      return std::unexpected(map_sftp_error(attrs.error(), "failed to inspect SFTP prefix"));
    }

    Keys keys;
    // Only a missing start folder means "nothing stored here"; any other failure to look at
    // it is reported instead of answering with an empty list.
    if (auto present = sftp.stat(start); !present) {
      if (present.error().is_no_such_file()) return keys;
      return std::unexpected(map_sftp_error(present.error(), "failed to inspect SFTP prefix"));
    }
    Walk walk{sftp, root_, prefix, keys, {}};
    if (auto walked = walk.sftp_list_dir_recursive(start); !walked) return std::unexpected(walked.error());
    return keys;
  });
}

// Lists one folder without descending; subfolders are returned as entries with is_object false and
// no size taken from the server. A missing folder gives an empty list.
StorageResult<std::vector<StorageEntry>> SftpStorageAdaptor::list_entries(std::string_view folder) const {
  if (auto valid = validate_sftp_object_key(folder); !valid) return std::unexpected(valid.error());
  using Entries = std::vector<StorageEntry>;
  return with_connection<Entries>(
      std::nullopt, [&](SftpConnection& conn, const std::string&) -> StorageResult<Entries> {
        auto listed = conn.sftp_session().list_dir_entries(remote_path(root_, folder));
        Entries entries;
        if (!listed) {
          if (listed.error().is_no_such_file()) return entries;
          return std::unexpected(map_sftp_error(listed.error(), "failed to list SFTP directory"));
        }
        for (const auto& found : *listed) {
          if (found.name == "." || found.name == ".." || is_sftp_upload_name(found.name)) continue;
          // One entry without a time fails the whole listing, since StorageEntry would otherwise
          // carry an invented date.
          if (!found.attrs.mtime)
            return std::unexpected(
                StorageError::internal("the SFTP server listed an entry without its modification time"));
          // The folder text is put in front of the name without a separator, so it must bring its
          // own slash: "docs/" and "a.txt" give "docs/a.txt".
          StorageEntry entry{.key = std::string(folder) + found.name,
                             .modified = server_time(*found.attrs.mtime),
                             .is_object = found.attrs.is_regular()};
          if (entry.is_object) entry.size = found.attrs.size;
          entries.push_back(std::move(entry));
        }
        return entries;
      });
}

// Here the prefix names a folder, not the beginning of a name, and everything below it is
// searched. `before` must lie far enough back to spare uploads still being written, as age is the
// only sign that a put was abandoned.
StorageResult<std::size_t> SftpStorageAdaptor::remove_unfinished_puts(
    std::string_view prefix, std::chrono::system_clock::time_point before) const {
  if (auto valid = validate_sftp_object_key(prefix); !valid) return std::unexpected(valid.error());
  return with_connection<std::size_t>(
      std::nullopt, [&](SftpConnection& conn, const std::string&) -> StorageResult<std::size_t> {
        // Kept inside the operation so that a retry on a new connection counts from zero.
        std::size_t removed = 0;
        if (auto r = remove_uploads_below(conn.sftp_session(), remote_path(root_, prefix), before, removed); !r)
          return std::unexpected(r.error());
        return removed;
      });
}

// Works in two stages. Without a known host key it only opens the transport and returns the
// server's fingerprint with both flags false. With one it signs in, creates the root folder if
// needed, and proves write access by writing and deleting a small file.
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
    // Remembers the state before the folder is created, so the result tells the caller whether the
    // folder was already there, not whether it is there now.
    root_exists = false;
  }
  if (!root_exists)
    if (auto made = ensure_sftp_directory(sftp, root); !made) return std::unexpected(made.error());

  // The random suffix keeps tests running at the same time from using the same file and makes a
  // clash with a stored object very unlikely.
  std::string file = remote_path(self.root_, std::string(kTestFilePrefix) + sftp_random_suffix());
  auto content = std::span(reinterpret_cast<const std::uint8_t*>(kTestFileContent.data()), kTestFileContent.size());
  if (auto written = write_sftp_file(sftp, file, content); !written) return std::unexpected(written.error());
  if (auto removed = sftp.remove(file); !removed)
    return std::unexpected(map_sftp_error(removed.error(), "failed to remove connection test file"));
  return SftpConnectionTestResult{conn->host_key_fingerprint(), root_exists, true};
}

}  // namespace vm
