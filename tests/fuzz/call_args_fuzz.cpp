// Random bytes as the argument object of a window's call, read as the router reads it:
// once into members, then argument by argument with the types the commands declare. A
// member the reader kept must be a whole JSON value; an argument read must write JSON that
// reads back; a refused argument must say why.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/auth.h"
#include "api_types/backup_config.h"
#include "api_types/common.h"
#include "api_types/job_requests.h"
#include "api_types/storage_commands.h"
#include "api_types/tray.h"
#include "api_types/uuid.h"
#include "commands/plumbing/call_args.h"

namespace {

using namespace vm;
using namespace vm::desktop;

template <class T>
void read(const CallArgs& args, std::string_view key) {
  auto value = detail::read_arg<T>("probe", key, args);
  if (!value) {
    if (!value.error().starts_with("invalid args `" + std::string(key) + "` for command `probe`: ")) __builtin_trap();
    return;
  }
  if (!detail::read_back<T>(json::to_json(*value))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CallArgs args = CallArgs::parse(SecretString(text));
  for (std::string_view key : {"request", "label", "limit", "id", "configs", "cursor", "interval_minutes"}) {
    auto raw = args.find(key);
    if (raw && args.refusal()) __builtin_trap();
    if (raw && !json::from_json_text<json::Value>(*raw)) __builtin_trap();
  }
  read<api::LoginRequest>(args, "request");
  read<api::StartRestoreRequest>(args, "request");
  read<api::CreateBackupConfigUiRequest>(args, "request");
  read<std::string>(args, "label");
  read<std::optional<std::int64_t>>(args, "limit");
  read<std::int32_t>(args, "limit");
  read<Uuid>(args, "id");
  read<std::vector<api::TrayConfigItem>>(args, "configs");
  read<std::optional<api::ByteString>>(args, "cursor");
  read<std::uint64_t>(args, "interval_minutes");
  return 0;
}
