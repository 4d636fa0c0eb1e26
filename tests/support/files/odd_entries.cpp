/*
 * Creates the odd folder entries that tests put in front of code reading a folder, and sets an
 * entry's modification time. Each table row pairs a label with a function that makes the entry at
 * a given path. Failed system calls go through check, which turns errno into an exception.
 */
#include "support/files/odd_entries.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vm::test {
namespace fs = std::filesystem;

namespace {

// Reads errno, so it must follow the failed call before anything else can change it.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Bound by its name inside its folder, which is made the working folder for the call: a
// socket's address holds 107 bytes at most, and a test folder's path may be longer.
void make_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  check(fd >= 0, "socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = path.filename().string();
  check(name.size() < sizeof addr.sun_path, "socket name too long");
  std::strncpy(addr.sun_path, name.c_str(), sizeof addr.sun_path - 1);
  // The working folder belongs to the whole process, so relative paths in other threads resolve
  // elsewhere until fchdir returns to this descriptor.
  int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(here >= 0 && ::chdir(path.parent_path().c_str()) == 0, "chdir");
  int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // fchdir and close may overwrite bind's errno. The result is checked only after the return, so a
  // failed bind does not leave the process in the test's folder.
  int saved = errno;
  check(::fchdir(here) == 0, "fchdir");
  ::close(here);
  ::close(fd);
  errno = saved;
  check(bound == 0, "bind " + path.string());
}

}  // namespace

const std::vector<OddEntry>& odd_entries() {
  static const std::vector<OddEntry> entries = {
      {"a FIFO", [](const fs::path& p) { check(::mkfifo(p.c_str(), 0666) == 0, "mkfifo"); }},
      {"a socket", make_socket},
      {"a link to /", [](const fs::path& p) { fs::create_symlink("/", p); }},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink(p.string() + "-nowhere", p); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a 17 MiB file",
       [](const fs::path& p) {
         std::ofstream(p).put('{');
         // Growing the file from one byte to 17 << 20 = 17,825,792 bytes fills the rest with zeros
         // without writing them.
         fs::resize_file(p, 17u << 20);
       }},
      {"bad JSON", [](const fs::path& p) { std::ofstream(p) << "{\"name\":"; }},
      {"a folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         std::ofstream(p / "inside") << "x";
       }},
  };
  return entries;
}

void set_modified(const fs::path& path, std::chrono::system_clock::time_point when) {
  auto since = when.time_since_epoch();
  // Rounding down keeps tv_nsec within 0 to 999,999,999 for times before 1970 too: -0.25 s becomes
  // -1 s and 750,000,000 ns.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  timespec times[2]{};
  // Leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = seconds.count();
  times[1].tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  check(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0, "utimensat " + path.string());
}

}  // namespace vm::test
