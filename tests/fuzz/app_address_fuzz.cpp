// Random bytes as an address the page navigates to or requests on the program's own scheme.
// The window's navigation check and the scheme's handler both read it through app_address:
// what it gives is a request path the handler reads back the same from the app's own
// origin, and it gives one exactly for the app's origin followed by nothing, a path, a query
// or a fragment, in printable ASCII.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/app_address.h"

namespace {

constexpr std::string_view kOrigin = "vaultmere://localhost";

bool printable(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte >= 0x7f) return false;
  }
  return true;
}

bool starts_with_origin(std::string_view uri) {
  if (uri.size() < kOrigin.size()) return false;
  for (std::size_t i = 0; i < kOrigin.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kOrigin[i]) return false;
  }
  return uri.size() == kOrigin.size() || std::string_view("/?#").contains(uri[kOrigin.size()]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view uri(reinterpret_cast<const char*>(data), size);
  auto path = vm::desktop::app_address(uri);
  if (path.has_value() != (printable(uri) && starts_with_origin(uri))) __builtin_trap();
  if (!path) return 0;
  if (path->empty() || path->front() != '/' || path->contains('#') || !printable(*path)) __builtin_trap();
  if (vm::desktop::app_address(std::string(kOrigin) + *path) != path) __builtin_trap();
  return 0;
}
