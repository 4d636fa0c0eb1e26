#pragma once
// Exclusion rules of a backup configuration as one ordered list of glob patterns, compiled
// once into a single regular-expression set and tested against paths relative to the
// configuration's source folder ("/"-separated).
//
// Glob dialect (every pattern matches the whole relative path, case-sensitively):
//   *  any run of characters, "/" included;   ?  any one character, "/" included
//   **/ at the start: no folder or any number of leading folders
//   /** at the end: "/" and anything after it (the paths below the folder, not the folder)
//   /**/ in the middle: one "/" or any number of folders;   ** alone: everything
//   ** anywhere else acts as *
//   [abc] [a-z] [!x] [^x]  one character of (not of) the class; "]" first is literal
//   {a,b}  any one alternative; empty alternatives are dropped; groups do not nest
//   \  stands for "/" (there is no escape character)
// A "[" or "{" that is never closed is a compile error.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/backup_config.h"
#include "base/result.h"

namespace vm {

using api::BackupExclusionPreset;
using api::BackupExclusionRuleKind;

// The preset's fixed patterns, in order.
std::span<const std::string_view> preset_patterns(BackupExclusionPreset preset);

// The pattern of an enabled custom rule: the value is trimmed of Unicode white space (and,
// for FileExtension, of its leading dots), its glob characters are escaped so that they
// match only themselves, and it is put into the kind's template: FileExtension "**/*.{v}",
// FolderName "**/{v}/**", FileOrFolderName "**/{v}", PathContains "**/*{v}*/**". None when
// nothing of the value remains.
std::optional<std::string> custom_rule_pattern(BackupExclusionRuleKind kind, std::string_view value);

// The patterns of one entry: a preset's fixed list, a glob as written, an enabled custom
// rule's one pattern (a disabled or blank rule gives none).
std::vector<std::string> exclusion_entry_patterns(const api::BackupExclusionEntry& entry);
// The patterns of one configuration: those of its entries, in entry order.
std::vector<std::string> exclusion_patterns(const api::BackupExclusionConfig& config);

class ExclusionMatcher;
// The matcher of a configuration's exclusion rules, with the compile errors of from_patterns.
StorageResult<ExclusionMatcher> build_exclusion_matcher(const api::BackupExclusionConfig& config);

class ExclusionMatcher {
 public:
  // Excludes nothing.
  ExclusionMatcher() = default;

  // Compiles the patterns in order (duplicates kept). The first pattern that does not compile
  // gives Internal "Invalid exclusion glob pattern `{pattern}`: {why}"; a set that cannot be
  // built gives Internal "Failed to build exclusion GlobSet: {why}". No partial matcher.
  static StorageResult<ExclusionMatcher> from_patterns(std::vector<std::string> patterns);

  // Whether a pattern matches the path, or, for a directory, the path followed by "/" (so a
  // folder named by a pattern ending in "/**" is excluded itself, a file of that name not).
  bool is_excluded(std::string_view relative_path, bool is_directory) const;

  // The lowest-numbered pattern matching the path as given (no "/" added); none if none.
  std::optional<std::string> matching_pattern(std::string_view relative_path) const;

  const std::vector<std::string>& patterns() const { return patterns_; }
  bool empty() const { return patterns_.empty(); }

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
  std::vector<std::string> patterns_;
};

// The entry's path relative to the source folder (compared component by component; the
// folder itself gives ""; a path outside it is taken whole), as text with invalid UTF-8
// replaced by U+FFFD and every "\" turned into "/".
std::string normalize_path_separators(std::string_view source_directory, std::string_view entry_path);

}  // namespace vm
