#include "applications/backup/filesystem_scan.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "applications/backup/directory_walk.h"
#include "applications/backup/exclusion_matcher.h"
#include "domain/date_time.h"
#include "domain/utf8.h"
#include "log/log.h"
#include "runtime/thread_pool.h"

namespace vm {
namespace {

constexpr std::string_view kFilesystemScanLog = "vaultmere_core::applications::backup::filesystem_scan";

std::optional<std::string> real_path(std::string_view path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(std::string(path).c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Keeps the rows under folders the walk could not list: their files were not seen, but they
// may well still be there.
StorageResult<void> keep_unlisted(const SqliteLocalIndex& index, const Uuid& config_id,
                                  const std::vector<std::string>& folders, std::vector<std::string>& seen) {
  for (const auto& folder : folders) {
    std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    auto rows = index.list_files_with_prefix(config_id, prefix);
    if (!rows) return std::unexpected(rows.error());
    // The index matches letters in either case; only this folder's own rows are kept.
    for (auto& row : *rows)
      if (row.path.starts_with(prefix)) seen.push_back(std::move(row.path));
  }
  return {};
}

// New and changed rows, written a batch at a time: one commit for many rows instead of one
// each (a commit per row was most of a first scan's time). Thousands to a batch: each commit
// writes every page it touched to the log again, and with 256 rows a commit those writes and
// the checkpoints they bring were half of a first scan of 100k files; of 200k files, 8,192
// rows a commit took a sixth less time than 4,096. The rest is written before the scan lists
// or removes rows and before it ends, with its summary or with an error, so it leaves what a
// row-by-row scan leaves.
//
// A batch is written on a thread of its own while the walk goes on and the next batch fills:
// the writes and the checkpoints' syncs were seven tenths of a first scan of 200k files, the
// walk and the names' encryption most of the rest. One batch is written at a time, in the
// walk's order, and a failed one is reported when the next is handed over (or at the flush),
// after which nothing more is written. Each batch goes in path order: the rows then reach
// the path indexes' pages one after another instead of all over them.
class PendingRows {
 public:
  explicit PendingRows(const SqliteLocalIndex& index) : index_(index) {}

  StorageResult<void> add(IndexedFile file) {
    rows_.push_back(std::move(file));
    if (rows_.size() < kScanRowBatch) return {};
    return hand_over();
  }

  // Writes what is left and waits for every batch; the first failure.
  StorageResult<void> flush() {
    auto handed = hand_over();
    auto written = wait_written();
    if (!handed) return handed;
    return written;
  }

 private:
  // Waits for the batch being written, then starts the pending one.
  StorageResult<void> hand_over() {
    if (auto written = wait_written(); !written) {
      rows_.clear();
      return written;
    }
    if (rows_.empty()) return {};
    std::sort(rows_.begin(), rows_.end(), [](const IndexedFile& a, const IndexedFile& b) { return a.path < b.path; });
    writing_ = writer_.spawn([&index = index_, batch = std::move(rows_)] { return index.upsert_files(batch); });
    rows_ = {};
    return {};
  }

  StorageResult<void> wait_written() {
    if (!writing_.valid()) return {};
    auto written = writing_.join();
    writing_ = {};
    return written;
  }

  const SqliteLocalIndex& index_;
  std::vector<IndexedFile> rows_;
  Task<StorageResult<void>> writing_;
  // Last: destroyed first, it finishes a batch still being written before the rest goes.
  ThreadPool writer_{1};
};

// Whether the configuration has no row besides those of the files the walk found: each of
// those has a row of its own by now (an unchanged or changed file's, or the new one written
// for it), so with no more rows than that every row was seen and none is to be removed.
// Otherwise the rows are compared with the seen paths one by one, which in a no-change
// re-run of many files was a tenth of its time.
StorageResult<bool> every_row_seen(const SqliteLocalIndex& index, const Uuid& config_id, const ScanSummary& summary) {
  auto rows = index.count_files(config_id);
  if (!rows) return std::unexpected(rows.error());
  return *rows == summary.unchanged + summary.modified + summary.new_files;
}

// A file the walk found, waiting for its row.
struct WaitingFile {
  std::string path;
  std::int64_t size = 0;
  DateTime mtime{};
};

constexpr std::size_t kLookupBatch = 256;

// A batch of files with the rows found for them (none for a file without one).
struct LookedUp {
  std::vector<WaitingFile> files;
  std::vector<std::optional<FileStamp>> stamps;
};

// Looks up the rows of one batch of files on a thread of its own while the walk fills the
// next: in a no-change re-run of 200k files the walk's system calls and the look-ups were
// each about half of the scan. A batch comes back with its rows when the next goes in, to be
// handled on the walk's thread in walk order: what the scan keeps (the paths it saw, the rows
// it writes) is then made and freed where it was before, not left behind in the memory of a
// thread that is gone.
class RowLookUp {
 public:
  RowLookUp(const SqliteLocalIndex& index, const Uuid& config_id) : index_(index), config_id_(config_id) {}

  // Starts on `batch` (unless it is empty) and returns the batch before it with its rows;
  // an empty batch when there was none.
  StorageResult<LookedUp> exchange(std::vector<WaitingFile> batch) {
    LookedUp before;
    if (running_.valid()) {
      auto stamps = running_.join();
      running_ = {};
      if (!stamps) return std::unexpected(std::move(stamps.error()));
      before.stamps = std::move(*stamps);
    }
    before.files = std::exchange(files_, std::move(batch));
    if (!files_.empty())
      running_ = thread_.spawn([this] {
        std::vector<std::string_view> paths;
        paths.reserve(files_.size());
        for (const auto& f : files_) paths.push_back(f.path);
        return index_.get_stamps(config_id_, paths);
      });
    return before;
  }

 private:
  const SqliteLocalIndex& index_;
  const Uuid& config_id_;
  std::vector<WaitingFile> files_;  // being looked up; untouched until the look-up is joined
  Task<StorageResult<std::vector<std::optional<FileStamp>>>> running_;
  ThreadPool thread_{1};  // last: destroyed first, it finishes a look-up before the batch goes
};

}  // namespace

ScanSettings scan_settings_for(const api::BackupExclusionConfig& exclusions) {
  return {.exclusion_patterns = exclusion_patterns(exclusions), .follow_links = true};
}

StorageResult<ScanSummary> sync_filesystem_to_index(const SqliteLocalIndex& index, const Uuid& config_id,
                                                    std::string_view source_directory, const ScanSettings& settings,
                                                    const PathEncryptor& encrypt_path) {
  log::Span span("sync_filesystem_to_index");
  auto matcher = ExclusionMatcher::from_patterns(settings.exclusion_patterns);
  if (!matcher) return std::unexpected(matcher.error());

  ScanSummary summary;
  std::uint64_t unchanged_backed_up = 0;
  std::vector<std::string> seen;
  std::vector<std::string> unlisted;
  bool root_unreadable = false;

  // A configuration without rows has none to look up: its first scan only writes. (A row that
  // another process adds meanwhile is updated by the write, as a changed file's would be.)
  auto had_rows = index.has_files(config_id);
  if (!had_rows) return std::unexpected(std::move(had_rows.error()));
  PendingRows pending(index);
  // What stopped the scan, once the rows before it are written.
  auto stop = [&](StorageError error) -> StorageResult<ScanSummary> {
    (void)pending.flush();
    return std::unexpected(std::move(error));
  };
  // Files whose rows are looked up a batch at a time, then handled in walk order as each
  // would have been on its own; the error that stops the scan. (After a failed write the
  // pending rows are gone, so the stop's flush writes nothing more.)
  auto handle = [&](LookedUp& batch) -> std::optional<StorageError> {
    for (std::size_t i = 0; i < batch.files.size(); ++i) {
      WaitingFile& w = batch.files[i];
      const auto& row = batch.stamps[i];
      if (row && row->size == w.size && row->mtime == w.mtime) {
        ++summary.unchanged;
        if (row->backed_up) ++unchanged_backed_up;
        seen.push_back(std::move(w.path));
        continue;
      }
      seen.push_back(w.path);
      auto name = encrypt_path(w.path);
      if (!name) return std::move(name.error());
      IndexedFile file{.backup_config_id = config_id,
                       .path = std::move(w.path),
                       .size = w.size,
                       .mtime = w.mtime,
                       .encrypted_name = std::move(name->ciphertext),
                       .encrypted_name_nonce = std::move(name->nonce),
                       .blind_index = std::move(name->blind_index)};
      if (auto r = pending.add(std::move(file)); !r) return std::move(r.error());
      ++(row ? summary.modified : summary.new_files);
    }
    return std::nullopt;
  };
  // The files waiting go to be looked up, and the batch before them is handled. Without rows
  // there is nothing to look up: they are handled at once.
  std::vector<WaitingFile> waiting;
  RowLookUp look_up(index, config_id);
  auto handle_waiting = [&]() -> std::optional<StorageError> {
    LookedUp looked;
    if (*had_rows) {
      auto before = look_up.exchange(std::exchange(waiting, {}));
      if (!before) return std::move(before.error());
      looked = std::move(*before);
    } else {
      looked.files = std::exchange(waiting, {});
      looked.stamps.resize(looked.files.size());
    }
    return handle(looked);
  };
  DirectoryWalk walk(std::string(source_directory), settings.follow_links);
  while (auto item = walk.next()) {
    if (!item->has_value()) {
      auto& e = item->error();
      summary.errors.push_back({e.path.empty() ? "unknown" : e.path, e.message});
      switch (e.kind) {
        case WalkError::Kind::RootUnreadable:
          root_unreadable = true;
          break;
        case WalkError::Kind::FolderUnreadable:
          unlisted.push_back(e.path);
          break;
        case WalkError::Kind::Metadata:
          if (is_valid_utf8(e.path)) seen.push_back(e.path);
          break;
        case WalkError::Kind::Loop:
          break;
      }
      continue;
    }
    WalkEntry& entry = **item;
    bool is_dir = entry.type == WalkEntry::Type::Directory;
    if (entry.depth > 0 && !matcher->empty() &&
        matcher->is_excluded(normalize_path_separators(source_directory, entry.path), is_dir)) {
      ++(is_dir ? summary.excluded_dirs : summary.excluded_files);
      if (is_dir) walk.skip_current_dir();
      continue;
    }
    if (!is_valid_utf8(entry.path)) {
      summary.errors.push_back({entry.path, "Name is not valid UTF-8; skipped"});
      if (is_dir) walk.skip_current_dir();
      continue;
    }
    if (entry.type != WalkEntry::Type::File) continue;

    auto mtime = date_time_from_timespec(entry.mtime_seconds, entry.mtime_nanoseconds);
    // A file's path joins the seen ones once its row is handled: an unchanged file's is moved
    // there, instead of every path being copied as the walk finds it.
    if (!mtime) {
      summary.errors.push_back({entry.path, "Error reading metadata: modification " + mtime.error()});
      seen.push_back(std::move(entry.path));
      continue;
    }
    waiting.push_back({std::move(entry.path), entry.size, *mtime});
    if (waiting.size() >= kLookupBatch)
      if (auto error = handle_waiting()) return stop(std::move(*error));
  }
  // The last files go in and the batch before them comes back; then the last batch.
  for (int i = 0; i < 2; ++i)
    if (auto error = handle_waiting()) return stop(std::move(*error));
  if (auto r = pending.flush(); !r) return std::unexpected(std::move(r.error()));

  if (!root_unreadable) {
    if (auto r = keep_unlisted(index, config_id, unlisted, seen); !r) return std::unexpected(r.error());
    auto all_seen = every_row_seen(index, config_id, summary);
    if (!all_seen) return std::unexpected(all_seen.error());
    if (!*all_seen) {
      auto removed = index.remove_missing(config_id, source_directory, seen);
      if (!removed) return std::unexpected(removed.error());
      summary.removed = *removed;
    }
    summary.all_backed_up =
        *all_seen && unchanged_backed_up == summary.unchanged && summary.modified == 0 && summary.new_files == 0;
    if (summary.removed > 0)
      log::info(kFilesystemScanLog, "Removed missing files from index", {{"removed", std::to_string(summary.removed)}});
  }
  log::info(kFilesystemScanLog, "Filesystem scan completed",
            {{"new", std::to_string(summary.new_files)},
             {"modified", std::to_string(summary.modified)},
             {"unchanged", std::to_string(summary.unchanged)},
             {"removed", std::to_string(summary.removed)},
             {"excluded_files", std::to_string(summary.excluded_files)},
             {"excluded_dirs", std::to_string(summary.excluded_dirs)},
             {"errors", std::to_string(summary.errors.size())}});
  return summary;
}

bool resolves_inside_source(std::string_view source_directory, std::string_view path) {
  auto source = real_path(source_directory);
  auto target = real_path(path);
  if (!source || !target) return false;
  if (*source == "/") return *target != "/";
  return target->starts_with(*source + "/");
}

}  // namespace vm
