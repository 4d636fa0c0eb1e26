/*
 * Finds a parent by the path's text alone: "/a/b/" loses its last slash, then gives "/a"; ".." is
 * an ordinary name.
 */
#include "adapters/storage/remote_path.h"

namespace vm {

std::optional<std::string> remote_parent_dir(std::string_view path) {
  if (path == "/") return std::nullopt;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return std::nullopt;
  if (pos == 0) return std::string("/");
  return std::string(path.substr(0, pos));
}

}  // namespace vm
