#pragma once
// A file of the program's own replaced whole (adapters/file_replacement.h), with error texts:
// a new file is made beside the target (a unique name, never one that exists), written and
// flushed to the disk with its mode, then renamed over the target and the folder flushed, so
// that the target is always either the old file or the new one. Until the rename, dropping
// the replacement removes the new file and leaves the target as it was.
//
//   auto next = AtomicReplacement::create(target, 0600);   // fails when the folder takes no file
//   next->write(bytes);  next->commit();
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "adapters/file_replacement.h"

namespace vm::desktop {

class AtomicReplacement {
 public:
  // The new file, with `mode` whatever the umask. Error: "cannot create a temporary file in
  // {folder}: {reason}".
  static std::expected<AtomicReplacement, std::string> create(const std::filesystem::path& target, mode_t mode);

  // The whole content, flushed to the disk; once only. Errors name the step and the file.
  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> write(std::string_view bytes) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Puts the written file in the target's place.
  std::expected<void, std::string> commit();

 private:
  explicit AtomicReplacement(FileReplacement file) : file_(std::move(file)) {}
  std::string failure(std::string_view step, std::error_code error) const;

  FileReplacement file_;
};

}  // namespace vm::desktop
