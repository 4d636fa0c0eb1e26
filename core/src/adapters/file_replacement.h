#pragma once
// A file replaced whole: the new content goes to a temporary file beside the target, is
// synced to the disk and renamed over the target, then the folder is synced, so that the
// target names either the old file or the whole new one at every moment, also across a
// crash. Until the rename, dropping the replacement removes the temporary file and leaves the
// target as it was.
//
// The caller makes the temporary file (its name and mode are the caller's) and chooses how
// content and folder are synced:
//
//   FileReplacement next(UniqueFd(fd), temporary, target);
//   if (auto w = next.write(bytes, FileSync::Data); !w) ...   // w.error(): the step, errno
//   if (auto c = next.commit(sync_folder_now); !c) ...
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

#include "adapters/posix_file.h"

namespace vm {

// fdatasync (the content and what reading it needs) or fsync (its mode and times too).
enum class FileSync { Data, All };

// Syncs the folder `dir` (opened read-only); its open or sync error otherwise.
std::error_code sync_folder_now(const std::filesystem::path& dir);

class FileReplacement {
 public:
  enum class Step { Write, Sync, Close, Rename, SyncFolder };
  struct Failure {
    Step step;
    std::error_code error;  // errno's
  };
  using FolderSync = std::error_code (*)(const std::filesystem::path& dir);

  // Takes the temporary file `fd`, just made at `temporary` in the target's folder.
  FileReplacement(UniqueFd fd, std::filesystem::path temporary, std::filesystem::path target);
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  ~FileReplacement();

  const std::filesystem::path& temporary() const { return temporary_; }
  const std::filesystem::path& target() const { return target_; }

  // Content so far, for a file written in pieces; write then ends it.
  std::expected<void, Failure> append(std::span<const std::uint8_t> bytes);
  // The whole content (the rest, after appends), synced and the file closed; once.
  std::expected<void, Failure> write(std::span<const std::uint8_t> bytes, FileSync sync);
  // Renames the written file over the target, then syncs the target's folder with
  // `sync_folder` (the rename is durable only then). A failed sync leaves the new file in
  // place.
  std::expected<void, Failure> commit(FolderSync sync_folder);

 private:
  UniqueFd fd_;
  std::filesystem::path temporary_;
  std::filesystem::path target_;
  bool renamed_ = false;
};

}  // namespace vm
