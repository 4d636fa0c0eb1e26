#pragma once
// Entries of every type a folder can hold, for tests of code that must neither block on,
// follow nor walk what it finds: pipes, sockets, links (to "/", to a device, to nothing), a
// file too large to be what it should be, content that is no record, a folder.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vm::test {

struct OddEntry {
  std::string name;
  // Makes the entry at the path (whose folder exists).
  std::function<void(const std::filesystem::path&)> make;
};

// FIFO, socket, link to "/", dangling link, link to /dev/zero, 17 MiB file, bad JSON, folder.
const std::vector<OddEntry>& odd_entries();

// Dates the entry itself (a link's own time, not its target's) as last modified at `when`.
void set_modified(const std::filesystem::path& path, std::chrono::system_clock::time_point when);

}  // namespace vm::test
