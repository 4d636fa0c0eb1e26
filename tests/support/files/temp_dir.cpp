/*
 * Gives a test its own directory and reads and writes whole files. The constructor creates the
 * directory and the destructor removes it, ignoring errors because a destructor must not throw.
 */
#include "support/files/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vm::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vaultmere-test-XXXXXX").string();
  // mkdtemp replaces the X's inside the string itself, so tmpl holds the real name only after this
  // call.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again first: tests may remove permissions.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the iterator moves on, since it is the increment that opens a subfolder. Links
    // are not followed, so their targets outside the directory keep their modes.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view rel, std::string_view content) const {
  auto p = path_ / rel;
  write_file(p, content);
  return p;
}

void write_file(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vm::test
