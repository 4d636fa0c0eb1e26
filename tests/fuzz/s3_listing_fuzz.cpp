// Random bytes as the body of a ListObjectsV2 reply: the listing is refused, or every key it
// gives is UTF-8 text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adapters/storage/s3/s3_client.h"
#include "domain/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto keys = vm::s3::parse_list_keys(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!keys) return 0;
  for (const auto& key : *keys)
    if (!vm::is_valid_utf8(key)) __builtin_trap();
  return 0;
}
