/*
 * Describes OneDrive to the shared drive renewal: its wording, its account fields, its browser
 * sign-in and what survives from the stored configuration. The shared routine makes all the
 * decisions and calls the two functions back in turn.
 */
#include "commands/credentials/onedrive_reauth.h"

#include <cstdlib>

#include "commands/credentials/drive_reauth.h"

namespace vm::desktop {

CommandResult<api::ReauthRemoteStorageResponse> reauth_onedrive_storage(const Uuid& storage_id,
                                                                        std::optional<SecretKey> dek,
                                                                        const HttpRemoteStorageApi& service,
                                                                        const Opener& opener,
                                                                        const MicrosoftSignInOptions& sign_in) {
  // The sign-in captures `opener` and `sign_in` by reference, which holds because the description
  // is used only during the call below.
  DriveReauth<api::OneDriveCredentials> onedrive{
      .texts = {"reauth_onedrive_storage", "Microsoft OneDrive", "Microsoft",
                "Please sign in with the same OneDrive account to prevent restore failures."},
      .account = {&api::OneDriveCredentials::microsoft_user_id, &api::OneDriveCredentials::microsoft_user_email},
      .sign_in =
          [&](const api::OneDriveCredentials& stored) {
            // getenv gives null when the variable is unset. It is read at sign-in time, after the
            // stored credentials have been fetched.
            std::string redirect_uri = default_onedrive_redirect_uri(std::getenv("ONEDRIVE_REDIRECT_URI"));
            return authorize_onedrive(opener, stored.client_id, stored.tenant, redirect_uri, sign_in);
          },
      // The stored tenant stays as it was, even when blank and the sign-in used "common".
      .merge =
          [](const api::OneDriveCredentials& stored, api::OneDriveCredentials fresh) {
            // The Microsoft id and e-mail are left out on purpose: the shared routine fills them
            // in after the merge.
            return api::OneDriveCredentials{.client_id = stored.client_id,
                                            .tenant = stored.tenant,
                                            .refresh_token = std::move(fresh.refresh_token)};
          }};
  return reauth_drive_storage(storage_id, std::move(dek), service, onedrive);
}

}  // namespace vm::desktop
