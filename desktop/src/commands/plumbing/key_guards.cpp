/*
 * Copies a key, a key set or the device id out of its shared cell, or turns an empty cell into the
 * command's error: locked for keys, unregistered for the device. Each guard reads its cell once,
 * so the check and the returned value cannot disagree.
 */
#include "commands/plumbing/key_guards.h"

namespace vm::desktop {

CommandResult<SecretKey> require_dek(const App& app) {
  auto dek = app.state.keys->dek();
  if (!dek) return std::unexpected(CommandError::locked(kEncryptionLockedText));
  return std::move(*dek);
}

CommandResult<UnlockedKeys> require_unlocked_keys(const App& app) {
  auto keys = app.state.keys->get();
  if (!keys) return std::unexpected(CommandError::locked(kEncryptionLockedText));
  return std::move(*keys);
}

CommandResult<DerivedKeys> require_derived_keys(const App& app, std::string_view locked_text) {
  auto keys = app.state.keys->derived_keys();
  if (!keys) return std::unexpected(CommandError::locked(locked_text));
  return std::move(*keys);
}

CommandResult<Uuid> require_device_id(const App& app) {
  auto device = app.state.device_id->get();
  if (!device) return std::unexpected(CommandError::unregistered(kDeviceMissingText));
  return *device;
}

}  // namespace vm::desktop
