/*
 * Reads and writes one JSON record through the shell's key-value stores. Loading turns every
 * failure it meets into nothing, so a caller cannot tell a missing record from an unreadable one;
 * saving reports a failed open and a failed write with separate texts.
 */
#include "commands/jobs/auto_backup_settings.h"

namespace vm::desktop {

std::optional<api::AutoBackupSettings> load_auto_backup_settings(const Shell& shell) {
  auto store = shell.stores->open(kAutoBackupStore);
  if (!store) return std::nullopt;
  auto value = (*store)->get(kAutoBackupKey);
  if (!value) return std::nullopt;
  auto settings = json::from_value<api::AutoBackupSettings>(*value);
  if (!settings) return std::nullopt;
  return *settings;
}

CommandResult<void> save_auto_backup_settings(const Shell& shell, const api::AutoBackupSettings& settings) {
  auto store = shell.stores->open(kAutoBackupStore);
  if (!store) return std::unexpected(command_error_from_string("Failed to open auto-backup store: " + store.error()));
  // The record always writes; the conversion only makes its JSON form a value.
  (*store)->set(kAutoBackupKey, json::to_value(settings));
  // Success is reported only after this step, since setting the key gives no result to check.
  if (auto saved = (*store)->save(); !saved)
    return std::unexpected(command_error_from_string("Failed to save auto-backup store: " + saved.error()));
  return {};
}

}  // namespace vm::desktop
