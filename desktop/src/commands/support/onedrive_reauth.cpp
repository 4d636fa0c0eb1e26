/*
 * Renews the sign-in of a stored OneDrive storage. The stored credentials are fetched and opened
 * with the caller's key, a browser sign-in supplies a fresh refresh token, and old and new values
 * are merged and sent back to the service. Each step ends the call with its own error, so nothing
 * is sent until the kind of storage and the account have been checked. The encryptor that arrives
 * with the fetched credentials is used again for the sending step.
 */
#include "commands/support/onedrive_reauth.h"

#include <cstdlib>

#include "commands/support/stored_storage_credentials.h"
#include "log/log.h"

namespace vm::desktop {
namespace {

constexpr std::string_view kTarget = "desktop_lib::commands";

}  // namespace

CommandResult<api::ReauthRemoteStorageResponse> reauth_onedrive_storage(const Uuid& storage_id,
                                                                        std::optional<SecretKey> dek,
                                                                        const HttpRemoteStorageApi& service,
                                                                        const Opener& opener,
                                                                        const MicrosoftSignInOptions& sign_in) {
  log::Span span("reauth_onedrive_storage", {{"storage_id", storage_id.to_string()}});
  log::info(kTarget, "Starting Microsoft OneDrive reauth for storage: " + storage_id.to_string());
  // Checked before the first request, because the stored credentials cannot be read without the
  // key; it also makes the plain dereference of dek below valid.
  if (!dek)
    return std::unexpected(
        command_error_from_string("Encryption not unlocked. Please enter your encryption password first."));

  auto stored = fetch_stored_credentials(service, storage_id, *dek);
  if (!stored) return std::unexpected(std::move(stored.error()));

  // The decrypted configuration decides the kind, before any listener or browser page.
  auto* old = std::get_if<api::OneDriveCredentials>(&stored->credentials.value);
  // The pointer is null for every other kind of storage. It points into `stored`, which must
  // therefore stay alive and unmoved until the renewed credentials are built.
  if (!old) return std::unexpected(command_error_from_string("Storage is not Microsoft OneDrive — cannot reauth"));

  std::string redirect_uri = default_onedrive_redirect_uri(std::getenv("ONEDRIVE_REDIRECT_URI"));
  auto fresh = authorize_onedrive(opener, old->client_id, old->tenant, redirect_uri, sign_in);
  if (!fresh) return std::unexpected(std::move(fresh.error()));

  // Accounts are compared only when both ids are known: stored "A" against fresh "B" stops here,
  // while no stored id against fresh "B" passes and "B" is then saved. This has to come before the
  // sending step, which would replace the old refresh token.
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
  // An id or email that the sign-in did not bring was filled from the old credentials above, so a
  // later reauth can still compare accounts.
  auto reply = send_renewed_credentials(service, storage_id, stored->encryptor, renewed);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // A reply can arrive and still say no, so this is a second failure case beside the failed call
  // above.
  if (!reply->success) {
    log::warn(kTarget, "Microsoft OneDrive storage reauth not accepted by the service",
              {{"storage_id", storage_id.to_string()}});
    return std::unexpected(command_error_from_string("Failed to reauth storage: the service did not accept the new sign-in"));
  }
  log::info(kTarget, "Microsoft OneDrive storage reauth successful");
  return std::move(*reply);
}

}  // namespace vm::desktop
