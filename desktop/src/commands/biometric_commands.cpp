/*
 * Keeps two halves that are useless apart: a random device key in the platform's vault, and the
 * data-encryption key wrapped under it in a local store. Enabling takes the unlocked key out of
 * the app's key state and writes both halves, the vault first. Unlocking walks the same path back,
 * vault then store, and ends by putting the key and its derived keys into that state. Disabling
 * clears both halves. The commands share nothing in memory except the app they are given, and are
 * reached through the registration at the end.
 */
#include "commands/biometric_commands.h"

#include "api_types/base64.h"
#include "api_types/encrypted_data.h"
#include "api_types/encryption.h"
#include "commands/jobs/scheduler_control.h"
#include "domain/dek.h"
#include "log/log.h"

namespace vm::desktop {
namespace {

constexpr std::string_view kBiometricCommandsLog = "desktop_lib::commands";

// The wrapped key as the store keeps it: the two byte fields as arrays of numbers, so it is
// not mistaken for the service's Base64 form.
struct DekBlob {
  Bytes nonce;
  Bytes ciphertext;
  // Enabling leaves this at its default, so the written copy names Aes256Gcm.
  EncryptionAlgorithm algorithm = EncryptionAlgorithm::Aes256Gcm;
  bool operator==(const DekBlob&) const = default;
};
VM_JSON_RECORD(DekBlob, field("nonce", &Self::nonce), field("ciphertext", &Self::ciphertext),
               field("algorithm", &Self::algorithm))

CommandError refusal(std::string_view what, std::string_view why) {
  // `what` already ends in a colon and a space, so the two parts are joined as they are.
  return command_error_from_string(std::string(what) + std::string(why));
}

// A computer that cannot verify anyone is a normal reply with is_available false; the rejection is
// kept for a status query that itself failed.
CommandResult<api::BiometricStatusResponse> is_biometric_available(const App& app) {
  log::Span span("is_biometric_available");
  auto status = app.shell.biometric_vault->status();
  if (!status) return std::unexpected(refusal("Biometry status check failed: ", status.error()));
  return api::BiometricStatusResponse{status->is_available, status->biometry_type};
}

// Answers from the stored flag alone and does not ask the vault. A store that cannot be opened, a
// missing flag and a flag that is not a boolean all read as false, so this command never rejects.
CommandResult<bool> is_biometric_enabled(const App& app) {
  log::Span span("is_biometric_enabled");
  auto store = app.shell.stores->open(kBiometricStore);
  if (!store) return false;
  auto enabled = (*store)->get(kBiometricEnabledKey);
  return enabled && enabled->is_bool() && enabled->as_bool();
}

// The checks that can refuse (key unlocked, platform able to verify, account signed in) come
// before the first write, so such a refusal leaves the vault and the store as they were.
CommandResult<void> enable_biometric_unlock(const App& app) {
  log::Span span("enable_biometric_unlock");
  auto dek = app.state.keys->dek();
  if (!dek) return std::unexpected(CommandError::locked(kKeysLockedShortText));
  // Without anything to verify the user, the vault's key would be handed to whoever asks.
  auto status = app.shell.biometric_vault->status();
  if (!status) return std::unexpected(refusal("Biometry status check failed: ", status.error()));
  if (!status->is_available)
    return std::unexpected(command_error_from_string("Biometric unlock is not available on this computer."));
  auto user = app.state.user_id->get();
  if (!user) return std::unexpected(command_error_from_string("Biometric unlock needs a signed-in account."));

  // A new device key is made on each enabling, so the copy wrapped below opens only with the vault
  // entry written in this same run.
  SecretKey device_key = generate_key();
  auto wrapped = wrap_dek(*dek, device_key.span());
  if (!wrapped)
    return std::unexpected(refusal("Failed to encrypt DEK with biometric key: ", wrapped.error().to_string()));
  // The vault entry is text, hence the encoding: 32 key bytes become 44 characters, padding
  // included. Unlocking decodes it with the strict decoder.
  std::string encoded = base64_encode(device_key.span());
  SecretString vault_data = SecretString::adopt(encoded);
  if (auto written = app.shell.biometric_vault->write(kVaultDomain, kVaultEntry, vault_data); !written)
    return std::unexpected(refusal("Failed to store biometric key in keychain: ", written.error()));

  // The record is stored as a JSON string inside the store, not as a nested object; unlocking
  // therefore checks for a string and parses it a second time.
  std::string blob = json::to_json(DekBlob{.nonce = wrapped->nonce, .ciphertext = wrapped->ciphertext});
  auto store = app.shell.stores->open(kBiometricStore);
  if (!store) return std::unexpected(refusal("Failed to open biometric store: ", store.error()));
  (*store)->set(kBiometricDekKey, json::Value(std::move(blob)));
  (*store)->set(kBiometricUserIdKey, json::Value(user->to_string()));
  (*store)->set(kBiometricEnabledKey, json::Value(true));
  if (auto saved = (*store)->save(); !saved)
    return std::unexpected(refusal("Failed to save biometric store: ", saved.error()));
  log::info(kBiometricCommandsLog, "Biometric unlock enabled");
  return {};
}

// Removes as much as it can (the vault entry, then the copy and the flag) and reports the
// first failure; a vault without an entry is not one.
CommandResult<void> disable_biometric_unlock(const App& app) {
  log::Span span("disable_biometric_unlock");
  // Holds the first failure while the later steps still run. If both the vault removal and the
  // save fail, the caller sees the vault's message.
  std::optional<CommandError> failed;
  if (auto removed = app.shell.biometric_vault->remove(kVaultDomain, kVaultEntry); !removed)
    failed = refusal("Failed to remove biometric key from keychain: ", removed.error());
  auto store = app.shell.stores->open(kBiometricStore);
  if (!store) {
    if (!failed) failed = refusal("Failed to open biometric store: ", store.error());
  } else {
    (*store)->remove(kBiometricDekKey);
    (*store)->remove(kBiometricUserIdKey);
    (*store)->set(kBiometricEnabledKey, json::Value(false));
    // The save sits in the initializer, so it runs even after an earlier failure; `!failed`
    // decides only whether its error is recorded.
    if (auto saved = (*store)->save(); !saved && !failed)
      failed = refusal("Failed to save biometric store: ", saved.error());
  }
  if (failed) return std::unexpected(std::move(*failed));
  log::info(kBiometricCommandsLog, "Biometric unlock disabled");
  return {};
}

// Each step can refuse, and the key state is touched only at the very end, so a failed unlock
// leaves the app's keys unchanged.
CommandResult<void> biometric_unlock(const App& app) {
  log::Span span("biometric_unlock");
  auto data = app.shell.biometric_vault->read_verified(kVaultDomain, kVaultEntry, "Unlock your Vaultmere encryption");
  if (!data) return std::unexpected(refusal("Biometric authentication failed: ", data.error()));
  auto decoded = base64_decode_strict(data->view());
  if (!decoded) return std::unexpected(refusal("Invalid biometric key encoding: ", decoded.error()));
  auto device_key = SecretKey::from_bytes(*decoded);
  // Wiped before the length check below, so the decoded bytes are cleared on the refusal path too.
  secure_wipe(decoded->data(), decoded->size());
  if (!device_key) return std::unexpected(command_error_from_string("Invalid biometric key length."));

  auto store = app.shell.stores->open(kBiometricStore);
  if (!store) return std::unexpected(refusal("Failed to open biometric store: ", store.error()));
  auto blob = (*store)->get(kBiometricDekKey);
  if (!blob || !blob->is_string())
    return std::unexpected(command_error_from_string("No biometric DEK blob found in local store."));
  // The copy is this computer's, not the account's: only the account that enabled it may
  // use it.
  auto user = app.state.user_id->get();
  if (!user) return std::unexpected(command_error_from_string("Biometric unlock needs a signed-in account."));
  auto owner = (*store)->get(kBiometricUserIdKey);
  // Compared as text, in the same to_string form that enabling wrote; a missing or non-text owner
  // is refused like a different one.
  if (!owner || !owner->is_string() || owner->as_string() != user->to_string())
    return std::unexpected(command_error_from_string("Biometric unlock was enabled for another account."));

  auto parsed = json::from_json_text<DekBlob>(blob->as_string());
  if (!parsed) return std::unexpected(refusal("Failed to parse encrypted DEK blob: ", parsed.error().to_string()));
  auto dek = unwrap_dek_with_device_key(device_key->span(), EncryptedData{parsed->nonce, parsed->ciphertext});
  // The device key has done its work once the unwrap returns, so it is dropped before the result
  // is looked at, whether that succeeded or not.
  device_key.reset();
  if (!dek) return std::unexpected(refusal("Failed to decrypt DEK with biometric key: ", dek.error().to_string()));
  // Derivation can fail as well, so it comes before the state is set: the key is never stored
  // without its derived keys.
  auto derived = derive_keys(*dek);
  if (!derived) return std::unexpected(command_error_from_core(derived.error()));
  app.state.keys->set(std::move(*dek), std::move(*derived));
  log::info(kBiometricCommandsLog, "DEK unlocked via biometric authentication");
  // Comes after the keys are set, since the scheduler is handed the same app and its state.
  start_auto_backup_if_ready(app);
  return {};
}

}  // namespace

// These names are the strings the commands are called by. None of the functions takes more than
// the app, so no parameters are declared.
void register_biometric_commands(CommandTable& table) {
  table.add("is_biometric_available", is_biometric_available);
  table.add("is_biometric_enabled", is_biometric_enabled);
  table.add("enable_biometric_unlock", enable_biometric_unlock);
  table.add("disable_biometric_unlock", disable_biometric_unlock);
  table.add("biometric_unlock", biometric_unlock);
}

}  // namespace vm::desktop
