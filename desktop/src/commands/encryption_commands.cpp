/*
 * Carries the data-encryption key between the service's encrypted copies and the key cell in
 * memory. Set-up and both unlocks obtain a key and pass it through keep_unlocked, the one place
 * here that writes the cell. The change after recovery and the making of recovery keys take the
 * key from the cell, and so fail while it is locked. An ordinary password change recovers the key
 * from the service's copy with the current password instead.
 */
#include "commands/encryption_commands.h"

#include <mutex>

#include "api_types/encryption.h"
#include "applications/user/account_services.h"
#include "commands/jobs/scheduler_control.h"
#include "domain/dek.h"
#include "log/log.h"

namespace vm::desktop {
namespace {

constexpr std::string_view kEncryptionCommandsLog = "desktop_lib::commands";

const HttpEncryptedDekApi& key_copies(const App& app) { return app.state.services->encrypted_dek_api; }

// Derives the sub-keys and puts both into the cell; nothing is written when that fails.
CommandResult<void> keep_unlocked(const App& app, SecretKey dek) {
  // Derived while `dek` is still here, as the set below moves it away. Key and sub-keys go in by a
  // single call, so the cell is not handed one without the other.
  auto derived = derive_keys(dek);
  if (!derived) return std::unexpected(command_error_from_core(derived.error()));
  app.state.keys->set(std::move(dek), std::move(*derived));
  return {};
}

CommandResult<void> setup_encryption(const App& app, api::SetupEncryptionRequest request) {
  log::Span span("setup_encryption");
  log::info(kEncryptionCommandsLog, "Setting up encryption (generating DEK)");
  // The service keeps the first set-up's copy and refuses the others: holding the cell
  // write inside the same turn leaves that key, and no other, unlocked.
  static std::mutex setups;
  // The mutex is shared by every call in the process. If A and B set up at once and A comes first,
  // A's key is stored and unlocked; B then gets the service's refusal and returns before
  // keep_unlocked, so A's key stays in the cell.
  std::lock_guard turn(setups);
  auto dek = setup_encryption_core(key_copies(app), request.password.view());
  if (!dek) return std::unexpected(command_error_from_core(dek.error()));
  if (auto kept = keep_unlocked(app, std::move(*dek)); !kept) return kept;
  // Without this the state would go on saying that set-up is required. The changed account has to
  // be put back through set; when there is no account, the set-up still counts as done.
  if (auto account = app.state.account->get()) {
    account->encryption_setup_required = false;
    app.state.account->set(std::move(account));
  }
  return {};
}

CommandResult<void> unlock_encryption(const App& app, api::UnlockEncryptionRequest request) {
  log::Span span("unlock_encryption");
  log::info(kEncryptionCommandsLog, "Unlocking encryption (decrypting DEK)");
  auto dek = unlock_dek(key_copies(app), request.password.view(), api::KeyType::Password);
  if (!dek) return std::unexpected(command_error_from_core(dek.error()));
  // From here on the unlock has succeeded, and nothing below returns an error.
  if (auto kept = keep_unlocked(app, dek->clone()); !kept) return kept;

  // Housekeeping that needs the key; neither failure undoes the unlock.
  if (auto stale = app.state.services->backup_job_api.abandon_stale(); !stale)
    log::warn(kEncryptionCommandsLog, "Failed to abandon stale backup jobs on unlock: " + stale.error().to_string());
  // Placed after the stale jobs are abandoned, so a backup begun here does not exist yet when they
  // are swept.
  start_auto_backup_if_ready(app);
  return {};
}

CommandResult<void> change_encryption_password(const App& app, api::ChangeEncryptionPasswordRequest request) {
  log::Span span("change_encryption_password");
  auto verified = verify_encryption_password(key_copies(app), request.current_password.view());
  // There are two layers to this answer. The outer one fails when the check could not be carried
  // out; an empty inner one means that it ran and the password did not fit, which gets a text of
  // its own.
  if (!verified) return std::unexpected(command_error_from_core(verified.error()));
  if (!*verified) return std::unexpected(command_error_from_string("Current password is incorrect."));
  // The double dereference reaches the key that the check recovered. Only the service's copy is
  // renewed: the cell is neither read nor written, so the command also works while the app is
  // locked.
  if (auto changed = change_encryption_password_core(key_copies(app), **verified, request.new_password.view());
      !changed)
    return std::unexpected(command_error_from_core(changed.error()));
  log::info(kEncryptionCommandsLog, "Encryption password changed");
  return {};
}

CommandResult<void> change_password_after_recovery(const App& app, api::ChangePasswordAfterRecoveryRequest request) {
  log::Span span("change_password_after_recovery");
  // The key in the cell stands in for the current password, which someone coming from a recovery
  // key may no longer know.
  auto dek = app.state.keys->dek();
  if (!dek) return std::unexpected(CommandError::locked(kKeysLockedShortText));
  if (auto changed = change_encryption_password_core(key_copies(app), *dek, request.new_password.view()); !changed)
    return std::unexpected(command_error_from_core(changed.error()));
  log::info(kEncryptionCommandsLog, "Password changed after recovery");
  return {};
}

CommandResult<void> unlock_with_recovery_key(const App& app, api::UnlockWithRecoveryKeyRequest request) {
  log::Span span("unlock_with_recovery_key");
  log::info(kEncryptionCommandsLog, "Attempting DEK unlock via recovery key");
  auto dek = unlock_dek_via_recovery(key_copies(app), request.recovery_key.view());
  if (!dek) return std::unexpected(command_error_from_core(dek.error()));
  // A key recovered this way enters the cell exactly as one unlocked by password does, so later
  // commands see no difference.
  if (auto kept = keep_unlocked(app, std::move(*dek)); !kept) return kept;
  log::info(kEncryptionCommandsLog, "DEK unlocked via recovery key");
  start_auto_backup_if_ready(app);
  return {};
}

CommandResult<bool> has_recovery_key(const App& app) {
  log::Span span("has_recovery_key");
  // Only the presence of the copy matters. It is not decrypted, so the question can be answered
  // while the app is locked.
  auto copy = key_copies(app).get(api::KeyType::Recovery);
  if (copy) return true;
  const ApiClientError& why = copy.error();
  // The kind is tested first, so api_error() is read only for an error that came from the API.
  // Only its NotFound means "no recovery key"; a connection failure, say, is reported and not
  // mistaken for a no.
  if (why.kind() == ApiClientError::Kind::Api && why.api_error().kind == api::ApiError::Kind::NotFound) return false;
  return std::unexpected(command_error_from_api(why));
}

// export_recovery_key and rotate_recovery_key: a new recovery key replaces the service's
// copy. One at a time, so the text handed out last is the one that unlocks.
CommandResult<api::ExportRecoveryKeyResponse> new_recovery_key(const App& app, std::string_view done) {
  auto dek = app.state.keys->dek();
  if (!dek) return std::unexpected(CommandError::locked(kKeysLockedShortText));
  static std::mutex generations;
  // Because the mutex belongs to this shared helper, an export and a rotation wait for each other
  // too, not just for their own kind.
  std::lock_guard turn(generations);
  auto text = generate_recovery_key(key_copies(app), *dek);
  if (!text) return std::unexpected(command_error_from_core(text.error()));
  log::info(kEncryptionCommandsLog, done);
  return api::ExportRecoveryKeyResponse{SecretText(text->view())};
}

// Differs from a rotation only in what is logged. A recovery key written down earlier is
// superseded in both cases.
CommandResult<api::ExportRecoveryKeyResponse> export_recovery_key(const App& app) {
  log::Span span("export_recovery_key");
  return new_recovery_key(app, "Recovery key exported");
}

CommandResult<api::ExportRecoveryKeyResponse> rotate_recovery_key(const App& app) {
  log::Span span("rotate_recovery_key");
  return new_recovery_key(app, "Recovery key rotated");
}

}  // namespace

// Commands with input take it as one object named "request"; the last three take only the app.
void register_encryption_commands(CommandTable& table) {
  table.add("setup_encryption", setup_encryption, arg<api::SetupEncryptionRequest>("request"));
  table.add("unlock_encryption", unlock_encryption, arg<api::UnlockEncryptionRequest>("request"));
  table.add("change_encryption_password", change_encryption_password,
            arg<api::ChangeEncryptionPasswordRequest>("request"));
  table.add("change_password_after_recovery", change_password_after_recovery,
            arg<api::ChangePasswordAfterRecoveryRequest>("request"));
  table.add("unlock_with_recovery_key", unlock_with_recovery_key, arg<api::UnlockWithRecoveryKeyRequest>("request"));
  table.add("has_recovery_key", has_recovery_key);
  table.add("export_recovery_key", export_recovery_key);
  table.add("rotate_recovery_key", rotate_recovery_key);
}

}  // namespace vm::desktop
