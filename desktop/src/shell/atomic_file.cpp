/*
 * Replaces a file in one step, so a reader finds either the old content or the new. The calls go
 * in order: create makes a temporary file beside the target, write fills and flushes it, and
 * commit renames it over the target. Flushing before the rename keeps a crash from leaving the
 * target's name on content that never reached the disk.
 */
#include "shell/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vm::desktop {

namespace fs = std::filesystem;

std::expected<AtomicReplacement, std::string> AtomicReplacement::create(const fs::path& target, mode_t mode) {
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // The temporary file shares the target's folder because a rename cannot cross file systems. A
  // bare "a.json" gives "./.a.json.XXXXXX", whose last six characters mkostemp fills in.
  std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_CREAT | O_EXCL, 0600
  if (fd < 0)
    return std::unexpected("cannot create a temporary file in " + folder.string() + ": " + std::strerror(errno));
  AtomicReplacement file(FileReplacement(UniqueFd(fd), fs::path(name.data()), target));
  // Set through the descriptor, so the mode is exactly the one asked for, whatever the umask.
  if (::fchmod(fd, mode) != 0) return std::unexpected(file.failure("cannot set the mode of", last_os_error()));
  return file;
}

std::string AtomicReplacement::failure(std::string_view step, std::error_code error) const {
  return std::string(step) + " " + file_.temporary().string() + ": " + error.message();
}

std::expected<void, std::string> AtomicReplacement::write(std::span<const std::uint8_t> bytes) {
  auto written = file_.write(bytes, FileSync::All);
  if (written) return {};
  using Step = FileReplacement::Step;
  auto step = written.error().step;
  return std::unexpected(failure(step == Step::Write  ? "cannot write"
                                 : step == Step::Sync ? "cannot flush"
                                                      : "cannot close",
                                 written.error().error));
}

std::expected<void, std::string> AtomicReplacement::commit() {
  // A folder that cannot be flushed keeps the new file all the same: the rename has happened.
  auto committed = file_.commit(sync_folder_now);
  if (!committed && committed.error().step == FileReplacement::Step::Rename)
    return std::unexpected("cannot replace " + file_.target().string() + ": " + committed.error().error.message());
  return {};
}

}  // namespace vm::desktop
