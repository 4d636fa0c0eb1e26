/*
 * Makes opening and revealing files fail with an error text unless a derived opener overrides
 * them.
 */
#include "shell/opener.h"

namespace vm::desktop {

std::expected<void, std::string> Opener::open_path(const std::filesystem::path&) const {
  return std::unexpected("this opener cannot open files");
}

std::expected<void, std::string> Opener::reveal_item(const std::filesystem::path&) const {
  return std::unexpected("this opener cannot show files");
}

}  // namespace vm::desktop
