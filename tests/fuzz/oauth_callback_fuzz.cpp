// Random bytes as what a local connection sends a sign-in's listener: its request line, or
// a request target. Decoded values are UTF-8; a redirect is accepted only with the expected
// state, and one that ends the wait is never refused for its state.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/utf8.h"
#include "sign_in/oauth_callback.h"

namespace {

constexpr std::string_view kState = "Xq3_0-abcdefghijklmnopqrstuvwxyzABCDEFGHIJK";

bool refused_for_state(const vm::desktop::CommandError& e) {
  return e.message() == "No state in callback" || e.message() == "OAuth state mismatch — possible CSRF";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vm::desktop;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string target = request_target(input).value_or(std::string(input));
  if (auto pairs = query_pairs(target))
    for (const auto& [key, value] : *pairs)
      if (!vm::is_valid_utf8(decode_query_value(value))) __builtin_trap();
  bool own = is_own_redirect(target, "/callback", kState);
  for (auto parse : {parse_google_oauth_callback, parse_oauth_callback}) {
    auto callback = parse(target, kState);
    if (callback && callback->state != kState) __builtin_trap();
    if (own && !callback && refused_for_state(callback.error())) __builtin_trap();
  }
  return 0;
}
