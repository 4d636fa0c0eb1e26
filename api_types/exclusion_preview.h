#pragma once
// The preview of a configuration's exclusion rules: what a set of rules would leave out of a
// folder, counted before anything is saved. Nothing of it travels to the service.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api_types/backup_config.h"
#include "api_types/json/json.h"

namespace vm::api {

struct PreviewBackupExclusionsRequest {
  std::string source_directory;
  BackupExclusionConfig exclusions;
  std::uint64_t sample_limit = 0;  // 0 asks for one sample
  bool operator==(const PreviewBackupExclusionsRequest&) const = default;
};
VM_JSON_RECORD(PreviewBackupExclusionsRequest, field("source_directory", &Self::source_directory),
               field("exclusions", &Self::exclusions), field("sample_limit", &Self::sample_limit))

// An excluded file: its full path as the walk produced it, its size and the pattern that
// excluded it.
struct PreviewExcludedFile {
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::string> matched_rule;
  bool operator==(const PreviewExcludedFile&) const = default;
};
VM_JSON_RECORD(PreviewExcludedFile, field("path", &Self::path), field("size", &Self::size),
               field("matched_rule", &Self::matched_rule))

struct PreviewBackupExclusionsResponse {
  std::uint64_t included_files = 0;
  std::uint64_t excluded_files = 0;
  std::uint64_t included_bytes = 0;
  std::uint64_t excluded_bytes = 0;
  std::vector<PreviewExcludedFile> sample_excluded_files;  // in walk order
  std::vector<std::string> errors;                         // in walk order
  bool operator==(const PreviewBackupExclusionsResponse&) const = default;
};
VM_JSON_RECORD(PreviewBackupExclusionsResponse, field("included_files", &Self::included_files),
               field("excluded_files", &Self::excluded_files), field("included_bytes", &Self::included_bytes),
               field("excluded_bytes", &Self::excluded_bytes),
               field("sample_excluded_files", &Self::sample_excluded_files), field("errors", &Self::errors))

// Compiled once, in exclusion_preview.cpp.
#define VM_API_EXCLUSION_PREVIEW_CODECS \
  PreviewBackupExclusionsRequest, PreviewExcludedFile, PreviewBackupExclusionsResponse
VM_JSON_COMPILED(VM_API_EXCLUSION_PREVIEW_CODECS)

}  // namespace vm::api
