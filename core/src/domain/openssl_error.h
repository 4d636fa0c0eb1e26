#pragma once
// The text of OpenSSL's oldest queued error (the queue is cleared), or `fallback` when the
// library queued none.
#include <string>
#include <string_view>

namespace vm {

std::string take_openssl_error(std::string_view fallback);

}  // namespace vm
