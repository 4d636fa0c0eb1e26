#pragma once
// The get limit of a cloud storage, checked the same way for each kind: an object of exactly
// 16 MiB comes back; one byte more, or far more with or without a declared length, is
// refused with the storage's "object is larger than the 16 MiB a download may hold", and
// the adaptor stops reading soon after the limit.
#include <functional>
#include <string_view>

#include "doubles/common/flood_reply.h"
#include "ports/storage.h"

namespace vm::test {

// `serve` makes the next get answer with the flood given; `get` is that get. `storage`
// names the kind in the refusal ("s3", "Google Drive", ...).
void expect_get_limit(const std::function<void(const Flood&)>& serve, const std::function<StorageResult<Bytes>()>& get,
                      std::string_view storage);

}  // namespace vm::test
