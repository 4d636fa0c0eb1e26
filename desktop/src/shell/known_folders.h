#pragma once
// The user's folders: the home folder and the desktop, documents, pictures and downloads
// folders. One reader serves every caller (the commands that expand "~" or name a standard
// folder, and the restore's download folder).
#include <filesystem>
#include <optional>

namespace vm::desktop {

enum class KnownFolder { Home, Desktop, Documents, Pictures, Downloads };

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // Nothing only when no home folder is known (for the four below it, none is configured
  // and there is no home to put them under).
  virtual std::optional<std::filesystem::path> folder(KnownFolder which) const = 0;
};

// Home: $HOME, else the password database's entry. The others: XDG_DESKTOP_DIR,
// XDG_DOCUMENTS_DIR, XDG_PICTURES_DIR, XDG_DOWNLOAD_DIR of $XDG_CONFIG_HOME/user-dirs.dirs
// (~/.config when unset or relative), else $HOME/Desktop, /Documents, /Pictures,
// /Downloads. Read afresh at every call.
class XdgKnownFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> folder(KnownFolder which) const override;
};

// The home folder as XdgKnownFolders has it.
std::optional<std::filesystem::path> user_home_folder();

}  // namespace vm::desktop
