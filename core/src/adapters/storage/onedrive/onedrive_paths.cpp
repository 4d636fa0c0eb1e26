/*
 * Checks object keys and turns them into percent-encoded paths below the App Folder. A key is
 * split at "/" first, its segments are checked raw, and only then is each one encoded and joined,
 * because encoding a whole key would turn its separators into %2F. Chunk keys and list prefixes
 * share split_user_key, while restored-file keys are split in full. The views handed out point
 * into the caller's key, which must outlive them.
 */
#include "adapters/storage/onedrive/onedrive_paths.h"

#include <vector>

#include "domain/utf8.h"

namespace vm {
namespace {

constexpr std::string_view kRestoredRoot = "vaultmere-restored";

OneDriveError refused_key(std::string_view key, std::string_view reason) {
  return OneDriveError::other("invalid OneDrive object key `" + std::string(key) + "`: " + std::string(reason));
}

// Empty pieces are kept so that the caller can refuse them: "a//b" gives "a", "", "b". An empty
// key gives one empty piece, so the result is never empty.
std::vector<std::string_view> split_keeping_empty(std::string_view key) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    auto slash = key.find('/', start);
    // Without a further slash the count is huge, and substr cuts it to the rest of the key.
    out.push_back(key.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

bool in_onedrive_segment_encode_set(unsigned char byte) {
  if (byte <= 0x20 || byte >= 0x7F) return true;
  constexpr std::string_view kOthers = "\"#%/:<>?\\`{}";
  return kOthers.find(static_cast<char>(byte)) != std::string_view::npos;
}

std::string encode_onedrive_path_segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: a negative char from 0x80 up would index outside `hex`.
  for (unsigned char c : text) {
    if (in_onedrive_segment_encode_set(c)) {
      out.push_back('%');
      // High half first: "%" is 0x25 and becomes "%25". Text that is already encoded is therefore
      // encoded again, "%20" to "%2520".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string onedrive_tenant_or_default(std::string_view tenant) {
  std::string_view trimmed = trim_unicode_white_space(tenant);
  return trimmed.empty() ? std::string("common") : std::string(trimmed);
}

OneDriveResult<void> check_onedrive_path_segment(std::string_view key, std::string_view segment) {
  // Dots are refused only as the whole segment, so "a..b" passes. "/" is not looked for, since
  // callers split at it beforehand.
  if (segment == "." || segment == ".." || segment.find('\\') != std::string_view::npos ||
      segment.find('\0') != std::string_view::npos)
    return std::unexpected(refused_key(key, "unsafe path segment"));
  return {};
}

namespace {

// "{user_id}/{name}": the name may be empty only in a listing prefix, and is checked for
// safety only in a key (a prefix's name part is only compared, never addressed).
OneDriveResult<OneDriveChunkKey> split_user_key(std::string_view key, bool is_prefix) {
  auto slash = key.find('/');
  if (slash == std::string_view::npos) return std::unexpected(refused_key(key, "expected {user_id}/{hash}"));
  OneDriveChunkKey parts{key.substr(0, slash), key.substr(slash + 1)};
  if (parts.user_id.empty() || (!is_prefix && parts.hash.empty()))
    return std::unexpected(refused_key(key, "empty path segment"));
  // The one folder below a user's: its locks ("{user_id}/locks/{name}").
  std::string_view name = parts.hash;
  // For "u1/locks/a" the name shrinks from "locks/a" to "a". The size test guards the index, and
  // "u1/locks" or "u1/locksmith" stays an ordinary name.
  if (name.starts_with(kOneDriveLocksFolder) && name.size() > kOneDriveLocksFolder.size() &&
      name[kOneDriveLocksFolder.size()] == '/')
    name.remove_prefix(kOneDriveLocksFolder.size() + 1);
  // After a lock folder is taken off, no slash may remain: "u1/locks/a/b" leaves "a/b" and is
  // refused, as is "u1/x/y".
  if (name.find('/') != std::string_view::npos) return std::unexpected(refused_key(key, "too many path segments"));
  // Catches "u1/locks/", whose hash was not empty above; as a list prefix it is accepted.
  if (!is_prefix && name.empty()) return std::unexpected(refused_key(key, "empty path segment"));
  if (auto safe = check_onedrive_path_segment(key, parts.user_id); !safe)
    return std::unexpected(std::move(safe.error()));
  if (!is_prefix)
    if (auto safe = check_onedrive_path_segment(key, name); !safe) return std::unexpected(std::move(safe.error()));
  // `name` was shortened only for the checks; parts.hash still holds "locks/" for a lock.
  return parts;
}

}  // namespace

OneDriveResult<OneDriveChunkKey> validate_onedrive_chunk_key(std::string_view key) {
  return split_user_key(key, false);
}

OneDriveResult<OneDriveChunkKey> validate_onedrive_list_prefix(std::string_view prefix) {
  return split_user_key(prefix, true);
}

OneDriveResult<std::string> onedrive_relative_path(std::string_view key, bool restored_mode) {
  if (!restored_mode) {
    auto parts = validate_onedrive_chunk_key(key);
    if (!parts) return std::unexpected(std::move(parts.error()));
    std::string path = "vaultmere/" + encode_onedrive_path_segment(parts->user_id) + "/";
    std::string_view name = parts->hash;
    // After validation a slash can only follow the locks folder. The two sides are encoded apart,
    // so "u1/locks/a:b" becomes "vaultmere/u1/locks/a%3Ab".
    if (auto slash = name.find('/'); slash != std::string_view::npos) {
      path += encode_onedrive_path_segment(name.substr(0, slash)) + "/";
      name.remove_prefix(slash + 1);
    }
    return path + encode_onedrive_path_segment(name);
  }
  auto segments = split_keeping_empty(key);
  // Three segments are the least: "vaultmere-restored/u1" has two and is refused, while deeper
  // paths have no upper limit.
  if (segments.size() < 3 || segments.front() != kRestoredRoot)
    return std::unexpected(refused_key(key, "expected vaultmere-restored/{user_id}/path"));
  std::string path(kRestoredRoot);
  // Starts at 1 because the root segment is already in `path`.
  for (std::size_t i = 1; i < segments.size(); ++i) {
    if (segments[i].empty()) return std::unexpected(refused_key(key, "empty path segment"));
    if (auto safe = check_onedrive_path_segment(key, segments[i]); !safe)
      return std::unexpected(std::move(safe.error()));
    path += "/" + encode_onedrive_path_segment(segments[i]);
  }
  return path;
}

std::string onedrive_approot_address(std::string_view graph_base_url, std::string_view relative_path) {
  // The relative path must come in encoded, as onedrive_relative_path returns it; nothing is
  // escaped here.
  return std::string(graph_base_url) + "/me/drive/special/approot:/" + std::string(relative_path);
}

}  // namespace vm
