/*
 * Walks a folder tree and sums up which files the exclusion rules would keep and which they would
 * drop. The rules are compiled first; then each entry of the walk either updates a stack of the
 * excluded folders above it or is counted as a file. A file is excluded when that stack is not
 * empty or when a rule matches the file itself. The stack is right only if it is trimmed to an
 * entry's depth before the entry is judged, and if the walk gives a folder before its contents.
 */
#include "applications/backup/preview_exclusions.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "applications/backup/directory_walk.h"
#include "applications/backup/exclusion_matcher.h"
#include "applications/backup/filesystem_scan.h"
#include "domain/utf8.h"

namespace vm {
namespace {

// `depth` is the folder's own level below the source, which tells when the walk has left it;
// `pattern` is kept for samples of files that match no pattern themselves.
struct ExcludedFolder {
  std::size_t depth;
  std::optional<std::string> pattern;
};

class Preview {
 public:
  // `source` is held as a view, so its text must outlive the Preview. A sample limit of 0 becomes
  // 1.
  Preview(std::string_view source, ExclusionMatcher matcher, bool follow_links, std::uint64_t sample_limit)
      : source_(source),
        matcher_(std::move(matcher)),
        follow_links_(follow_links),
        cap_(std::max<std::uint64_t>(1, sample_limit)) {}

  api::PreviewBackupExclusionsResponse run() && {
    DirectoryWalk walk(std::string(source_), follow_links_);
    while (auto item = walk.next()) {
      if (!item->has_value()) {
        walk_error(item->error());
        continue;
      }
      const WalkEntry& entry = **item;
      // The source folder itself is neither matched against the rules nor counted.
      if (entry.depth == 0) continue;
      leave_folders_above(entry.depth);
      if (!is_valid_utf8(entry.path)) {
        out_.errors.push_back(to_utf8_lossy(entry.path) + ": Name is not valid UTF-8; skipped");
        // Without this the walk would go on into the folder and report or count what lies below
        // the bad name.
        if (entry.type == WalkEntry::Type::Directory) walk.skip_current_dir();
        continue;
      }
      std::string relative = normalize_path_separators(source_, entry.path);
      if (entry.type == WalkEntry::Type::Directory)
        enter_folder(entry.depth, relative);
      else
        count_file(entry.path, relative, static_cast<std::uint64_t>(std::max<std::int64_t>(0, entry.size)));
    }
    return std::move(out_);
  }

 private:
  void walk_error(const WalkError& error) {
    // A name the walk could list but not stat is still a file of the tree: it counts, with
    // no size, as it would when its size alone could not be read.
    // A followed link whose target is gone is no file the backup can take: the scan lists
    // it among its errors, and so does the preview.
    if (error.kind == WalkError::Kind::Metadata && is_valid_utf8(error.path) &&
        !(follow_links_ && is_link(error.path))) {
      // A failed entry carries no depth here, so it is worked out from the path; the stack needs
      // it before the file is judged.
      std::size_t depth = depth_of(error.path);
      leave_folders_above(depth);
      count_file(error.path, normalize_path_separators(source_, error.path), 0);
      return;
    }
    std::string path = to_utf8_lossy(error.path);
    std::string_view why = error.message;
    // The prefix is cut because the text below brings its own: "Cannot read directory: Permission
    // denied" for /data/x becomes "IO error for operation on /data/x: Permission denied".
    for (std::string_view what : {"Cannot read directory: ", "Error reading metadata: "})
      if (why.starts_with(what)) why.remove_prefix(what.size());
    out_.errors.push_back(path.empty() ? std::string(why)
                                       : "IO error for operation on " + path + ": " + std::string(why));
  }

  static bool is_link(const std::string& path) {
    // lstat looks at the link itself, so a link is recognised even when its target is gone. If
    // lstat fails too, the name is taken for no link and counts as a file.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }

  // The walk's paths are the root, then one "/" and a name per level.
  std::size_t depth_of(std::string_view path) const {
    // With source "/data", "/data/a/b" leaves "/a/b" and depth 2. With source "/", "/a/b" leaves
    // "a/b", one slash short, hence the added 1. The min keeps substr from throwing on a path
    // shorter than the source.
    std::string_view below = path.substr(std::min(path.size(), source_.size()));
    std::size_t depth = static_cast<std::size_t>(std::count(below.begin(), below.end(), '/'));
    return source_.ends_with('/') ? depth + 1 : depth;
  }

  // Drops folders at the same level or deeper, as they cannot contain the entry: with depths 1 and
  // 3 on the stack, an entry at depth 3 removes the second and keeps the first.
  void leave_folders_above(std::size_t depth) {
    while (!excluded_.empty() && excluded_.back().depth >= depth) excluded_.pop_back();
  }

  void enter_folder(std::size_t depth, const std::string& relative) {
    if (matcher_.empty() || !matcher_.is_excluded(relative, true)) return;
    auto pattern = matcher_.matching_pattern(relative);
    // A pattern may match only the form with a trailing slash. If neither form gives one, the
    // folder is pushed without a pattern and still excludes its files.
    if (!pattern) pattern = matcher_.matching_pattern(relative + "/");
    excluded_.push_back({depth, std::move(pattern)});
  }

  void count_file(std::string_view path, const std::string& relative, std::uint64_t size) {
    bool excluded = !excluded_.empty() || (!matcher_.empty() && matcher_.is_excluded(relative, false));
    if (!excluded) {
      ++out_.included_files;
      out_.included_bytes += size;
      return;
    }
    ++out_.excluded_files;
    out_.excluded_bytes += size;
    // The totals above go on counting past the cap; only the samples and their pattern lookup
    // stop.
    if (out_.sample_excluded_files.size() >= cap_) return;
    auto pattern = matcher_.matching_pattern(relative);
    if (!pattern && !excluded_.empty()) pattern = excluded_.back().pattern;
    out_.sample_excluded_files.push_back({std::string(path), size, std::move(pattern)});
  }

  std::string_view source_;
  ExclusionMatcher matcher_;
  bool follow_links_;
  std::uint64_t cap_;
  std::vector<ExcludedFolder> excluded_;  // the excluded folders above the current entry, outermost first
  api::PreviewBackupExclusionsResponse out_;
};

}  // namespace

StorageResult<api::PreviewBackupExclusionsResponse> preview_backup_exclusions_core(
    std::string_view source_directory, const api::BackupExclusionConfig& exclusions, std::uint64_t sample_limit) {
  ScanSettings settings = scan_settings_for(exclusions);
  // Only the patterns are moved out of `settings`; `follow_links` is still read from it below.
  auto matcher = ExclusionMatcher::from_patterns(std::move(settings.exclusion_patterns));
  if (!matcher) return std::unexpected(std::move(matcher.error()));
  return Preview(source_directory, std::move(*matcher), settings.follow_links, sample_limit).run();
}

}  // namespace vm
