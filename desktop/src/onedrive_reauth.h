#pragma once
// The body of the command "reauth_onedrive_storage": signs an existing OneDrive storage in
// again with the same Microsoft account and sends its configuration, with the new refresh
// token and encrypted again under the data-encryption key, to the service. The storage keeps
// its id, name and kind; nothing is written locally.
//
// Against the storage's stored application id and tenant (never the environment's); the
// redirect URI is ONEDRIVE_REDIRECT_URI or its default. Every failure is an Internal
// CommandError (a core error keeps its own kind); nothing is sent to the service unless the
// new sign-in belongs to the recorded account.
#include <functional>
#include <optional>

#include "adapters/api/api_client_error.h"
#include "api_types/remote_storage.h"
#include "api_types/uuid.h"
#include "domain/secret_key.h"
#include "error.h"
#include "onedrive_auth.h"
#include "shell/opener.h"

namespace vm::desktop {

// The two calls of the remote-storage area client that the re-authorisation makes.
struct RemoteStorageCalls {
  std::function<ApiResult<api::GetRemoteStorageResponse>(const Uuid& storage_id)> get;
  std::function<ApiResult<api::ReauthRemoteStorageResponse>(const api::ReauthRemoteStorageRequest& request)> reauth;
};

// `dek` is the caller's copy of the unlocked data-encryption key (none while locked: then
// nothing is asked of the service). A reply {"success": false} is a failure, not a success.
CommandResult<api::ReauthRemoteStorageResponse> reauth_onedrive_storage(const Uuid& storage_id,
                                                                        std::optional<SecretKey> dek,
                                                                        const RemoteStorageCalls& service,
                                                                        const Opener& opener,
                                                                        const MicrosoftSignInOptions& sign_in = {});

}  // namespace vm::desktop
