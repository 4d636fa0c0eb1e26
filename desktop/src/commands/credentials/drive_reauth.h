#pragma once
// Signing a cloud drive storage in again with the account it was created with, one routine
// for every drive kind: the stored configuration is fetched and decrypted with the
// data-encryption key, checked to be of the kind, signed in again against its own client,
// checked to belong to the recorded account, and sent back renewed and encrypted again. The
// storage keeps its id, name and kind; nothing is written locally, and nothing reaches the
// service unless the new sign-in belongs to the recorded account.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "adapters/api/http_remote_storage_api.h"
#include "api_types/remote_storage.h"
#include "api_types/uuid.h"
#include "domain/secret_key.h"
#include "errors/error.h"

namespace vm::desktop {

// How a drive kind is named in the span, the log and the refusals.
struct DriveReauthTexts {
  // The span's name: the command's.
  std::string_view command;
  // The storage kind ("Google Drive"): the log lines and the wrong-kind refusal.
  std::string_view drive;
  // Whose account a different sign-in belongs to ("Google"), and the advice that ends that
  // refusal.
  std::string_view provider;
  std::string_view same_account_advice;
};

// What differs between the drive kinds. `Credentials` is the kind's alternative of
// api::StorageCredentials.
template <class Credentials>
struct DriveReauth {
  DriveReauthTexts texts;
  // The account the credentials were signed in as (id, e-mail); either may be unknown.
  std::pair<std::optional<std::string> Credentials::*, std::optional<std::string> Credentials::*> account;
  // The sign-in in the browser, against the stored credentials' own client.
  std::function<CommandResult<Credentials>(const Credentials& stored)> sign_in;
  // What the storage keeps of `stored`, with the new refresh token of `fresh`. The account
  // is set afterwards: the fresh one where the sign-in told it, else the stored one.
  std::function<Credentials(const Credentials& stored, Credentials fresh)> merge;
};

// `dek` is the caller's copy of the unlocked data-encryption key (none while locked: then
// nothing is asked of the service); `service` the remote-storage client of the core set.
// Every failure is an Internal CommandError (a core error keeps its own kind); a reply
// {"success": false} is a failure.
template <class Credentials>
CommandResult<api::ReauthRemoteStorageResponse> reauth_drive_storage(const Uuid& storage_id,
                                                                     std::optional<SecretKey> dek,
                                                                     const HttpRemoteStorageApi& service,
                                                                     const DriveReauth<Credentials>& kind);

extern template CommandResult<api::ReauthRemoteStorageResponse> reauth_drive_storage(
    const Uuid&, std::optional<SecretKey>, const HttpRemoteStorageApi&,
    const DriveReauth<api::GoogleDriveCredentials>&);
extern template CommandResult<api::ReauthRemoteStorageResponse> reauth_drive_storage(
    const Uuid&, std::optional<SecretKey>, const HttpRemoteStorageApi&, const DriveReauth<api::OneDriveCredentials>&);

}  // namespace vm::desktop
