#include "shell/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace vm::desktop {
namespace {

namespace fs = std::filesystem;

fs::path folder_of(const fs::path& target) {
  return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

}  // namespace

std::expected<AtomicReplacement, std::string> AtomicReplacement::create(const fs::path& target, mode_t mode) {
  fs::path folder = folder_of(target);
  std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_CREAT | O_EXCL, 0600
  if (fd < 0)
    return std::unexpected("cannot create a temporary file in " + folder.string() + ": " + std::strerror(errno));
  AtomicReplacement file(fd, fs::path(name.data()), target);
  if (::fchmod(fd, mode) != 0) return std::unexpected(file.failure("cannot set the mode of"));
  return file;
}

AtomicReplacement::AtomicReplacement(AtomicReplacement&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      done_(std::exchange(other.done_, true)) {}

AtomicReplacement::~AtomicReplacement() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_) ::unlink(path_.c_str());
}

std::string AtomicReplacement::failure(std::string_view step) const {
  return std::string(step) + " " + path_.string() + ": " + std::strerror(errno);
}

std::expected<void, std::string> AtomicReplacement::write(std::span<const std::uint8_t> bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("cannot write"));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd_) != 0) return std::unexpected(failure("cannot flush"));
  if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(failure("cannot close"));
  return {};
}

std::expected<void, std::string> AtomicReplacement::commit() {
  if (::rename(path_.c_str(), target_.c_str()) != 0)
    return std::unexpected("cannot replace " + target_.string() + ": " + std::strerror(errno));
  done_ = true;
  // The rename itself is durable only once the folder is flushed.
  if (int dir = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace vm::desktop
