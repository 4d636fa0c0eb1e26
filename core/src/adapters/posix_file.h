#pragma once
// Small helpers over POSIX file descriptors for the code that writes files itself (the
// local-folder storage, restored files, the program's own data).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

namespace vm {

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the one held (its close error, errno set, as false) and holds `fd` instead.
  bool reset(int fd = -1);
  // Hands the descriptor over to a new owner (a DIR stream, say) and holds none.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// errno as an error code.
std::error_code last_os_error();

// Writes all `n` bytes, going on after short writes and EINTR; false (errno set) on error.
bool write_all(int fd, const std::uint8_t* p, std::size_t n);

// The program's own data is the user's alone, whatever the umask: missing folders are
// made 0700 (folders that exist stay as they are).
std::error_code create_private_folders(const std::filesystem::path& dir);
// Creates `file` 0600 if it is missing and takes an existing one (not a link) to 0600.
std::error_code make_private_file(const std::filesystem::path& file);

// How many more file descriptors the process may open now: its soft limit less those open.
std::size_t descriptors_left();

}  // namespace vm
