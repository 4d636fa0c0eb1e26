#include "applications/restore/restore_destination.h"

#include <vector>

#include "adapters/user_folders.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

bool is_separator(char c, bool backslash_separates) { return c == '/' || (backslash_separates && c == '\\'); }

StorageError unsafe_segment(std::string_view segment) {
  return StorageError::validation("unsafe restore destination path segment: " + std::string(segment));
}

// "{stem} ({n}){ext}" where `ext` already holds its dot.
std::string numbered(std::string_view stem, std::string_view n, std::string_view ext) {
  return std::string(stem) + " (" + std::string(n) + ")" + std::string(ext);
}

}  // namespace

RestoreDestinationFields restore_destination_type(const api::RestoreDestination& destination, const Uuid& user_id) {
  using Kind = api::RestoreDestination::Kind;
  namespace names = api::restore_destination;
  switch (destination.kind) {
    case Kind::OriginalPath:
      return {std::string(names::kOriginalPath), std::nullopt, std::nullopt};
    case Kind::DownloadFolder:
      return {std::string(names::kDownloadFolder), std::nullopt, std::nullopt};
    case Kind::CustomPath:
      return {std::string(names::kCustomPath), std::nullopt, destination.custom_path};
    case Kind::RemoteStorage:
      return {std::string(names::kConfiguredStorage), destination.storage_id,
              std::string(names::kStoragePrefix) + user_id.to_string()};
  }
  return {};
}

fs::path restore_default_folder(const api::RestoreDestination& destination) {
  using Kind = api::RestoreDestination::Kind;
  switch (destination.kind) {
    case Kind::DownloadFolder:
      if (auto downloads = user_folder(UserFolder::Downloads)) return *downloads;
      return fs::path("/tmp") / "Downloads";
    case Kind::CustomPath:
      return fs::path(destination.custom_path);
    case Kind::OriginalPath:
    case Kind::RemoteStorage:
      break;
  }
  return fs::path("/");
}

StorageResult<std::string> restore_relative_path(std::string_view file_path, std::string_view source_folder,
                                                 bool backslash_separates) {
  auto sep = [&](char c) { return is_separator(c, backslash_separates); };
  while (!source_folder.empty() && sep(source_folder.back())) source_folder.remove_suffix(1);
  std::string_view rest = file_path;
  if (!source_folder.empty() && rest.starts_with(source_folder) &&
      (rest.size() == source_folder.size() || sep(rest[source_folder.size()])))
    rest.remove_prefix(source_folder.size());
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  if (rest.empty()) return std::unexpected(StorageError::validation("restore destination path must be relative"));

  std::string out;
  out.reserve(rest.size());
  for (std::size_t start = 0;;) {
    std::size_t end = start;
    while (end < rest.size() && !sep(rest[end])) ++end;
    std::string_view segment = rest.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos)
      return std::unexpected(unsafe_segment(segment));
    out.append(segment);
    if (end == rest.size()) return out;
    out.push_back('/');
    start = end + 1;
  }
}

bool restore_target_exists(const fs::path& target) {
  std::error_code ec;
  auto status = fs::symlink_status(target, ec);
  return !ec && fs::exists(status);
}

StorageResult<fs::path> keep_both_name(const fs::path& base, std::string_view file_path, std::string_view source_folder,
                                       const api::RestoreDestination& destination,
                                       api::OverwriteBehavior overwrite_behavior) {
  fs::path target;
  if (destination.kind == api::RestoreDestination::Kind::OriginalPath) {
    if (!file_path.starts_with('/'))
      return std::unexpected(
          StorageError::validation("restore destination path must be absolute: " + std::string(file_path)));
    auto relative = restore_relative_path(file_path, {}, false);
    if (!relative) return std::unexpected(std::move(relative.error()));
    target = fs::path("/") / *relative;
  } else {
    auto relative = restore_relative_path(file_path, source_folder, false);
    if (!relative) return std::unexpected(std::move(relative.error()));
    target = base / *relative;
  }
  if (overwrite_behavior != api::OverwriteBehavior::KeepBoth || !restore_target_exists(target)) return target;

  fs::path folder = target.has_parent_path() ? target.parent_path() : base;
  std::string stem = target.stem().string();
  std::string ext = target.extension().string();
  for (std::uint32_t n = 1; n <= kKeepBothAttempts; ++n) {
    fs::path candidate = folder / numbered(stem, std::to_string(n), ext);
    if (!restore_target_exists(candidate)) return candidate;
  }
  return folder / numbered(stem, Uuid::new_v7().to_string(), ext);
}

StorageResult<std::string> check_restore_relative_path(const Uuid& user_id, std::string_view file_path,
                                                       std::string_view source_folder) {
  auto relative = restore_relative_path(file_path, source_folder, true);
  if (!relative) return std::unexpected(std::move(relative.error()));
  return std::string(api::restore_destination::kStoragePrefix) + user_id.to_string() + "/" + *relative;
}

std::string keep_both_remote_key(std::string_view key, std::uint32_t n) {
  auto slash = key.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view{} : key.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  std::string renamed = numbered(stem, std::to_string(n), ext);
  return folder.empty() ? renamed : std::string(folder) + "/" + renamed;
}

}  // namespace vm
