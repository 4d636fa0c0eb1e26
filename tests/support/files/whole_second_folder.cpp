/*
 * Builds an ext2 image in a temporary directory, mounts it and probes whether its file times have
 * fractions. Each step that fails records its reason and ends the constructor without throwing, so
 * a test asks mounted() before it uses the folder.
 */
#include "support/files/whole_second_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <system_error>

#include "support/processes/run_command.h"

namespace vm::test {

WholeSecondFolder::WholeSecondFolder() : mount_(dir_ / "mnt") {
  const std::filesystem::path image = dir_ / "ext2.img";
  std::error_code ec;
  std::filesystem::create_directories(mount_, ec);
  { std::ofstream(image, std::ios::binary); }
  // 96 << 20 is 100,663,296 bytes, set as a length without writing them.
  std::filesystem::resize_file(image, std::uintmax_t{96} << 20, ec);
  if (ec) {
    why_not_ = "cannot make the image: " + ec.message();
    return;
  }
  if (::geteuid() != 0) {
    why_not_ = "mounting a loop image needs root";
    return;
  }
  auto made = run_command({"/usr/sbin/mkfs.ext2", "-q", "-F", "-I", "128", image.string()});
  if (made.status != 0) {
    why_not_ = "mkfs.ext2 failed: " + made.output;
    return;
  }
  auto mounted = run_command({"/usr/bin/mount", "-o", "loop", image.string(), mount_.string()});
  if (mounted.status != 0) {
    why_not_ = "cannot mount a loop image: " + mounted.output;
    return;
  }
  // Set before the probe, so the destructor unmounts the image even when its times turn out
  // unsuitable.
  attached_ = true;
  struct stat st {};
  const auto probe = mount_ / "probe";
  { std::ofstream(probe) << "x"; }
  if (::stat(probe.c_str(), &st) != 0 || st.st_mtim.tv_nsec != 0 || st.st_ctim.tv_nsec != 0)
    why_not_ = "the image's times carry fractions";
  std::filesystem::remove(probe, ec);
  mounted_ = why_not_.empty();
}

WholeSecondFolder::~WholeSecondFolder() {
  // Runs before the member dir_ is destroyed, so the image is no longer mounted when its directory
  // is removed.
  if (attached_) (void)run_command({"/usr/bin/umount", mount_.string()});
}

}  // namespace vm::test
