/*
 * Builds the shared state that the window's calls work on and finds the folders it lives in. In
 * setup_app the order matters: the folder is made and narrowed to 0700 before the index is opened
 * inside it, the index moves into the service clients, and the tray icon is created from a state
 * that already has its shell and services. A failure at the index or the tray returns a text
 * instead of an app.
 */
#include "program/setup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "adapters/posix_file.h"
#include "commands/account_commands.h"
#include "domain/utf8.h"
#include "models/tray_menu.h"
#include "shell/known_folders.h"

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;

// The user's data folder (not roaming): $XDG_DATA_HOME when absolute, else ~/.local/share.
std::optional<fs::path> user_data_folder() {
  // An empty value fails the leading slash test, so it counts as unset.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/' && is_valid_utf8(xdg)) return fs::path(xdg);
  if (auto home = user_folder(UserFolder::Home)) return *home / ".local" / "share";
  return std::nullopt;
}

}  // namespace

void make_data_folder_private(const fs::path& folder) {
  // Mode check and change go through one descriptor, so both act on the same folder even if the
  // path is renamed in between.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (dir && ::fstat(dir.get(), &st) == 0 && (st.st_mode & 0777) != 0700) (void)::fchmod(dir.get(), 0700);
}

fs::path data_directory() {
  if (const char* dir = std::getenv("VAULTMERE_DATA_DIR"); dir && is_valid_utf8(dir))
    return *dir ? fs::path(dir) : fs::path(".");
  return user_data_folder().value_or(fs::path(".")) / "vaultmere";
}

fs::path app_folder() { return user_data_folder().value_or(fs::path(".")) / "com.vaultmere.app"; }

std::expected<std::shared_ptr<const App>, std::string> setup_app(Shell shell, std::string base_url,
                                                                 const fs::path& data_dir) {
  // A failure here shows again, with the index's own text, when the index is opened.
  (void)create_private_folders(data_dir);
  make_data_folder_private(data_dir);
  auto index = SqliteLocalIndex::open(data_dir / "local_index.db");
  if (!index) return std::unexpected("Failed to open local SQLite index: " + index.error().message());

  auto app = std::make_shared<App>();
  app->shell = std::move(shell);
  app->state.services = std::make_shared<const CoreServices>(build_api_clients(std::move(base_url), std::move(*index)));
  auto icon = create_tray_icon(app);
  if (!icon) return std::unexpected("Failed to create the tray icon: " + icon.error());
  app->tray.tray->set(std::move(*icon));
  // The app reaches these tokens through its own services, so a callback holding it strongly would
  // keep it alive for good.
  app->state.services->user_api.connection().tokens()->on_renewal_refused([weak = std::weak_ptr<const App>(app)] {
    if (auto live = weak.lock()) end_session_refused_by_service(*live);
  });
  return app;
}

}  // namespace vm::desktop
