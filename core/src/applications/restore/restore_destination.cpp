/*
 * Works out where a restored file goes, from its recorded path, the source folder and the chosen
 * destination. Local and storage restores share restore_relative_path, which cuts off the source
 * folder and refuses unsafe segments; keep_both_name builds a local target from the result and
 * check_restore_relative_path an object key. The local road needs restore_default_folder first,
 * since keep_both_name asks an already opened base folder which names are taken. No state is kept
 * between calls.
 */
#include "applications/restore/restore_destination.h"

#include <vector>

#include "adapters/user_folders.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

// A backslash is an ordinary file name character on POSIX systems, so the caller decides whether
// it splits a path.
bool is_separator(char c, bool backslash_separates) { return c == '/' || (backslash_separates && c == '\\'); }

StorageError unsafe_segment(std::string_view segment) {
  return StorageError::validation("unsafe restore destination path segment: " + std::string(segment));
}

// What follows `folder` in `path` when the path lies under it segment by segment (the
// folder's own trailing separators aside); none otherwise.
std::optional<std::string_view> below_folder(std::string_view path, std::string_view folder, bool backslash_separates) {
  auto sep = [&](char c) { return is_separator(c, backslash_separates); };
  while (!folder.empty() && sep(folder.back())) folder.remove_suffix(1);
  // The trimming above turns "/" into an empty folder, which gives no match here; lies_under
  // therefore handles the root itself.
  if (folder.empty() || !path.starts_with(folder) || (path.size() != folder.size() && !sep(path[folder.size()])))
    return std::nullopt;
  // The leading separator stays: "/data/a.txt" below "/data/" gives "/a.txt". A path equal to the
  // folder gives an empty view, which still counts as a match.
  return path.substr(folder.size());
}

// Whether an absolute recorded path lies under the source folder ("/" holds every one).
bool lies_under(std::string_view path, std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return folder == "/" || below_folder(path, folder, false).has_value();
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
  // Reached only by a value outside the four kinds, as each case above returns.
  return {};
}

StorageResult<fs::path> restore_default_folder(const api::RestoreDestination& destination,
                                               std::string_view source_folder) {
  using Kind = api::RestoreDestination::Kind;
  switch (destination.kind) {
    case Kind::DownloadFolder:
      // A guess (a shared folder such as /tmp) could be anyone's: without a home, no restore.
      if (auto downloads = user_folder(UserFolder::Downloads)) return *downloads;
      return std::unexpected(
          StorageError::validation("no home folder is known, so there is no download folder to restore into"));
    case Kind::CustomPath:
      return fs::path(destination.custom_path);
    case Kind::OriginalPath:
      // An empty source folder is refused here too, having no leading "/".
      if (!source_folder.starts_with('/'))
        return std::unexpected(
            StorageError::validation("restore destination path must be absolute: " + std::string(source_folder)));
      return fs::path(source_folder);
    case Kind::RemoteStorage:
      break;
  }
  return std::unexpected(StorageError::internal("a restore into a storage has no local folder"));
}

