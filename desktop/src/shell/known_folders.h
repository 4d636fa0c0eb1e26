#pragma once
// The user's folders: the home folder and the desktop, documents, pictures and downloads
// folders, behind the shell so that tests can set them.
#include <filesystem>
#include <optional>

#include "adapters/user_folders.h"

namespace vm::desktop {

using KnownFolder = UserFolder;

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // Nothing only when no home folder is known.
  virtual std::optional<std::filesystem::path> folder(KnownFolder which) const = 0;
};

// The system's folders, as the core reads them for the restore (user_folder).
class XdgKnownFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> folder(KnownFolder which) const override { return user_folder(which); }
};

}  // namespace vm::desktop
