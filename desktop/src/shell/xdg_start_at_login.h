#pragma once
// Start at login on the desktop: an XDG autostart entry, "com.vaultmere.app.desktop" in the
// user's autostart folder ($XDG_CONFIG_HOME/autostart, ~/.config/autostart when that is unset
// or relative), that starts the program with no arguments.
//
// On: the entry is there and neither hidden ("Hidden=true") nor switched off
// ("X-GNOME-Autostart-enabled=false"), as session managers read it. Switching on writes the
// entry whole through a temporary file (a reader never sees half of it); switching off
// removes it, and removing an entry that is not there succeeds. A program whose path is not
// UTF-8 or holds "%" is refused: the sessions' entry readers would drop such an entry.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/start_at_login.h"

namespace vm::desktop {

inline constexpr std::string_view kAutostartEntryName = "com.vaultmere.app.desktop";

// The Exec value that starts `program` with no arguments: the path quoted whole, with the
// escapes of both the quoting and the string rules of the Desktop Entry format (so a
// backslash becomes four, "$" becomes "\\$", "%" becomes "%%").
std::string desktop_entry_exec(std::string_view program);

// The whole entry that starts `program`.
std::string autostart_entry(std::string_view program);

class XdgStartAtLogin final : public StartAtLogin {
 public:
  // The user's autostart folder and the running program, looked up at every call.
  XdgStartAtLogin() = default;
  // The entry in `autostart_folder`, starting `program`.
  XdgStartAtLogin(std::filesystem::path autostart_folder, std::filesystem::path program)
      : folder_(std::move(autostart_folder)), program_(std::move(program)) {}

  std::expected<bool, std::string> is_enabled() const override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;

 private:
  std::expected<std::filesystem::path, std::string> entry_path() const;
  std::optional<std::filesystem::path> folder_;
  std::optional<std::filesystem::path> program_;
};

}  // namespace vm::desktop
