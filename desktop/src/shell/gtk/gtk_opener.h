#pragma once
// The desktop's opener: addresses and files through their default application (GIO), items
// shown in the file manager through its D-Bus interface (org.freedesktop.FileManager1),
// else their folder opened.
#include "shell/opener.h"

namespace vm::desktop {

class GioOpener final : public Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) const override;
  std::expected<void, std::string> open_path(const std::filesystem::path& path) const override;
  std::expected<void, std::string> reveal_item(const std::filesystem::path& path) const override;
};

}  // namespace vm::desktop
