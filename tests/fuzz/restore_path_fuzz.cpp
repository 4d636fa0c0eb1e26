// Random bytes as a restored file's recorded path and its configuration's source folder
// (separated by the first line feed; the first byte picks the check): what the checks let
// through is a relative path of plain segments, so it cannot leave the place chosen for it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "applications/restore/restore_destination.h"

namespace {

const vm::Uuid kUser = *vm::Uuid::parse("0190f0c2-7a3b-7c4d-8e5f-0123456789ab");

void expect_plain_segments(std::string_view relative, bool backslash_separates) {
  if (relative.empty()) __builtin_trap();
  for (std::size_t start = 0;;) {
    std::size_t end = relative.find('/', start);
    std::string_view segment = relative.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos)
      __builtin_trap();
    if (backslash_separates && segment.find('\\') != std::string_view::npos) __builtin_trap();
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto lf = rest.find('\n');
  std::string_view file = rest.substr(0, lf);
  std::string_view source = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
  switch (data[0] % 3) {
    case 0:
    case 1: {
      bool backslash = data[0] % 3 == 1;
      if (auto relative = vm::restore_relative_path(file, source, backslash))
        expect_plain_segments(*relative, backslash);
      break;
    }
    case 2: {
      const std::string prefix = "vaultmere-restored/" + kUser.to_string() + "/";
      auto key = vm::check_restore_relative_path(kUser, file, source);
      if (!key) break;
      if (!key->starts_with(prefix)) __builtin_trap();
      expect_plain_segments(std::string_view(*key).substr(prefix.size()), true);
      auto other = vm::keep_both_remote_key(*key, static_cast<std::uint32_t>(size));
      if (!other.starts_with(prefix)) __builtin_trap();
      break;
    }
  }
  return 0;
}
