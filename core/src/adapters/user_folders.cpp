/*
 * Works out the user's folders from the environment, the password database and the text of
 * user-dirs.dirs. Both public lookups start from the home folder and give nothing without it. For
 * a folder other than home, a usable entry in user-dirs.dirs wins over the fixed name below home.
 * No step checks that the resulting folder exists.
 */
#include "adapters/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vm {
namespace {

namespace fs = std::filesystem;

std::string_view xdg_key(UserFolder which) {
  switch (which) {
    case UserFolder::Desktop:
      return "XDG_DESKTOP_DIR";
    case UserFolder::Documents:
      return "XDG_DOCUMENTS_DIR";
    case UserFolder::Pictures:
      return "XDG_PICTURES_DIR";
    case UserFolder::Downloads:
      return "XDG_DOWNLOAD_DIR";
    // Home has no key; user_folder answers it before asking for one.
    case UserFolder::Home:
      break;
  }
  return {};
}

std::string_view default_name(UserFolder which) {
  switch (which) {
    case UserFolder::Desktop:
      return "Desktop";
    case UserFolder::Documents:
      return "Documents";
    case UserFolder::Pictures:
      return "Pictures";
    case UserFolder::Downloads:
      return "Downloads";
    case UserFolder::Home:
      break;
  }
  return {};
}

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, and 16384 bytes are used then. The entry's strings
  // lie in this buffer, so pw_dir is copied into a path before the buffer goes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is no error to getpwuid_r: it returns 0 and leaves `found` null, so
  // both are tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0')
    return fs::path(found->pw_dir);
  return std::nullopt;
}

fs::path config_folder(const fs::path& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  return config && config[0] == '/' ? fs::path(config) : home / ".config";
}

std::optional<fs::path> user_dirs_entry(std::string_view key, const fs::path& home) {
  // A file that cannot be opened leaves the text empty, which holds no key, so user_folder falls
  // back on the default name.
  std::ifstream in(config_folder(home) / "user-dirs.dirs");
  std::ostringstream text;
  text << in.rdbuf();
  return user_dirs_value(text.str(), key, home);
}

}  // namespace

std::optional<fs::path> user_dirs_value(std::string_view text, std::string_view key, const fs::path& home) {
  std::istringstream in{std::string(text)};
  // With the "=" included, a longer key that merely starts with this one does not match.
  std::string prefix = std::string(key) + "=";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(prefix)) continue;
    std::string value = line.substr(prefix.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) {
      // With home /home/u, "$HOME/Music" leaves "/Music", then "Music", and gives /home/u/Music.
      // The leading slashes must go, because joining an absolute path would replace home instead
      // of extending it. "$HOMEWORK/x" leaves "WORK/x" and counts as no value.
      std::string rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') return std::nullopt;
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      return rest.empty() ? home : home / rest;
    }
    if (value.empty() || value.front() != '/') return std::nullopt;
    return fs::path(value);
  }
  return std::nullopt;
}

std::optional<fs::path> user_folder(UserFolder which) {
  auto home = home_folder();
  if (!home) return std::nullopt;
  if (which == UserFolder::Home) return home;
  if (auto configured = user_dirs_entry(xdg_key(which), *home)) return configured;
  return *home / std::string(default_name(which));
}

std::optional<fs::path> user_config_folder() {
  auto home = home_folder();
  if (!home) return std::nullopt;
  return config_folder(*home);
}

}  // namespace vm
