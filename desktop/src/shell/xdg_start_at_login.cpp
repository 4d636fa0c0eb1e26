#include "shell/xdg_start_at_login.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "adapters/user_folders.h"
#include "domain/utf8.h"
#include "shell/autostart_entry.h"
#include "shell/key_value_store.h"
#include "shell/running_program.h"

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::string desktop_entry_exec(std::string_view program) {
  // Quoting: inside double quotes '"', '`', '$' and '\' take a backslash; '%' is a field
  // code unless doubled.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The string rule is undone first when the entry is read, so it is applied last here.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

std::string autostart_entry(std::string_view program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Vaultmere\n"
         "Comment=Encrypted backups of your files\n"
         "Exec=" +
         desktop_entry_exec(program) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::expected<fs::path, std::string> XdgStartAtLogin::entry_path() const {
  if (folder_) return *folder_ / std::string(kAutostartEntryName);
  auto config = user_config_folder();
  if (!config) return std::unexpected(std::string("no home folder is known"));
  return *config / "autostart" / std::string(kAutostartEntryName);
}

std::expected<bool, std::string> XdgStartAtLogin::is_enabled() const {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return std::unexpected("cannot read " + path->string() + ": " + std::strerror(errno));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected("cannot read " + path->string() + ": " + std::strerror(err));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return autostart_entry_switched_on(text);
}

std::expected<void, std::string> XdgStartAtLogin::enable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  auto program = program_ ? std::expected<fs::path, std::string>(*program_) : running_program_path();
  if (!program) return std::unexpected(program.error());
  // The format is UTF-8 throughout; an entry with other bytes would be dropped by its readers.
  if (!is_valid_utf8(program->string()))
    return std::unexpected("the program's path is not valid UTF-8: " + program->string());
  // GIO looks the program up before it turns "%%" back into "%", so sessions built on it drop
  // such an entry: it would never start the program.
  if (program->string().find('%') != std::string::npos)
    return std::unexpected("an autostart entry cannot start a program whose path holds \"%\": " + program->string());
  std::error_code ec;
  fs::path folder = path->parent_path();
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("cannot create " + folder.string() + ": " + ec.message());
    ::chmod(folder.c_str(), 0700);
  }
  return write_file_atomically(*path, autostart_entry(program->string()));
}

std::expected<void, std::string> XdgStartAtLogin::disable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) return std::unexpected("cannot remove " + path->string() + ": " + ec.message());
  return {};
}

}  // namespace vm::desktop
