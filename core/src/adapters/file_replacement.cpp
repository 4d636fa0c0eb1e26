/*
 * Content goes through one descriptor until write closes it; commit then works by path alone. The
 * caller keeps the order: appends, one write, one commit. Until the rename succeeds, a failure at
 * any step leaves the temporary file to the destructor.
 */
#include "adapters/file_replacement.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace vm {
namespace {

// "a/b" gives "a"; a bare "b" gives ".", since opening an empty path would fail.
std::filesystem::path folder_of(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

}  // namespace

std::error_code sync_folder_now(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return last_os_error();
  if (::fsync(fd.get()) != 0) return last_os_error();
  return {};
}

FileReplacement::FileReplacement(UniqueFd fd, std::filesystem::path temporary, std::filesystem::path target)
    : fd_(std::move(fd)), temporary_(std::move(temporary)), target_(std::move(target)) {}

// Marks the source as renamed, so that its destructor does not unlink the file this object now
// owns.
FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : fd_(std::move(other.fd_)),
      temporary_(std::move(other.temporary_)),
      target_(std::move(other.target_)),
      renamed_(std::exchange(other.renamed_, true)) {}

FileReplacement::~FileReplacement() {
  fd_.reset();
  if (!renamed_) ::unlink(temporary_.c_str());
}

std::expected<void, FileReplacement::Failure> FileReplacement::append(std::span<const std::uint8_t> bytes) {
  if (!write_all(fd_.get(), bytes.data(), bytes.size())) return std::unexpected(Failure{Step::Write, last_os_error()});
  return {};
}

std::expected<void, FileReplacement::Failure> FileReplacement::write(std::span<const std::uint8_t> bytes,
                                                                     FileSync sync) {
  if (!write_all(fd_.get(), bytes.data(), bytes.size())) return std::unexpected(Failure{Step::Write, last_os_error()});
  // Must come before the rename, or a crash could leave the target naming content that never
  // reached the disk.
  if ((sync == FileSync::Data ? ::fdatasync(fd_.get()) : ::fsync(fd_.get())) != 0)
    return std::unexpected(Failure{Step::Sync, last_os_error()});
  if (!fd_.reset()) return std::unexpected(Failure{Step::Close, last_os_error()});
  return {};
}

std::expected<void, FileReplacement::Failure> FileReplacement::commit(FolderSync sync_folder) {
  if (::rename(temporary_.c_str(), target_.c_str()) != 0)
    return std::unexpected(Failure{Step::Rename, last_os_error()});
  // Set before the folder sync: even if that fails, the temporary name is gone and must not be
  // unlinked.
  renamed_ = true;
  if (auto ec = sync_folder(folder_of(target_))) return std::unexpected(Failure{Step::SyncFolder, ec});
  return {};
}

}  // namespace vm
