// Random bytes as the small files of this computer the program reads, and the object keys
// the local storage accepts. The first byte picks the reader, the rest is the text: a
// key-value store's file, an autostart entry, user-dirs.dirs, the machine id, a storage key
// (or prefix). A store read must write JSON that reads back to as many members; a folder
// from user-dirs.dirs is absolute; a device id is a version-4 UUID text; an accepted key
// never leaves the storage's folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/storage/local_fs/local_fs_storage_adaptor.h"
#include "adapters/user_folders.h"
#include "shell/autostart_entry.h"
#include "shell/machine_id.h"
#include "shell/store_text.h"

namespace {

using namespace vm;
using namespace vm::desktop;

void store(std::string_view text) {
  auto members = read_store_text(text);
  if (!members) return;
  std::string written = json::to_json(json::Value(*members));
  // Only the members are compared: a number of many digits is read to a neighbour of its
  // nearest double, so its written digits may move at every round.
  auto again = read_store_text(written);
  if (!again || again->size() != members->size()) __builtin_trap();
}

void user_dirs(std::string_view text) {
  const std::filesystem::path home = "/home/u";
  for (std::string_view key : {"XDG_DESKTOP_DIR", "XDG_DOCUMENTS_DIR", "XDG_PICTURES_DIR", "XDG_DOWNLOAD_DIR"})
    if (auto folder = user_dirs_value(text, key, home); folder && !folder->is_absolute()) __builtin_trap();
}

void machine_id(std::string_view text) {
  auto id = physical_device_id_from_machine_id(text);
  if (!id) return;
  if (id->size() != 36 || (*id)[14] != '4') __builtin_trap();
  for (char c : *id)
    if (c >= 'A' && c <= 'Z') __builtin_trap();
}

void local_key(std::string_view key) {
  for (bool prefix : {false, true}) {
    if (!is_valid_local_key(key, prefix)) continue;
    if (key.starts_with('/') || key.find('\0') != std::string_view::npos) __builtin_trap();
    // No part of an accepted key climbs out of the storage's folder.
    for (std::size_t start = 0; start <= key.size();) {
      std::size_t end = key.find('/', start);
      if (end == std::string_view::npos) end = key.size();
      if (key.substr(start, end - start) == "..") __builtin_trap();
      start = end + 1;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      store(text);
      break;
    case 1:
      (void)autostart_entry_switched_on(text);
      break;
    case 2:
      user_dirs(text);
      break;
    case 3:
      machine_id(text);
      break;
    case 4:
      local_key(text);
      break;
  }
  return 0;
}
