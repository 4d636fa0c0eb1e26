#pragma once
// For tests of who may read what the program writes: the permission bits of an entry (a
// link's own, not its target's) and a umask held for a scope.
#include <sys/stat.h>

#include <filesystem>

namespace vm::test {

// The mode bits (07777) of `path` itself; 0 when it cannot be read.
inline mode_t file_mode(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets the umask (default: the loosest, 0, under which only the program's own modes count)
// and puts the previous one back when it goes.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask = 0) : before_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(before_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t before_;
};

}  // namespace vm::test
