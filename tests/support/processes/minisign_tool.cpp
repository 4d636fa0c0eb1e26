#include "support/processes/minisign_tool.h"

#include <cstdlib>
#include <stdexcept>

#include "api_types/base64.h"

namespace vm::test {
namespace {

// Paths of a TempDir hold no character the shell treats specially; quoting keeps it so.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace

void run_tool(const std::string& command_line) {
  if (std::system((command_line + " </dev/null >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("failed: " + command_line);
}

MinisignTool MinisignTool::generate() {
  MinisignTool tool;
  run_tool("minisign -G -W -p " + quoted(*tool.dir_ / "key.pub") + " -s " + quoted(*tool.dir_ / "key.sec"));
  return tool;
}

std::string MinisignTool::pubkey_setting() const { return base64_encode(read_file(*dir_ / "key.pub")); }

std::string MinisignTool::sign(std::string_view content, std::string_view trusted_comment, bool legacy) const {
  auto file = dir_->write("signed", content);
  std::filesystem::remove(*dir_ / "signed.minisig");
  // The comment goes through the shell: no single quotes in it.
  run_tool("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(*dir_ / "key.sec") + " -m " +
           quoted(file) + " -t '" + std::string(trusted_comment) + "' -x " + quoted(*dir_ / "signed.minisig"));
  return read_file(*dir_ / "signed.minisig");
}

}  // namespace vm::test