StorageResult<std::string> restore_relative_path(std::string_view file_path, std::string_view source_folder,
                                                 bool backslash_separates) {
  auto sep = [&](char c) { return is_separator(c, backslash_separates); };
  std::string_view rest = file_path;
  // A path outside the source folder is no error here: it keeps all its segments, so "/other/x"
  // becomes "other/x". Callers that must refuse it check beforehand.
  if (auto below = below_folder(file_path, source_folder, backslash_separates)) rest = *below;
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // The source folder's own path ends here, with nothing left to name a file.
  if (rest.empty()) return std::unexpected(StorageError::validation("restore destination path must be relative"));

  std::string out;
  out.reserve(rest.size());
  // Each round takes one segment. With backslashes separating, "a\b" comes out as "a/b"; "a//b"
  // and "a/" are both refused, because each yields an empty segment.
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

StorageResult<RestoreTarget> keep_both_name(std::shared_ptr<const ContainedFolder> base, const fs::path& base_folder,
                                            std::string_view file_path, std::string_view source_folder,
                                            const api::RestoreDestination& destination,
                                            api::OverwriteBehavior overwrite_behavior) {
  bool original = destination.kind == api::RestoreDestination::Kind::OriginalPath;
  if (original) {
    if (!file_path.starts_with('/'))
      return std::unexpected(
          StorageError::validation("restore destination path must be absolute: " + std::string(file_path)));
    // Needed before the call below, which would accept an outside path and place it under the base
    // folder, while `shown` named the recorded path.
    if (!lies_under(file_path, source_folder))
      return std::unexpected(StorageError::validation("restore destination path lies outside the source folder: " +
                                                      std::string(file_path)));
  }
  auto relative = restore_relative_path(file_path, source_folder, false);
  if (!relative) return std::unexpected(std::move(relative.error()));
  RestoreTarget target{std::move(base), fs::path(*relative), {}, {}};
  target.shown = original ? fs::path(file_path) : base_folder / target.relative;
  switch (overwrite_behavior) {
    case api::OverwriteBehavior::Overwrite:
      target.placement.on_clash = OnClash::Replace;
      break;
    case api::OverwriteBehavior::SkipIfExists:
      target.placement.on_clash = OnClash::Keep;
      break;
    case api::OverwriteBehavior::KeepBoth:
      target.placement.on_clash = OnClash::NextName;
      break;
  }
  // The other behaviours never look at what exists now; their clash rule alone decides when the
  // file takes its name.
  if (overwrite_behavior != api::OverwriteBehavior::KeepBoth) return target;

  // The n-th other name, then one with a UUID, then no more.
  target.placement.other_name = [stem = target.relative.stem().string(),
                                 ext = target.relative.extension().string()](std::uint32_t n) -> std::string {
    // Stem and extension are copies of the original name, so renaming the target later doesn't
    // stack numbers: "a.txt" goes on to "a (2).txt", not "a (1) (2).txt".
    if (n <= kKeepBothAttempts) return numbered(stem, std::to_string(n), ext);
    if (n == kKeepBothAttempts + 1) return numbered(stem, Uuid::new_v7().to_string(), ext);
    // The empty name ends the sequence.
    return {};
  };
  // `base` was moved into the target above, so only target.base may be used from here on.
  if (!target.base->holds(target.relative)) return target;
  auto rename = [&](const std::string& name) {
    target.relative.replace_filename(name);
    target.shown.replace_filename(name);
    return target;
  };
  for (std::uint32_t n = 1; n <= kKeepBothAttempts; ++n) {
    std::string name = target.placement.other_name(n);
    // Looked up in the target's own folder, since rename changes just the last segment of both
    // paths.
    if (!target.base->holds(target.relative.parent_path() / name)) return rename(name);
  }
  // Taken without a lookup, relying on the fresh UUID to be unique.
  return rename(target.placement.other_name(kKeepBothAttempts + 1));
}

StorageResult<std::string> check_restore_relative_path(const Uuid& user_id, std::string_view file_path,
                                                       std::string_view source_folder) {
  // Splitting at "\" also catches ".." between backslashes: "a\..\b" is refused here, whereas the
  // local road sees one odd file name.
  auto relative = restore_relative_path(file_path, source_folder, true);
  if (!relative) return std::unexpected(std::move(relative.error()));
  return std::string(api::restore_destination::kStoragePrefix) + user_id.to_string() + "/" + *relative;
}

std::string keep_both_remote_key(std::string_view key, std::uint32_t n) {
  auto slash = key.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view{} : key.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  // Searched in the last segment only, so a dot in a folder is left alone: "v1.2/file" with n = 1
  // gives "v1.2/file (1)". With several dots the last one counts: "a.tar.gz" gives "a.tar (1).gz".
  auto dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  std::string renamed = numbered(stem, std::to_string(n), ext);
  return folder.empty() ? renamed : std::string(folder) + "/" + renamed;
}

}  // namespace vm
