#pragma once
// Object keys of the OneDrive adaptor and the Graph addresses of their items in the App
// Folder. A chunk key "{user_id}/{hash}" is the item vaultmere/{user_id}/{hash}; a
// restored-file key "vaultmere-restored/{user_id}/{path...}" is the item of the same
// segments. Each adaptor takes exactly one of the two kinds. Keys are refused before any
// request when they are malformed or hold a segment that could leave its folder.
#include <string>
#include <string_view>

#include "adapters/storage/onedrive/onedrive_error.h"

namespace vm {

// Whether a byte is percent-encoded in a path segment: C0 controls, space, DEL, every byte
// from 0x80, and " # % / : < > ? \ ` { }.
bool in_onedrive_segment_encode_set(unsigned char byte);
// Percent-encoding with that set, upper-case hexadecimal (":" -> %3A, "é" -> %C3%A9).
std::string encode_onedrive_path_segment(std::string_view text);

// The tenant trimmed of Unicode white space; "common" when nothing is left.
std::string onedrive_tenant_or_default(std::string_view tenant);

// The folder of a user's lock objects: "{user_id}/locks/{name}" is the item
// vaultmere/{user_id}/locks/{name}, the only key with a folder below the user's.
inline constexpr std::string_view kOneDriveLocksFolder = "locks";

struct OneDriveChunkKey {
  std::string_view user_id;  // both borrowed from the key
  std::string_view hash;     // "locks/{name}" for a lock
};

// Refusals are Other "invalid OneDrive object key `{key}`: {reason}", the key as passed, with
// the reasons "expected {user_id}/{hash}", "empty path segment", "too many path segments",
// "unsafe path segment" and (restored-file keys) "expected vaultmere-restored/{user_id}/path".
OneDriveResult<OneDriveChunkKey> validate_onedrive_chunk_key(std::string_view key);
// A listing prefix: "{user_id}/" and the beginning of a name, perhaps empty; refused as a
// chunk key would be, except that the name part may be empty and is not checked further.
OneDriveResult<OneDriveChunkKey> validate_onedrive_list_prefix(std::string_view prefix);
// "." and "..", and segments holding a backslash or a NUL byte, are unsafe.
OneDriveResult<void> check_onedrive_path_segment(std::string_view key, std::string_view segment);

// The encoded path of a key's item relative to the App Folder.
OneDriveResult<std::string> onedrive_relative_path(std::string_view key, bool restored_mode);

// "{graph_base_url}/me/drive/special/approot:/" followed by a relative path.
std::string onedrive_approot_address(std::string_view graph_base_url, std::string_view relative_path);

}  // namespace vm
