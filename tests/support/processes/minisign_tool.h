#pragma once
// Keys and signatures made with Debian's `minisign`, as a release is signed:
//
//   auto keys = MinisignTool::generate();             // minisign -G -W
//   updater settings: .pubkey = keys.pubkey_setting()  // Base64 of the public key file
//   auto sig = keys.sign(package, "version:1.2.0");   // minisign -S -t ... (-l: legacy)
//   manifest signature: base64_encode(sig)
#include <memory>
#include <string>
#include <string_view>

#include "support/files/temp_dir.h"

namespace vm::test {

class MinisignTool {
 public:
  // A new key pair without a password.
  static MinisignTool generate();

  // The public key file as the updater's setting: its whole text in Base64.
  std::string pubkey_setting() const;
  // The signature file's text of `content`. Legacy signs the content itself ("Ed"), else its
  // BLAKE2b-512 digest ("ED").
  std::string sign(std::string_view content, std::string_view trusted_comment, bool legacy = false) const;

 private:
  MinisignTool() : dir_(std::make_unique<TempDir>()) {}
  std::unique_ptr<TempDir> dir_;
};

// Runs a command line through the shell; throws with the line when it fails.
void run_tool(const std::string& command_line);

}  // namespace vm::test
