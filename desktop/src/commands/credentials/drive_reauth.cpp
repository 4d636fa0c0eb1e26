/*
 * Runs the renewal of a drive storage's sign-in as one fixed sequence, with the differences
 * between drive kinds supplied as texts, member pointers and two functions. The stored credentials
 * are fetched first and stay alive throughout, because the sign-in, the account comparison and the
 * merge all read them. The encryptor that came with them is used again to send the result.
 */
#include "commands/credentials/drive_reauth.h"

#include "commands/credentials/storage_registration.h"
#include "commands/credentials/stored_storage_credentials.h"
#include "log/log.h"

namespace vm::desktop {
namespace {

constexpr std::string_view kDriveReauthLog = "desktop_lib::commands";

}  // namespace

template <class Credentials>
CommandResult<api::ReauthRemoteStorageResponse> reauth_drive_storage(const Uuid& storage_id,
                                                                     std::optional<SecretKey> dek,
                                                                     const HttpRemoteStorageApi& service,
                                                                     const DriveReauth<Credentials>& kind) {
  const std::string drive(kind.texts.drive);
  log::Span span(std::string(kind.texts.command), {{"storage_id", storage_id.to_string()}});
  log::info(kDriveReauthLog, "Starting " + drive + " reauth for storage: " + storage_id.to_string());
  if (!dek) return std::unexpected(CommandError::locked(kEncryptionLockedText));

  auto stored = fetch_stored_credentials(service, storage_id, *dek);
  if (!stored) return std::unexpected(std::move(stored.error()));

  // The decrypted configuration decides the kind, before any listener or browser page.
  auto* old = std::get_if<Credentials>(&stored->credentials.value);
  if (!old) return std::unexpected(command_error_from_string("Storage is not " + drive + " — cannot reauth"));

  auto fresh = kind.sign_in(*old);
  // A failed sign-in returns here with the storage's configuration on the service untouched.
  if (!fresh) return std::unexpected(std::move(fresh.error()));

  const Credentials& was = *old;
  Credentials& now = *fresh;
  // These are pointers to members, so `was.*id` and `now.*id` read the same field of the old and
  // the new credentials, whatever the drive kind calls it.
  const auto [id, email] = kind.account;
  // Accounts are compared by id, and only when both are known; the e-mails serve the message
  // alone. Stored "A" against fresh "B" is refused, while two equal ids pass even if the e-mail
  // has changed.
  if (was.*id && now.*id && *(was.*id) != *(now.*id))
    return std::unexpected(command_error_from_string(
        "Different " + std::string(kind.texts.provider) +
        " account detected. Expected account: " + (was.*email).value_or("unknown") +
        " but got: " + (now.*email).value_or("unknown") + ". " + std::string(kind.texts.same_account_advice)));

  // Taken out before `now` is handed to the merge, which may return credentials without any
  // account fields.
  auto now_id = std::move(now.*id);
  auto now_email = std::move(now.*email);
  Credentials merged = kind.merge(was, std::move(now));
  // With a stored id "A" and no fresh id, "A" is kept, so a later renewal still has an account to
  // compare with.
  merged.*id = now_id ? std::move(now_id) : was.*id;
  merged.*email = now_email ? std::move(now_email) : was.*email;
  api::StorageCredentials renewed{std::move(merged)};

  auto reply = send_renewed_credentials(service, storage_id, stored->encryptor, renewed);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The call can succeed while its body reports a refusal; that becomes an error here, so a caller
  // holding a value knows the service accepted it.
  if (!reply->success) {
    log::warn(kDriveReauthLog, drive + " storage reauth not accepted by the service",
              {{"storage_id", storage_id.to_string()}});
    return std::unexpected(
        command_error_from_string("Failed to reauth storage: the service did not accept the new sign-in"));
  }
  log::info(kDriveReauthLog, drive + " storage reauth successful");
  return std::move(*reply);
}

// The template's body lives in this source, so each drive kind needs an instantiation here and the
// matching extern declaration in the header.
template CommandResult<api::ReauthRemoteStorageResponse> reauth_drive_storage(
    const Uuid&, std::optional<SecretKey>, const HttpRemoteStorageApi&,
    const DriveReauth<api::GoogleDriveCredentials>&);
template CommandResult<api::ReauthRemoteStorageResponse> reauth_drive_storage(
    const Uuid&, std::optional<SecretKey>, const HttpRemoteStorageApi&, const DriveReauth<api::OneDriveCredentials>&);

}  // namespace vm::desktop
