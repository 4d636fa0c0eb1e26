#pragma once
// A folder on a file system whose times carry whole seconds only, as on FAT, exFAT drives and
// ext2 or ext3 with small inodes: an ext2 image made with 128-byte inodes (no room for the
// times' fractions), loop-mounted for the object's life. Mounting needs root and loop
// devices; without them there is no folder, and why_not() says why (for the test's skip).
#include <filesystem>
#include <string>
#include <string_view>

#include "support/files/temp_dir.h"

namespace vm::test {

class WholeSecondFolder {
 public:
  WholeSecondFolder();
  // Unmounts the image (the loop device goes with it).
  ~WholeSecondFolder();
  WholeSecondFolder(const WholeSecondFolder&) = delete;
  WholeSecondFolder& operator=(const WholeSecondFolder&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return mount_; }
  std::filesystem::path operator/(std::string_view rel) const { return mount_ / rel; }

 private:
  TempDir dir_;
  std::filesystem::path mount_;
  bool attached_ = false;  // the image is mounted
  bool mounted_ = false;   // and its times are whole seconds
  std::string why_not_;
};

}  // namespace vm::test
