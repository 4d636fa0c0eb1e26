#pragma once
// A fresh directory under the system's temporary folder, removed with everything in it when
// the object goes.
#include <filesystem>
#include <string>
#include <string_view>

namespace vm::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  // Writes `content` to `rel` (creating parent folders) and returns the full path.
  std::filesystem::path write(std::string_view rel, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
// Replaces the file's content (creating parent folders).
void write_file(const std::filesystem::path& p, std::string_view content);

}  // namespace vm::test
