#pragma once
// Helpers the storage adaptors share for "/"-separated remote paths.
#include <optional>
#include <string>
#include <string_view>

namespace vm {

// The parent folder of a "/"-separated remote path: none for "/", "", a bare name or only
// slashes; "/" for "/a"; otherwise everything before the last "/" once trailing slashes
// are removed ("/a//b" gives "/a/").
std::optional<std::string> remote_parent_dir(std::string_view path);

}  // namespace vm
