// Random bytes as the path of a page's request on the program's own scheme. Every request
// is answered, and answered from the table: the asset the path names, or the page. A path
// must never hold up the window's main loop, so a run that hangs is a fault (-timeout).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "config/asset_serving.h"
#include "log/log.h"

namespace {

using namespace vm::desktop::config;

// Brotli of the two files, and a third entry that does not decode.
constexpr std::uint8_t kBlob[] = {
    // "/assets/app.js": console.log("v")\n
    0x21, 0x40, 0x00, 0x04, 0x63, 0x6f, 0x6e, 0x73, 0x6f, 0x6c, 0x65, 0x2e, 0x6c, 0x6f, 0x67, 0x28, 0x22, 0x76, 0x22,
    0x29, 0x0a, 0x03,
    // "/broken.css"
    0xde, 0xad, 0xbe, 0xef,
    // "/index.html": <!doctype html><title>v</title><script src="/assets/app.js"></script>
    0xa1, 0x20, 0x02, 0xc0, 0x60, 0x9c, 0x2e, 0x91, 0xbd, 0xd2, 0x9b, 0xf2, 0x25, 0x0c, 0xae, 0x78, 0xec, 0x60, 0x03,
    0x0e, 0x5c, 0x4a, 0x6c, 0xa3, 0x08, 0x87, 0x0d, 0x38, 0x90, 0x20, 0x5e, 0xfc, 0x41, 0x2f, 0x9b, 0x0b, 0xb1, 0xf0,
    0x3f, 0xfa, 0x1a};
constexpr AssetEntry kEntries[] = {
    {"/assets/app.js", 0, 22, 17},
    {"/broken.css", 22, 4, 10},
    {"/index.html", 26, 41, 69},
};
constexpr std::string_view kCommon[] = {"'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='"};
constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self'; style-src 'self'";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const AssetTable table(kBlob, kEntries, kCommon, {});
  static const auto page = table.lookup_asset("/index.html").value();
  static const auto script = table.lookup_asset("/assets/app.js").value();
  vm::log::ScopedCapture quiet;
  std::string_view path(reinterpret_cast<const char*>(data), size);
  auto response = serve_asset(table, kPolicy, path);
  if (response.status != 200) __builtin_trap();
  if (response.body != page && response.body != script) __builtin_trap();
  bool is_page = response.body == page;
  if (is_page != (response.content_type == "text/html")) __builtin_trap();
  if (is_page != response.content_security_policy.contains("'nonce-")) __builtin_trap();
  return 0;
}
