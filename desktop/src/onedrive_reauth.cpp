/*
 * Renews the sign-in of a stored OneDrive storage in one pass: fetch the encrypted configuration,
 * decrypt it, sign in through the browser with the application id and tenant found inside, compare
 * the accounts, then encrypt the merged credentials and send them back. Each step returns early
 * when it fails. `service.reauth` is the last call, so an earlier failure leaves the configuration
 * at the service as it was.
 */
#include "onedrive_reauth.h"

#include <cstdlib>

#include "api_types/json/json.h"
#include "domain/encryption.h"
#include "domain/hash.h"
#include "log/log.h"

namespace vm::desktop {
namespace {

constexpr std::string_view kTarget = "desktop_lib::commands";

// Borrows the bytes instead of copying them, so no second plain copy of the secret is made here.
// The view is valid only while `bytes` lives.
std::string_view as_text(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

CommandResult<api::ReauthRemoteStorageResponse> reauth_onedrive_storage(const Uuid& storage_id,
                                                                        std::optional<SecretKey> dek,
                                                                        const HttpRemoteStorageApi& service,
                                                                        const Opener& opener,
                                                                        const MicrosoftSignInOptions& sign_in) {
  log::Span span("reauth_onedrive_storage", {{"storage_id", storage_id.to_string()}});
  log::info(kTarget, "Starting Microsoft OneDrive reauth for storage: " + storage_id.to_string());
  if (!dek)
    return std::unexpected(
        command_error_from_string("Encryption not unlocked. Please enter your encryption password first."));

  auto stored = service.get(storage_id);
  if (!stored) return std::unexpected(command_error_from_string("Failed to fetch storage: " + stored.error().to_string()));

  auto encrypted = EncryptedData::from_base64(stored->storage.config);
  if (!encrypted)
    return std::unexpected(command_error_from_string("Failed to parse encrypted config: " + encrypted.error().to_string()));
  // One encryptor serves both directions: it opens the old configuration here and seals the new
  // one below, so the storage stays under the same key.
  auto encryptor = Encryptor::create(dek->span());
  if (!encryptor) return std::unexpected(command_error_from_core(encryptor.error()));
  auto plaintext = encryptor->decrypt_secret(*encrypted);
  if (!plaintext) return std::unexpected(command_error_from_core(plaintext.error()));
  auto credentials = json::from_json_bytes<api::StorageCredentials>(as_text(*plaintext));
  if (!credentials) return std::unexpected(command_error_from_json(credentials.error()));

  // The decrypted configuration decides the kind, before any listener or browser page.
  auto* old = std::get_if<api::OneDriveCredentials>(&credentials->value);
  // `old` points into `credentials`, which therefore has to stay alive and unchanged until the
  // renewed value has been built from it.
  if (!old) return std::unexpected(command_error_from_string("Storage is not Microsoft OneDrive — cannot reauth"));

  std::string redirect_uri = default_onedrive_redirect_uri(std::getenv("ONEDRIVE_REDIRECT_URI"));
  auto fresh = authorize_onedrive(opener, old->client_id, old->tenant, redirect_uri, sign_in);
  if (!fresh) return std::unexpected(std::move(fresh.error()));

  // The ids are compared only when both are present. Recorded "a" against a new "b" stops here; a
  // storage recorded without an id passes and takes the new one below. A field the sign-in leaves
  // out keeps its recorded value.
  if (old->microsoft_user_id && fresh->microsoft_user_id && *old->microsoft_user_id != *fresh->microsoft_user_id)
    return std::unexpected(command_error_from_string(
        "Different Microsoft account detected. Expected account: " + old->microsoft_user_email.value_or("unknown") +
        " but got: " + fresh->microsoft_user_email.value_or("unknown") +
        ". Please sign in with the same OneDrive account to prevent restore failures."));

  // The stored tenant stays as it was, even when blank and the sign-in used "common".
  api::StorageCredentials renewed{api::OneDriveCredentials{
      .client_id = old->client_id,
      .tenant = old->tenant,
      .refresh_token = std::move(fresh->refresh_token),
      .microsoft_user_id = fresh->microsoft_user_id ? std::move(fresh->microsoft_user_id) : old->microsoft_user_id,
      .microsoft_user_email =
          fresh->microsoft_user_email ? std::move(fresh->microsoft_user_email) : old->microsoft_user_email}};
  std::string json_text = json::to_json(renewed);
  auto sealed = encryptor->encrypt(as_bytes(json_text));
  // The text holds the refresh token in the clear. It is wiped before the result of the encryption
  // is checked, so the failing path clears it too.
  wipe_string(json_text);
  if (!sealed) return std::unexpected(command_error_from_core(sealed.error()));

  auto reply = service.reauth({.id = storage_id, .config = sealed->to_base64()});
  if (!reply) return std::unexpected(command_error_from_string("Failed to reauth storage: " + reply.error().to_string()));
  if (!reply->success) {
    log::warn(kTarget, "Microsoft OneDrive storage reauth not accepted by the service",
              {{"storage_id", storage_id.to_string()}});
    return std::unexpected(command_error_from_string("Failed to reauth storage: the service did not accept the new sign-in"));
  }
  log::info(kTarget, "Microsoft OneDrive storage reauth successful");
  return std::move(*reply);
}

}  // namespace vm::desktop
