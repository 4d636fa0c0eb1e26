// Random bytes as the body of a ListObjectsV2 or ListMultipartUploads reply: the listing is
// refused, or every key it gives is UTF-8 text (and every upload has its id).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adapters/storage/s3/s3_client.h"
#include "domain/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  if (auto keys = vm::s3::parse_list_keys(xml))
    for (const auto& key : *keys)
      if (!vm::is_valid_utf8(key)) __builtin_trap();
  if (auto objects = vm::s3::parse_list_objects(xml))
    for (const auto& object : *objects)
      if (!vm::is_valid_utf8(object.key)) __builtin_trap();
  if (auto uploads = vm::s3::parse_multipart_uploads(xml))
    for (const auto& upload : *uploads)
      if (!vm::is_valid_utf8(upload.key) || upload.upload_id.empty()) __builtin_trap();
  return 0;
}
