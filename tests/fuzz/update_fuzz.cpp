// Random bytes into the readers an update goes through before anything is installed. The
// first byte picks the reader, the rest is its text: the build's public key, a signature
// file, the release manifest, a semantic version (two, split at the first line feed), the
// signature's trusted comment.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/semantic_version.h"
#include "updates/minisign.h"
#include "updates/release_manifest.h"

namespace {

using namespace vm::desktop;
using config::SemanticVersion;

void versions(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  std::string_view second = first.size() < text.size() ? text.substr(first.size() + 1) : std::string_view();
  auto a = SemanticVersion::parse(first);
  if (!a) return;
  auto again = SemanticVersion::parse(a->to_string());
  if (!again || *again != *a || again->to_string() != a->to_string()) __builtin_trap();
  auto b = SemanticVersion::parse(second);
  if (!b) return;
  if ((*a < *b) != (*b > *a) || ((*a <=> *b) == 0) != ((*b <=> *a) == 0)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const SemanticVersion current = SemanticVersion::parse("1.0.0").value();
  switch (data[0] % 5) {
    case 0:
      (void)parse_minisign_public_key(text);
      break;
    case 1: {
      auto signature = parse_minisign_signature(text);
      if (!signature) break;
      // Whatever the file holds, it verifies with no key it was not made by.
      MinisignPublicKey key;
      key.key_id = signature->key_id;
      const std::uint8_t message[] = {'x'};
      if (verify_minisign(key, *signature, message)) __builtin_trap();
      (void)signed_comment_fault(signature->trusted_comment, "1.2.0");
      break;
    }
    case 2: {
      auto update = read_release_manifest(text, current, "1.0.0");
      if (!update || !*update) break;
      auto offered = SemanticVersion::parse((*update)->version);
      if (!offered || *offered <= current || (*update)->current_version != "1.0.0") __builtin_trap();
      break;
    }
    case 3:
      versions(text);
      break;
    case 4:
      if (!signed_comment_fault(text, "1.2.0") && !text.contains("version:1.2.0")) __builtin_trap();
      break;
  }
  return 0;
}
