/*
 * Writes a shell script that records its own arguments, and polls for the file it leaves.
 */
#include "support/processes/recording_script.h"

#include <chrono>
#include <thread>

#include "support/files/temp_dir.h"

namespace vm::test {

void write_recording_script(const std::filesystem::path& path, const std::filesystem::path& out) {
  // Called with a and b, the script writes 2, its path, a and b. The rename follows only a
  // successful write, so a poller never reads half a record.
  write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$0\" \"$@\" > '" + out.string() + ".part' && mv '" +
                       out.string() + ".part' '" + out.string() + "'\n");
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

std::optional<std::string> wait_for_file(const std::filesystem::path& p) {
  for (int i = 0; i < 1000; ++i) {
    if (std::filesystem::exists(p)) return read_file(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace vm::test
