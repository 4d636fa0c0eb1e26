#pragma once
// The folder chooser the program shows for "pick a folder" (GTK's on the desktop).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vm::desktop {

class FolderDialog {
 public:
  virtual ~FolderDialog() = default;
  // Blocks until the user has chosen: the folder, nothing when the dialog was cancelled, or
  // the dialog's error text. Callable from any thread.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(std::string_view title) = 0;
};

}  // namespace vm::desktop
